// Drives the window's page in Debian's chromium (headless, through playwright-core) against a real
// `plimo --ui-bridge`, and the command-line client against the same instance:
//   node ui-pages-check.mjs <page url with token> <plimo> <data dir>
// Creates a scene in the page and reads it back with `plimo scenes`, creates one with
// `plimo scenes create` and waits for the page to show it after "remote", opens a scene (whose
// deletion, asked first, is refused), adds an actor on the Actors page and reads it back with
// `plimo actors`, and sees a name too long for a take file refused beside its field. Prints one JSON line per step;
// any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { launchChromium } from './chromium.mjs';

const [url, plimo, dataDir] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`response ${r.status()}: ${r.url().replace(/token=[0-9a-f]+/, 'token=…')}`);
  });
  page.setDefaultTimeout(60000);
  await page.goto(url);

  await page.getByRole('button', { name: '씬', exact: true }).click();
  await page.getByTestId('scenes-page').waitFor();
  await page.getByTestId('new-scene-name').fill('브라우저 씬');
  await page.getByTestId('create-scene').click();
  await page.locator('tr[data-scene="브라우저 씬"]').waitFor();
  const listed = cli('scenes');
  if (!listed.includes('브라우저 씬')) throw new Error(`plimo scenes does not list the page's scene:\n${listed}`);
  step('page-made-scene-listed-by-cli');

  cli('scenes', 'create', 'CLI 씬');
  await page.locator('tr[data-scene="CLI 씬"]').waitFor();
  step('cli-made-scene-shown-after-remote');

  await page.locator('tr[data-scene="브라우저 씬"] button[data-action="open"]').click();
  await page.getByTestId('open-scene').filter({ hasText: '열린 씬: 브라우저 씬' }).waitFor();
  // Deleting asks first; the open scene is still refused.
  await page.getByRole('button', { name: '브라우저 씬 삭제' }).click();
  await page.getByRole('dialog', { name: '씬 삭제' }).getByRole('button', { name: '삭제' }).click();
  await page.getByTestId('page-error').waitFor();
  const refused = await page.getByTestId('page-error').textContent();
  if (refused !== '열린 씬은 지울 수 없어요. 먼저 닫아 주세요.') throw new Error(`delete of the open scene: ${refused}`);
  step('open-scene-kept', { refused });

  await page.getByRole('button', { name: '액터', exact: true }).click();
  await page.getByTestId('actors-page').waitFor();
  await page.getByRole('button', { name: '액터 추가' }).click();
  await page.getByTestId('actor-0').waitFor();
  const actors = cli('actors');
  if (!actors.includes('액터 0')) throw new Error(`plimo actors does not list the page's actor:\n${actors}`);
  step('page-made-actor-listed-by-cli');

  // A name no take file can carry is refused beside the field, and the save sends nothing.
  const card = page.getByTestId('actor-0');
  await card.getByLabel('이름', { exact: true }).fill('가'.repeat(200));
  const beside = await card.locator('.field[data-field="name"] .field-error').textContent();
  if (beside !== '이름이 너무 길어서 녹화 파일을 만들 수 없어요.') throw new Error(`long name, beside the field: ${beside}`);
  await card.getByRole('button', { name: '액터 0 저장' }).click();
  const said = await page.getByTestId('actor-error-0').textContent();
  if (said !== '이름: 이름이 너무 길어서 녹화 파일을 만들 수 없어요.') throw new Error(`long name, on save: ${said}`);
  if (cli('actors').includes('가가가')) throw new Error('the long name reached the instance');
  step('long-actor-name-refused-beside-the-field');
  await page.screenshot({ path: `${dataDir}/../bridge-page.png` });
} catch (e) {
  problems.push(`step failed: ${e.message}`);
} finally {
  await browser.close();
}
if (problems.length > 0) {
  for (const p of problems) console.log(JSON.stringify({ problem: p }));
  status = 1;
}
process.exit(status);
