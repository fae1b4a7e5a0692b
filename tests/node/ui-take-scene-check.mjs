// A take belongs to the scene it started in, in Debian's chromium (headless, through
// playwright-core) against a real `plimo --ui-bridge`, the command-line client and its test signal:
//   node ui-take-scene-check.mjs <page url with token> <plimo> <data dir> <VMC input port> <screenshot folder>
// The data folder holds the scenes "Stage" (actors fed by the VMC input) and "Spare", none open.
// While a take runs, the 씬 page's 전환 and 열기 and the 테이크 tab's 이전 버전 가져오기 ask first,
// starting on staying (Enter and Escape keep the take running in its scene); going on ends the
// take, saves it and says where. Prints one JSON line per step; any page error, failed step or
// console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnOwned } from './children.mjs';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, inPort, shots] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });
const openScene = () => JSON.parse(cli('--json', 'status')).data.scene ?? null;
const recording = () => JSON.parse(cli('--json', 'record', 'status')).data.recording;

let signal;
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(90000);
  await page.goto(url);
  const nav = (label) => page.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();
  const shoot = async (name) => {
    await page.screenshot({ path: `${shots}/${name}-1440.png` });
    await page.setViewportSize({ width: 1100, height: 680 });
    await page.screenshot({ path: `${shots}/${name}-1100.png` });
    await page.setViewportSize({ width: 1440, height: 900 });
  };
  // Every command the page posts, in the order it posts them. A staying answer that posted a
  // change of scene shows here before the command of the answer that goes on, however slow
  // the machine is.
  const posted = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/invoke')) return;
    let cmd = null;
    try {
      cmd = r.postDataJSON()?.cmd ?? null;
    } catch {}
    posted.push(cmd);
  });
  const changing = (from) =>
    posted.slice(from).filter((c) => ['scene_switch', 'scene_open', 'scene_close', 'import_legacy'].includes(c));
  signal = spawnOwned(plimo, ['test-signal', '--to', `127.0.0.1:${inPort}`], { stdio: 'ignore', env: process.env });
  // A take of Stage with frames in it, and the page knowing it runs.
  const startTake = async (name) => {
    if (openScene() !== 'Stage') cli('scenes', 'open', 'Stage');
    cli('record', 'start', '--name', name);
    await until(`frames in ${name}`, () => recording().frames > 5);
    await page.getByTestId('recording-badge').waitFor();
  };

  // 전환 and 열기 during a take ask, starting on staying: Enter, Escape and the button keep the take.
  await startTake('씬테이크');
  await nav('씬');
  const spare = page.locator('tr[data-scene="Spare"]');
  const question = page.getByRole('dialog', { name: '녹화 중에 씬 바꾸기' });
  const stayingOnScene = posted.length;
  for (const [button, key] of [
    ['전환', 'Enter'],
    ['열기', 'Escape'],
    ['전환', null],
  ]) {
    await spare.getByRole('button', { name: button === '열기' ? 'Spare 열기' : button, exact: true }).click();
    await question.waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    if (focused !== '이 씬에서 녹화 계속') throw new Error(`the question starts on ${focused}`);
    const said = await question.textContent();
    if (!said.includes("'Spare' 씬을 열면 녹화를 멈추고 지금까지의 테이크를 저장해요")) throw new Error(`it says: ${said}`);
    if (key === null) {
      await shoot('take-scene-question');
      await question.getByRole('button', { name: '이 씬에서 녹화 계속' }).click();
    } else {
      await page.keyboard.press(key);
    }
    await question.waitFor({ state: 'detached' });
  }
  await sleep(500);
  if (openScene() !== 'Stage' || !recording().active) throw new Error('staying changed the scene or ended the take');
  step('scene-change-asks-first');

  // Going on ends the take, saves it, and the page says where.
  await spare.getByRole('button', { name: '전환', exact: true }).click();
  await question.getByRole('button', { name: '녹화 멈추고 전환' }).click();
  const folder = join(dataDir, 'recordings', '씬테이크');
  await page.getByTestId('ended-take').filter({ hasText: `진행 중이던 녹화를 멈추고 저장했어요: ${folder}` }).waitFor();
  if (openScene() !== 'Spare') throw new Error(`the open scene is ${openScene()}`);
  if (recording().active) throw new Error('the take goes on after the switch');
  if (changing(stayingOnScene).join() !== 'scene_switch') throw new Error(`posted: ${changing(stayingOnScene)}`);
  if (!existsSync(join(folder, '씬테이크.ptks'))) throw new Error(`no take in ${folder}`);
  await shoot('take-scene-saved');
  step('scene-change-ends-and-saves-the-take');

  // 이전 버전 가져오기 opens the scene it brings: during a take it asks the same way.
  const old = join(shots, 'OldVersion');
  mkdirSync(join(old, 'scenes'), { recursive: true });
  writeFileSync(join(old, 'scenes', 'Imported.json'), JSON.stringify({ performers: { 1: { name: 'Old' } } }));
  await startTake('가져오기테이크');
  await nav('녹화');
  await page.getByRole('tab', { name: '테이크' }).click();
  await page.getByPlaceholder('이전 버전의 데이터 폴더').fill(old);
  const importing = page.getByRole('dialog', { name: '녹화 중에 가져오기' });
  const stayingOnImport = posted.length;
  await page.getByRole('button', { name: '가져오기', exact: true }).click();
  await importing.waitFor();
  const onImport = await page.evaluate(() => document.activeElement?.textContent?.trim());
  if (onImport !== '녹화 계속') throw new Error(`the import question starts on ${onImport}`);
  await page.keyboard.press('Enter');
  await importing.waitFor({ state: 'detached' });
  await sleep(500);
  if (openScene() !== 'Stage' || !recording().active) throw new Error('staying imported or ended the take');
  await page.getByRole('button', { name: '가져오기', exact: true }).click();
  await importing.getByRole('button', { name: '녹화 멈추고 가져오기' }).click();
  const imported = join(dataDir, 'recordings', '가져오기테이크');
  await page
    .getByTestId('legacy-report')
    .locator('li')
    .filter({ hasText: `진행 중이던 녹화를 멈추고 저장했어요: ${imported}` })
    .waitFor();
  if (recording().active) throw new Error('the take goes on after the import opened a scene');
  if (changing(stayingOnImport).join() !== 'import_legacy') throw new Error(`posted: ${changing(stayingOnImport)}`);
  if (!existsSync(join(imported, '가져오기테이크.ptks'))) throw new Error(`no take in ${imported}`);
  step('import-asks-and-saves-the-take');
} catch (e) {
  problems.push(`step failed: ${e?.stack ?? e}`);
} finally {
  signal?.kill('SIGTERM');
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(problems.length > 0 ? 1 : 0);
