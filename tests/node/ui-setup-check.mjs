// Sets a session up from the window's page alone, in Debian's chromium (headless, through
// playwright-core) against a real `plimo --ui-bridge` whose open scene has no actor and whose
// VMC input is off:
//   node ui-setup-check.mjs <page url with token> <plimo> <data dir> <in port> <out port> <screenshot folder>
// On Devices the VMC input is switched on with a listener on <in port> from its form (a port
// of 70000 is refused beside the field first and nothing is saved) and `plimo settings get`
// shows it; on Actors an actor made with "액터 추가" gets its name, its body (VMC input 1) and
// its output port from its form, then receives the program's test signal and streams to oscdump
// on <out port>. A change made meanwhile through the local API survives an edit of another
// field on the page, and an edit of the same field is refused by name; removing the actor asks
// first. Prints one JSON line per step; any page error, failed step or console error ends it
// with status 1.
import { execFileSync } from 'node:child_process';
import { spawnOwned } from './children.mjs';
import { launchChromium } from './chromium.mjs';

const [url, plimo, dataDir, inPort, outPort, shots] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

const settings = (section) => JSON.parse(cli('--json', 'settings', 'get', section)).data.settings[section];
// The value under `key` anywhere in an answer (the client wraps what the API gives).
const member = (v, key) => {
  if (v !== null && typeof v === 'object') {
    if (key in v) return v[key];
    for (const x of Object.values(v)) {
      const found = member(x, key);
      if (found !== undefined) return found;
    }
  }
  return undefined;
};
const actors = () => JSON.parse(cli('--json', 'actors', 'list')).data.actors;

let signal;
let dump;
const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(90000);
  await page.goto(url);
  const nav = (label) => page.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();

  // Devices: the VMC input from its form. A port out of range is refused beside its field and
  // nothing reaches the settings.
  await nav('장치');
  const vmc = page.getByTestId('source-vmc_in');
  await vmc.getByRole('switch', { name: '켜기' }).check();
  await vmc.getByRole('button', { name: '받는 포트 추가' }).click();
  await vmc.getByLabel('1번째 이름').fill('무대 입력');
  await vmc.getByLabel('1번째 포트').fill('70000');
  await vmc.getByText('1번째 줄 포트: 포트는 1부터 65535 사이의 정수로 적어 주세요.').waitFor();
  await vmc.getByRole('button', { name: 'VMC 입력 저장' }).click();
  await vmc.getByRole('alert').filter({ hasText: '포트는 1부터 65535 사이의 정수로 적어 주세요.' }).first().waitFor();
  await sleep(500);
  if (settings('vmc_in').enabled !== false) throw new Error('a refused form changed the settings');
  step('device-port-refused-beside-field');
  await vmc.getByLabel('1번째 포트').fill(inPort);
  await vmc.getByRole('button', { name: 'VMC 입력 저장' }).click();
  await until('plimo settings get shows the listener', async () => {
    const got = settings('vmc_in');
    return got.enabled === true && got.listeners.some((l) => l.port === Number(inPort) && l.name === '무대 입력');
  });
  await vmc.getByText('저장했어요.').waitFor();
  await page.screenshot({ path: `${shots}/setup-devices.png` });
  step('device-form-reaches-cli');

  // Actors: one made on the page and set up from its form.
  signal = spawnOwned(plimo, ['test-signal', '--to', `127.0.0.1:${inPort}`], { stdio: 'ignore', env: process.env });
  await nav('액터');
  await page.getByRole('button', { name: '액터 추가' }).click();
  const card = page.getByTestId('actor-0');
  await card.getByRole('heading', { name: '액터 0' }).waitFor();
  const made = actors().find((a) => a.id === 0);
  if (!made) throw new Error('the page made no actor');
  const name = card.getByLabel('이름', { exact: true });
  await name.fill('');
  await card.getByText('이름을 적어 주세요.').first().waitFor();
  await name.fill('가수');
  await card.getByLabel('몸 소스', { exact: true }).selectOption({ label: 'VMC 입력' });
  await card.getByLabel('몸 소스 번호').fill('1');
  await card.getByLabel('1번째 포트').fill(outPort);
  await card.getByRole('button', { name: /저장$/ }).click();
  await card.getByRole('heading', { name: '가수' }).waitFor();
  await until('the actor as the command line lists it', async () => {
    const a = actors().find((x) => x.id === 0);
    return a && a.name === '가수' && member(a, 'backend') === 'vmc_in' && JSON.stringify(a).includes(`${outPort}`);
  });
  step('actor-form-reaches-cli');

  let dumped = '';
  dump = spawnOwned('oscdump', [outPort], { stdio: ['ignore', 'pipe', 'ignore'] });
  dump.stdout.on('data', (d) => (dumped += d.toString()));
  try {
    await page.getByTestId('actor-state-0').filter({ hasText: '받는 중' }).waitFor();
  } catch (e) {
    // What the page and the program showed then tells a page that stopped hearing from one that
    // never received.
    const shown = await card.locator('.card-head').textContent({ timeout: 5000 }).catch(() => '?');
    const live = actors().find((x) => x.id === 0)?.live;
    throw new Error(`${e.message}\npage: ${shown}\nprogram: ${JSON.stringify(live)}`);
  }
  await until('the test signal reaches oscdump through the actor', () => dumped.includes('/VMC/Ext/Bone/Pos'));
  const live = actors().find((x) => x.id === 0).live;
  if (!(live.body_hz > 0)) throw new Error(`no body rate for the page's actor: ${JSON.stringify(live)}`);
  await page.screenshot({ path: `${shots}/setup-actors.png` });
  step('page-actor-receives-and-streams', { body_hz: live.body_hz });

  // A change made through the API meanwhile is kept when the page saves another field.
  const viaApi = Number(outPort) === 65535 ? Number(outPort) - 1 : Number(outPort) + 1;
  await sleep(300);
  await card.getByLabel('이름', { exact: true }).fill('가수 2');
  cli('request', 'PUT', '/v1/actors/0', '--body', JSON.stringify({ outputs: [{ port: viaApi }] }));
  await card.getByRole('button', { name: /저장$/ }).click();
  await card.getByRole('heading', { name: '가수 2' }).waitFor();
  await until('the name from the page and the port from the API', async () => {
    const a = actors().find((x) => x.id === 0);
    return a.name === '가수 2' && JSON.stringify(a).includes(`${viaApi}`);
  });
  await until('the page shows the API port', async () => (await card.getByLabel('1번째 포트').inputValue()) === `${viaApi}`);
  step('api-change-kept');
  // The same field changed on both sides: the page's save is refused by name, the API's stays.
  await card.getByLabel('1번째 포트').fill(outPort);
  cli('request', 'PUT', '/v1/actors/0', '--body', JSON.stringify({ outputs: [{ port: viaApi + 1 }] }));
  await card.getByRole('button', { name: /저장$/ }).click();
  await card.getByRole('alert').filter({ hasText: '그사이 다른 곳에서 바뀌었어요: 출력.' }).waitFor();
  const kept = actors().find((x) => x.id === 0);
  if (!JSON.stringify(kept).includes(`${viaApi + 1}`)) throw new Error(`the stale write went through: ${JSON.stringify(kept)}`);
  await page.screenshot({ path: `${shots}/setup-stale.png` });
  await card.getByRole('button', { name: '되돌리기' }).click();
  await until('the page shows the port now in force', async () => (await card.getByLabel('1번째 포트').inputValue()) === `${viaApi + 1}`);
  step('stale-write-refused');

  // Every page and tab at the window's size and at its smallest: nothing wider than the window.
  for (const [width, height] of [
    [1440, 900],
    [1100, 680],
  ]) {
    await page.setViewportSize({ width, height });
    const labels = await page.getByRole('navigation').getByRole('button').allTextContents();
    for (const label of labels) {
      await nav(label);
      const tabs = await page.getByRole('tab').allTextContents();
      for (const tab of tabs.length > 0 ? tabs : ['']) {
        if (tab !== '') await page.getByRole('tab', { name: tab, exact: true }).click();
        await sleep(700);
        const name = `${label}${tab ? `-${tab}` : ''}`.replace(/[^\p{L}\p{N}-]+/gu, '_');
        await page.screenshot({ path: `${shots}/page-${name}-${width}.png` });
        const wide = await page.evaluate(() => {
          const main = document.querySelector('main.content');
          const nav = document.querySelector('nav.nav');
          return {
            main: main ? main.scrollWidth - main.clientWidth : 0,
            nav: nav ? nav.scrollHeight - nav.clientHeight : 0,
            page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          };
        });
        if (wide.main > 1 || wide.page > 1 || wide.nav > 1) {
          throw new Error(`${name} at ${width}x${height} does not fit: ${JSON.stringify(wide)}`);
        }
      }
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await nav('액터');
  step('every-page-fits');

  // Removing asks first; a cancel keeps the actor.
  await card.getByRole('button', { name: '가수 2 빼기' }).click();
  const ask = page.getByRole('dialog', { name: '액터 빼기' });
  await ask.getByRole('button', { name: '취소' }).click();
  await ask.waitFor({ state: 'detached' });
  if (!actors().some((x) => x.id === 0)) throw new Error('a cancelled removal removed the actor');
  await card.getByRole('button', { name: '가수 2 빼기' }).click();
  await ask.getByRole('button', { name: '빼기' }).click();
  await until('the actor is gone', async () => !actors().some((x) => x.id === 0));
  await page.getByText('액터가 없어요.', { exact: false }).waitFor();
  step('removal-asks-first');

  // Recording: a rate beyond the field's range is refused beside it.
  await nav('녹화');
  await page.getByLabel('초당 프레임').fill('100000');
  await page.getByText('프레임 수는 1부터 240 사이로 적어 주세요.').first().waitFor();
  await page.getByRole('button', { name: '녹화 시작' }).click();
  await sleep(500);
  if (member(JSON.parse(cli('--json', 'record', 'status')), 'active') !== false) throw new Error('a refused rate started a take');
  step('recording-rate-refused');
  const errors = await page.getByTestId('page-error').count();
  if (errors > 1) throw new Error(`page errors shown: ${await page.getByTestId('page-error').allTextContents()}`);
} catch (e) {
  status = 1;
  console.log(JSON.stringify({ problem: String(e?.stack ?? e) }));
} finally {
  signal?.kill('SIGTERM');
  dump?.kill('SIGTERM');
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(status !== 0 || problems.length > 0 ? 1 : 0);
