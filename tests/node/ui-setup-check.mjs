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
// first. Every page and tab fits the window at 1440 x 900 and 1100 x 680, its placeholders whole.
// The face, finger and thumb amplifications and the finger model are set from the card with
// the command line's checks; leaving a page or tab with an edit not saved asks first; the
// recording defaults' rate is refused beside its field; the empty viewer and playback say why.
// Prints one JSON line per step; any page error, failed step or console error ends it
// with status 1.
import { execFileSync } from 'node:child_process';
import { spawnOwned } from './children.mjs';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, inPort, outPort, shots] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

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

  // A scene without actors and a program without takes: the viewer and playback say why they
  // show nothing.
  await nav('개요');
  await page.getByRole('tab', { name: '뷰어' }).click();
  await page.getByTestId('viewer-empty').filter({ hasText: '이 씬에 액터가 없어요.' }).waitFor();
  await page.screenshot({ path: `${shots}/viewer-no-actors.png` });
  await nav('녹화');
  await page.getByRole('tab', { name: '재생' }).click();
  await page.getByTestId('playback-no-takes').filter({ hasText: '재생할 테이크가 없어요.' }).waitFor();
  await page.screenshot({ path: `${shots}/playback-no-takes.png` });
  step('empty-viewer-and-playback-say-why');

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

  // Leaving a page with an edit not saved asks first; keeping on editing is the default, the
  // focus stays in the question, and only "버리고 나가기" drops the edit.
  await vmc.getByLabel('1번째 이름').fill('바꾼 이름');
  await nav('개요');
  const leave = page.getByRole('dialog', { name: '저장하지 않은 변경' });
  await leave.waitFor();
  const focusInDialog = () =>
    page.evaluate(() => {
      const at = document.activeElement;
      return at !== null && at.closest('[role="dialog"]') !== null ? at.textContent : null;
    });
  // The question takes the focus once it has been drawn.
  await until('the focus in the question', async () => (await focusInDialog()) !== null);
  if ((await focusInDialog()) !== '계속 편집') throw new Error(`the question opens on: ${await focusInDialog()}`);
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    if ((await focusInDialog()) === null) throw new Error(`${key} took the focus out of the question`);
  }
  await page.screenshot({ path: `${shots}/leave-asks.png` });
  await page.getByRole('button', { name: '계속 편집' }).focus();
  await page.keyboard.press('Enter');
  await leave.waitFor({ state: 'detached' });
  if ((await vmc.getByLabel('1번째 이름').inputValue()) !== '바꾼 이름') throw new Error('keeping on editing lost the edit');
  await vmc.getByText('저장하지 않은 변경이 있어요.').waitFor();
  await nav('개요');
  await leave.getByRole('button', { name: '버리고 나가기' }).click();
  await page.getByTestId('overview-page').waitFor();
  await nav('장치');
  await until('the page shows the saved name again', async () =>
    (await page.getByTestId('source-vmc_in').getByLabel('1번째 이름').inputValue()) === '무대 입력');
  if (settings('vmc_in').listeners[0].name !== '무대 입력') throw new Error('a dropped edit reached the settings');
  // A tab with an edit not saved asks the same; with nothing unsaved a tab changes at once.
  await nav('녹화');
  const defaults = page.getByTestId('source-recording');
  await defaults.getByLabel('기본 프레임 수(fps)').fill('30');
  await page.getByRole('tab', { name: '테이크' }).click();
  await leave.getByRole('button', { name: '계속 편집' }).click();
  await leave.waitFor({ state: 'detached' });
  if ((await defaults.getByLabel('기본 프레임 수(fps)').inputValue()) !== '30') throw new Error('keeping on editing lost the rate');
  await defaults.getByRole('button', { name: '되돌리기' }).click();
  await page.getByRole('tab', { name: '테이크' }).click();
  await page.getByTestId('no-takes').waitFor();
  if ((await leave.count()) !== 0) throw new Error('a tab without edits asked');
  await page.getByRole('tab', { name: '새 녹화' }).click();
  step('leaving-unsaved-edits-asks-first');

  // The recording defaults' rate is checked beside its field, in its own words, before anything
  // is sent.
  for (const rate of ['500', '0']) {
    await defaults.getByLabel('기본 프레임 수(fps)').fill(rate);
    await defaults.locator('.field[data-field="fps"] .field-error').filter({ hasText: '프레임 수는 1부터 240 사이로 적어 주세요.' }).waitFor();
    await defaults.getByRole('button', { name: '녹화 기본값 저장' }).click();
    await defaults.getByRole('alert').filter({ hasText: '기본 프레임 수(fps): 프레임 수는 1부터 240 사이로 적어 주세요.' }).waitFor();
  }
  if ((await defaults.getByText("'recording.fps'").count()) !== 0) throw new Error("the program's key shown");
  await page.screenshot({ path: `${shots}/recording-defaults-rate.png` });
  await sleep(300);
  if (settings('recording').fps !== 60) throw new Error(`a refused rate reached the settings: ${settings('recording').fps}`);
  await defaults.getByRole('button', { name: '되돌리기' }).click();
  step('recording-default-rate-refused-beside-field');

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

  // The actor's face, finger and thumb amplifications and finger model: what the local API
  // refuses is refused beside the field, what it takes is saved, and what the command line sets
  // shows.
  let apiRefused = false;
  try {
    cli('request', 'PUT', '/v1/actors/0', '--body', '{"face_amplify":1e39}');
  } catch {
    apiRefused = true;
  }
  if (!apiRefused) throw new Error('the local API took a face amplification of 1e39');
  const faceAmp = card.getByLabel('얼굴 증폭', { exact: true });
  await faceAmp.fill('크게');
  await card.locator('.field[data-field="face_amplify"] .field-error').filter({ hasText: '숫자로 적어 주세요.' }).waitFor();
  await faceAmp.fill('1e39');
  const tooBig = '너무 큰 숫자예요. -3.4e38부터 3.4e38 사이로 적어 주세요.';
  await card.locator('.field[data-field="face_amplify"] .field-error').filter({ hasText: tooBig }).waitFor();
  await card.getByRole('button', { name: /저장$/ }).click();
  await page.getByTestId('actor-error-0').filter({ hasText: `얼굴 증폭: ${tooBig}` }).waitFor();
  await card.getByLabel('엄지 증폭', { exact: true }).fill('-1e40');
  await card.locator('.field[data-field="thumb_amplify"] .field-error').filter({ hasText: tooBig }).waitFor();
  if (member(actors().find((x) => x.id === 0), 'face_amplify') !== 1) throw new Error('a refused amplification was sent');
  await faceAmp.fill('1.5');
  await card.getByLabel('손가락 증폭', { exact: true }).fill('0.8');
  await card.getByLabel('엄지 증폭', { exact: true }).fill('1.25');
  await card.getByLabel('손가락 모델', { exact: true }).fill('hand.json');
  await card.getByRole('button', { name: '손가락 모델 찾아보기' }).waitFor();
  await card.getByRole('button', { name: /저장$/ }).click();
  await until('the command line lists the amplifications and the model', async () => {
    const a = actors().find((x) => x.id === 0);
    return (
      member(a, 'face_amplify') === 1.5 &&
      Math.fround(member(a, 'finger_amplify')) === Math.fround(0.8) &&
      member(a, 'thumb_amplify') === 1.25 &&
      member(a, 'finger_model') === 'hand.json'
    );
  });
  cli('actors', 'set', '0', '--thumb-amp', 'none', '--face-amp', '2');
  await until('the page shows what the command line set', async () =>
    (await card.getByLabel('얼굴 증폭', { exact: true }).inputValue()) === '2' &&
    (await card.getByLabel('엄지 증폭', { exact: true }).inputValue()) === '');
  await page.screenshot({ path: `${shots}/setup-actor-amplify.png` });
  step('actor-amplify-and-model-fields');

  // Every page and tab at the window's size and at its smallest: nothing wider than the window, and
  // no placeholder cut off.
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
        // Every placeholder shown reads whole: its text, drawn in the field's font, fits the field.
        const cutOff = await page.evaluate(() => {
          const pen = document.createElement('canvas').getContext('2d');
          const out = [];
          for (const input of document.querySelectorAll('input[placeholder]')) {
            if (input.offsetParent === null) continue;
            const s = getComputedStyle(input);
            pen.font = s.font;
            const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
            const need = pen.measureText(input.placeholder).width;
            if (need > room) out.push(`${input.getAttribute('aria-label')}: ${input.placeholder} (${Math.ceil(need)} > ${room})`);
          }
          return out;
        });
        if (cutOff.length > 0) throw new Error(`${name} at ${width}x${height} cuts placeholders: ${cutOff.join('; ')}`);
      }
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await nav('액터');
  step('every-page-fits');

  // Removing asks first, the focus kept in the question; a cancel keeps the actor.
  await card.getByRole('button', { name: '가수 2 빼기' }).click();
  const ask = page.getByRole('dialog', { name: '액터 빼기' });
  await ask.waitFor();
  await until('the focus in the removal question', async () => (await focusInDialog()) !== null);
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    if ((await focusInDialog()) === null) throw new Error(`${key} took the focus out of the removal question`);
  }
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
