// Drives the Account and Settings pages in Debian's chromium (headless, through playwright-core)
// against a real `plimo --ui-bridge` whose account service is the auth peer of https_peer.py:
//   node ui-connect-check.mjs <page url with token> <peer mailbox file> <local API port>
// Signs up, confirms with the mailed code, signs out; rotates the API token and checks it with
// curl; puts the PATH link on and off; keeps a typed decision key when leaving is asked about,
// stores it (it must never show in the page) and deletes it; connects Codex on a config.toml it
// may not write and reads the entry to put in, line by line. Prints one JSON line per step; any page error, failed step or console error
// ends it with status 1.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launchChromium } from './chromium.mjs';

const [url, mailbox, apiPort] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const curlStatus = (token) =>
  execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', `Authorization: Bearer ${token}`,
    `http://127.0.0.1:${apiPort}/v1/scenes`], { encoding: 'utf8', timeout: 60000 });
const lastCode = () => {
  const lines = readFileSync(mailbox, 'utf8').trim().split('\n');
  return JSON.parse(lines[lines.length - 1]).code;
};

const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(60000);
  await page.goto(url);

  await page.getByRole('button', { name: '계정', exact: true }).click();
  await page.getByTestId('account-page').waitFor();
  await page.getByTestId('tab-sign_up').click();
  await page.getByTestId('email').fill('page@example.kr');
  await page.getByTestId('password').fill('짧은');
  await page.getByTestId('account-submit').click();
  const short = await page.getByTestId('page-error').textContent();
  if (short !== '비밀번호는 8자 이상이어야 해요.') throw new Error(`short password: ${short}`);
  await page.getByTestId('password').fill('페이지비밀번호여덟');
  await page.getByTestId('account-submit').click();
  await page.getByTestId('verify-code').waitFor();
  await page.getByTestId('verify-code').fill(lastCode());
  await page.getByTestId('verify').click();
  await page.getByTestId('account-state').filter({ hasText: 'page@example.kr(으)로 로그인했어요' }).waitFor();
  step('signed-up-and-in');
  await page.getByTestId('sign-out').click();
  await page.getByTestId('account-state').filter({ hasText: '로그인하지 않았어요' }).waitFor();
  // The last e-mail stays in the form.
  if ((await page.getByTestId('email').inputValue()) !== 'page@example.kr') throw new Error('last e-mail not kept');
  step('signed-out');

  await page.getByRole('button', { name: '설정', exact: true }).click();
  await page.getByTestId('settings-page').waitFor();
  await page.getByTestId('api-state').filter({ hasText: `http://127.0.0.1:${apiPort}에서 받고 있어요` }).waitFor();
  await page.getByTestId('api-token-show').click();
  const oldToken = await page.getByTestId('api-token').textContent();
  await page.getByTestId('api-token-rotate').click();
  await page.getByTestId('api-token').filter({ hasNotText: oldToken }).waitFor();
  const newToken = await page.getByTestId('api-token').textContent();
  const codes = [curlStatus(oldToken), curlStatus(newToken)];
  if (codes[0] !== '401' || codes[1] !== '200') throw new Error(`curl after rotation: ${codes}`);
  step('token-rotated', { codes });

  await page.getByTestId('path-state').filter({ hasText: '아직 PATH에 없어요.' }).waitFor();
  await page.getByTestId('path-toggle').click();
  await page.getByTestId('path-state').filter({ hasText: '다음 로그인부터' }).waitFor();
  step('path-on');
  await page.getByTestId('path-toggle').click();
  await page.getByTestId('path-state').filter({ hasText: '아직 PATH에 없어요.' }).waitFor();
  step('path-off');

  await page.getByTestId('decision-state').filter({ hasText: '저장된 키가 없어요' }).waitFor();
  await page.getByTestId('decision-key').fill('sk-page-5521');
  // A key typed and not saved is the user's: leaving asks first, on 계속 편집, which keeps it.
  const leaving = page.getByRole('dialog', { name: '저장하지 않은 변경' });
  await page.getByRole('button', { name: '계정', exact: true }).click();
  await leaving.waitFor();
  const first = await page.evaluate(() => document.activeElement?.textContent?.trim());
  if (first !== '계속 편집') throw new Error(`leaving with a typed key asks starting on ${first}`);
  await leaving.getByRole('button', { name: '계속 편집' }).click();
  await leaving.waitFor({ state: 'detached' });
  if ((await page.getByTestId('decision-key').inputValue()) !== 'sk-page-5521') throw new Error('the typed key is gone');
  await page.screenshot({ path: `${mailbox}.settings-key-kept.png` });
  step('key-kept-on-leaving');
  await page.getByTestId('decision-save').click();
  await page.getByTestId('decision-state').filter({ hasText: '키가 저장돼 있어요' }).waitFor();
  if ((await page.content()).includes('sk-page-5521')) throw new Error('the stored key shows in the page');
  step('key-stored');
  await page.getByTestId('decision-delete').click();
  await page.getByTestId('decision-state').filter({ hasText: '저장된 키가 없어요' }).waitFor();
  step('key-deleted');

  await page.getByTestId('update-state').filter({ hasText: '지금 버전 1.2.6' }).waitFor();
  await page.getByTestId('agents-section').locator('tr').nth(8).waitFor();
  step('update-and-agents-shown');

  // Codex on a config.toml it may not write: the refusal ends with the entry to put in, whose
  // lines stay lines on the page (on one line it would be no TOML).
  await page.getByRole('row', { name: /Codex/ }).getByRole('button', { name: '연결', exact: true }).click();
  const refused = page.getByRole('alert').filter({ hasText: '아래 내용을 직접 넣어 주세요.' });
  await refused.waitFor();
  const shown = await refused.innerText();
  const entry = shown.slice(shown.indexOf('아래 내용을 직접 넣어 주세요.') + '아래 내용을 직접 넣어 주세요.'.length);
  const lines = entry.split('\n');
  if (
    lines.length !== 4 ||
    lines[0] !== '' ||
    lines[1] !== '[mcp_servers.plimo]' ||
    !lines[2].startsWith('command = ') ||
    !/^args = \[.*'mcp'\]$/.test(lines[3])
  ) {
    throw new Error(`the entry to put in reads ${JSON.stringify(entry)}`);
  }
  await page.screenshot({ path: `${mailbox}.agent-entry.png`, fullPage: true });
  step('agent-entry-shown-in-lines');
  await page.screenshot({ path: `${mailbox}.settings.png`, fullPage: true });
} catch (e) {
  problems.push(`step failed: ${e.message}`);
}
for (const p of problems) {
  console.log(JSON.stringify({ problem: p }));
  status = 1;
}
await browser.close();
process.exit(status);
