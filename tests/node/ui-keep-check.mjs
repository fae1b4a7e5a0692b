// What the user chose and typed survives changes made elsewhere, in Debian's chromium (headless,
// through playwright-core) against a real `plimo --ui-bridge` and the command-line client:
//   node ui-keep-check.mjs <page url with token> <plimo> <data dir> <VMC in port> <screenshot folder>
//     <the program's process id>
// The data folder holds the scenes "Stage" (첫째, 둘째, 셋째 on VMC input 1) and "Spare", none open.
// The page's address with a wrong token shows only the not-connected page; the Devices page
// works without a scene and its VMC output host reaches the settings; on the Recording page an
// unticked actor stays unticked across reloads (an actor removed drops out with its tick, and
// new ones, the first with its id, come in unticked), across the tabs, the pages, a reload and a second browser tab (the choice is the
// program's), an actor switched off by the command line shows unticked with why and is refused
// by the API's take, and the take holds only the ticked actor; a rename saved in one tab shows in
// the other; a body number typed on Actors and a
// listener name typed on Devices stay as typed when the API changes the body and switches the
// input off, with the change shown beside them; confirmations start on 취소, and Enter and
// Escape keep the scene; a typed new scene name, take name, scene's new name and previous
// version's folder are kept by the question that leaving the page or tab asks (on 계속 편집), the
// first also by the browser's on a reload or another address;
// a reload opens no scene the user closed; a program that stops answering
// (stopped with SIGSTOP) shows the not-connected page and the page comes back by itself when it
// goes on (SIGCONT). Prints one JSON line per step; any page error, failed step or console
// error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { spawnOwned } from './children.mjs';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, inPort, shots, pid] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

const settings = (section) => JSON.parse(cli('--json', 'settings', 'get', section)).data.settings[section];
const actors = () => JSON.parse(cli('--json', 'actors', 'list')).data.actors;
const takeFiles = (dir) => {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (e.name.endsWith('.ptk')) out.push(join(d, e.name));
    }
  };
  walk(dir);
  return out;
};

function watch(page, { consoleErrors }) {
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  if (consoleErrors) {
    page.on('console', (m) => {
      // While the program is held stopped, the browser says its requests failed: that is the case
      // being checked, not a fault of the page.
      if (m.type() === 'error' && !held) problems.push(`console: ${m.text()}`);
    });
  }
}

let signal;
let stopped = false;
let held = false;
const browser = await launchChromium();
try {
  // A wrong token (or one from before the program started again): nothing of the program shows,
  // only what is wrong and what to do; no page error on the way.
  const wrong = new URL(url);
  wrong.searchParams.set('token', 'deadbeef');
  const stale = await browser.newPage({ viewport: { width: 1100, height: 680 } });
  watch(stale, { consoleErrors: false });
  await stale.goto(wrong.toString());
  const refused = stale.locator('[data-testid="not-connected"][data-why="refused"]');
  await refused.waitFor({ timeout: 60000 });
  const said = await refused.textContent();
  if (!said.includes('토큰이 맞지 않아요') || !said.includes('새로 나온 주소')) throw new Error(`not-connected page: ${said}`);
  if ((await stale.getByRole('navigation').count()) !== 0) throw new Error('the app shows behind a wrong token');
  await stale.screenshot({ path: `${shots}/keep-wrong-token.png` });
  await stale.close();
  step('wrong-token-not-connected');

  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  watch(page, { consoleErrors: true });
  page.setDefaultTimeout(90000);
  await page.goto(url);
  const nav = (label) => page.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();

  // Devices without a scene: the program's settings, not the scene's.
  await nav('장치');
  const vmc = page.getByTestId('source-vmc_in');
  await vmc.getByRole('switch', { name: '켜기' }).waitFor();
  if ((await page.getByText('열린 씬이 없어요').count()) !== 0) throw new Error('Devices asks for a scene');
  step('devices-without-scene');
  const output = page.getByTestId('source-output');
  await output.getByLabel('기본 보낼 주소').fill('127.0.0.2');
  await output.getByRole('button', { name: 'VMC 출력 저장' }).click();
  await until('plimo settings get shows the output host', () => settings('output').target_host === '127.0.0.2');
  step('output-host-saved');

  // The recording's choice of actors across reloads the program causes.
  cli('scenes', 'open', 'Stage');
  await nav('녹화');
  const box = (id) => page.locator(`[data-testid="take-actors"] input[data-actor="${id}"]`);
  await until('every enabled actor ticked at first', async () => (await box(2).count()) === 1 && (await box(2).isChecked()));
  await box(1).uncheck();
  cli('actors', 'set', '0', '--name', '첫째!', '--face-amp', '1.1');
  await page.getByTestId('take-actors').getByText('첫째!').waitFor();
  cli('actors', 'rm', '2');
  await until('the removed actor drops out', async () => (await box(2).count()) === 0);
  // Two new actors, the first with the removed one's id: its tick left with it, so both come in
  // alike.
  cli('actors', 'set', '2', '--name', '다섯째');
  cli('actors', 'set', '3', '--name', '넷째', '--body', 'vmc_in:1');
  await until('the new actors come in', async () => (await box(2).count()) === 1 && (await box(3).count()) === 1);
  const newTicks = [await box(2).isChecked(), await box(3).isChecked()];
  if (JSON.stringify(newTicks) !== '[false,false]') throw new Error(`ticks of the new actors: ${JSON.stringify(newTicks)}`);
  const ticks = [await box(0).isChecked(), await box(1).isChecked(), await box(3).isChecked()];
  if (JSON.stringify(ticks) !== '[true,false,false]') throw new Error(`ticks after the reloads: ${JSON.stringify(ticks)}`);
  step('choice-kept-across-remote', { ticks, newTicks });

  // The choice is the program's: the tabs, another page, a reload and a second browser tab show
  // it as it was left.
  const ticksOf = async (p) => {
    const b = (id) => p.locator(`[data-testid="take-actors"] input[data-actor="${id}"]`);
    await b(3).waitFor();
    return JSON.stringify([await b(0).isChecked(), await b(1).isChecked(), await b(3).isChecked()]);
  };
  const want = JSON.stringify(ticks);
  await page.getByRole('tab', { name: '테이크' }).click();
  await page.getByRole('tab', { name: '새 녹화' }).click();
  if ((await ticksOf(page)) !== want) throw new Error(`ticks after the takes tab: ${await ticksOf(page)}`);
  await nav('개요');
  await nav('녹화');
  if ((await ticksOf(page)) !== want) throw new Error(`ticks after another page: ${await ticksOf(page)}`);
  await page.reload();
  await nav('녹화');
  if ((await ticksOf(page)) !== want) throw new Error(`ticks after a reload: ${await ticksOf(page)}`);
  const other = await browser.newPage({ viewport: { width: 1100, height: 680 } });
  watch(other, { consoleErrors: true });
  other.setDefaultTimeout(90000);
  const opens = [];
  other.on('request', (r) => {
    if (r.url().endsWith('/invoke') && (r.postData() ?? '').includes('"scene_open"')) opens.push(r.url());
  });
  await other.goto(url);
  const otherNav = (label) => other.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();
  await otherNav('녹화');
  if ((await ticksOf(other)) !== want) throw new Error(`ticks in another tab: ${await ticksOf(other)}`);
  // A tick in one tab is the other's too.
  const otherBox = (id) => other.locator(`[data-testid="take-actors"] input[data-actor="${id}"]`);
  await otherBox(3).check();
  await until('the tick reaches the first tab', () => box(3).isChecked());
  await otherBox(3).uncheck();
  await until('the untick reaches the first tab', async () => !(await box(3).isChecked()));
  step('choice-kept-across-pages');

  // A rename saved on Actors in one tab shows on the other's Recording page.
  await nav('액터');
  const fourth = page.getByTestId('actor-3');
  await fourth.getByLabel('이름', { exact: true }).fill('넷째 새 이름');
  await fourth.getByRole('button', { name: '넷째 저장' }).click();
  await other.getByTestId('take-actors').getByText('넷째 새 이름').waitFor();
  step('other-tab-follows');
  // This tab's own answer may come after the other's notice: leave once the card has no edit left.
  await until('the rename saved in this tab', async () => (await fourth.getByText('저장하지 않은 변경이 있어요.').count()) === 0);
  await nav('녹화');

  // An actor switched off elsewhere leaves the take: unticked, with why, and refused by the API.
  cli('actors', 'set', '0', '--enabled', 'false');
  await until('the switched-off actor shows unticked', async () => !(await box(0).isChecked()) && (await box(0).isDisabled()));
  await page.getByTestId('actors-off').waitFor();
  await other.getByTestId('actors-off').waitFor();
  await page.screenshot({ path: `${shots}/keep-actor-off-1440.png` });
  await other.screenshot({ path: `${shots}/keep-actor-off-1100.png` });
  let refusedTake = '';
  try {
    cli('record', 'start', '--actors', '0');
  } catch (e) {
    refusedTake = `${e.stdout ?? ''}${e.stderr ?? ''}`;
  }
  if (!refusedTake.includes('꺼져 있어서 녹화할 수 없어요')) throw new Error(`a take of a switched-off actor: ${refusedTake}`);
  if (JSON.parse(cli('--json', 'record', 'status')).data.recording?.active) throw new Error('a switched-off actor is recorded');
  cli('actors', 'set', '0', '--enabled', 'true');
  await until('the actor switched on again is ticked', () => box(0).isChecked());
  step('switched-off-actor-left-out');

  signal = spawnOwned(plimo, ['test-signal', '--to', `127.0.0.1:${inPort}`], { stdio: 'ignore', env: process.env });
  // The take starts once the chosen actor receives: an actor with nothing to record a second into
  // a take is left out of it, and the signal may start late on a busy machine.
  await until('the chosen actor receives', () =>
    actors().some((a) => a.id === 0 && Number(a.live?.body_hz ?? 0) > 0),
  );
  await page.getByTestId('record-start').click();
  // The take's frames are read from the program: what this step checks is the take, not how soon
  // a busy browser draws the count.
  await page.getByTestId('recording-state').waitFor();
  try {
    await until('a few frames recorded', () => {
      const rec = JSON.parse(cli('--json', 'record', 'status')).data.recording;
      return rec?.active === true && Number(rec.frames) >= 10;
    });
  } catch (e) {
    // What the program and the test signal were doing, to tell a silent input from a slow take.
    const said = [cli('status'), cli('sources'), `test signal: exit ${signal.exitCode} ${signal.signalCode}`];
    throw new Error(`${e.message}\n${said.join('\n')}`);
  }
  await page.getByTestId('record-stop').click();
  await page.getByTestId('saved-take').waitFor();
  const files = takeFiles(join(dataDir, 'recordings'));
  if (files.length !== 1) throw new Error(`the take holds ${files.length} actors: ${files.join(', ')}`);
  step('take-has-only-the-chosen', { files });

  // A body number typed on Actors stays, enabled and as typed, when the API drops the body.
  await nav('액터');
  const second = page.getByTestId('actor-1');
  await second.getByLabel('몸 소스 번호').fill('7');
  cli('actors', 'set', '1', '--body', 'none');
  const kind = second.locator('[data-field="body.backend"]');
  await kind.getByTestId('field-conflict').filter({ hasText: "'없음'" }).waitFor();
  const number = second.getByLabel('몸 소스 번호');
  if ((await number.inputValue()) !== '7' || !(await number.isEnabled())) {
    throw new Error(`the typed body number: ${await number.inputValue()}, enabled ${await number.isEnabled()}`);
  }
  await page.screenshot({ path: `${shots}/keep-actor-conflict.png` });
  await kind.getByRole('button', { name: '내 값 유지' }).click();
  await second.getByRole('button', { name: '둘째 저장' }).click();
  await until('the kept body reaches the command line', () => {
    const a = actors().find((x) => x.id === 1);
    return a && JSON.stringify(a).includes('"backend":"vmc_in"') && JSON.stringify(a).includes('"id":7');
  });
  step('body-number-kept');

  // The scene's own problems in the pages' words (two actors on VMC input 1).
  await page.getByText('VMC 입력 1번 몸 소스를').first().waitFor();
  if ((await page.getByText('VMC In #').count()) !== 0) throw new Error('an issue in developer words');
  step('issues-in-korean');

  // A listener name typed on Devices stays in view when the API switches the input off.
  await nav('장치');
  await vmc.getByLabel('1번째 이름').fill('무대 입력');
  cli('settings', 'set', '{"vmc_in":{"enabled":false}}');
  await vmc.getByTestId('moved-note').filter({ hasText: '켜기' }).waitFor();
  if ((await vmc.getByLabel('1번째 이름').inputValue()) !== '무대 입력') throw new Error('the typed listener name is gone');
  await page.screenshot({ path: `${shots}/keep-devices-moved.png` });
  step('listener-name-kept');

  // Confirmations start on 취소: Enter and Escape keep what was asked about. The name typed on
  // Devices was never saved: leaving asks first, and here it is given up.
  await nav('씬');
  await page.getByRole('dialog', { name: '저장하지 않은 변경' }).getByRole('button', { name: '버리고 나가기' }).click();
  for (const key of ['Enter', 'Escape']) {
    await page.getByRole('button', { name: 'Spare 삭제' }).click();
    const dialog = page.getByRole('dialog', { name: '씬 삭제' });
    await dialog.waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    if (focused !== '취소') throw new Error(`the scene question starts on ${focused}`);
    await page.keyboard.press(key);
    await dialog.waitFor({ state: 'detached' });
  }
  await sleep(300);
  if (!cli('scenes').includes('Spare')) throw new Error('Enter or Escape deleted the scene');
  await nav('액터');
  await page.getByRole('button', { name: '둘째 빼기' }).click();
  const removal = page.getByRole('dialog', { name: '액터 빼기' });
  await removal.waitFor();
  const onRemoval = await page.evaluate(() => document.activeElement?.textContent?.trim());
  if (onRemoval !== '취소') throw new Error(`the removal question starts on ${onRemoval}`);
  await page.keyboard.press('Enter');
  await removal.waitFor({ state: 'detached' });
  if (!actors().some((a) => a.id === 1)) throw new Error('Enter removed the actor');
  step('confirm-starts-on-cancel');

  // Names typed and not used are the user's: leaving the page or the tab asks first, on 계속 편집
  // (Enter, Escape and the button keep the name where it was); reloading or closing the browser's
  // tab asks the browser's question, and without an edit nothing asks.
  const typing = await browser.newPage({ viewport: { width: 1100, height: 680 } });
  watch(typing, { consoleErrors: true });
  typing.setDefaultTimeout(90000);
  await typing.goto(url);
  const typingNav = (label) => typing.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();
  const leaveQuestion = typing.getByRole('dialog', { name: '저장하지 않은 변경' });
  const keepsTyped = async (field, leave, testid) => {
    for (const answer of ['Enter', 'Escape', '계속 편집']) {
      await leave();
      await leaveQuestion.waitFor();
      // The question takes the focus once it is shown (the click that left may still hold it a moment).
      let focused;
      await until(`leaving ${testid} asks starting on 계속 편집`, async () => {
        focused = await typing.evaluate(() => document.activeElement?.textContent?.trim());
        return focused === '계속 편집';
      }, 30000).catch(() => {
        throw new Error(`leaving ${testid} asks starting on ${focused}`);
      });
      if (answer === '계속 편집') await leaveQuestion.getByRole('button', { name: answer }).click();
      else await typing.keyboard.press(answer);
      await leaveQuestion.waitFor({ state: 'detached' });
      const held = await typing.getByTestId(testid).inputValue();
      if (held !== field) throw new Error(`${answer} on the question left ${testid} as '${held}'`);
    }
  };
  await typingNav('씬');
  await typing.getByLabel('새 씬 이름').fill('적어 둔 씬');
  await keepsTyped('적어 둔 씬', () => typingNav('장치'), 'new-scene-name');
  // The browser's own question on a reload and on leaving for another address (the question a
  // closed tab gets; headless chromium closes its tabs without it); dismissed, the name stays.
  const asked = [];
  typing.on('dialog', (d) => {
    asked.push(d.type());
    void d.dismiss();
  });
  await typing.reload({ timeout: 5000 }).catch(() => undefined);
  await until('the reload asked', () => asked.length === 1);
  // The browser asks once for each time the user did something on the page.
  await typing.getByLabel('새 씬 이름').press('End');
  await typing.goto('about:blank', { timeout: 5000 }).catch(() => undefined);
  await until('leaving the address asked', () => asked.length === 2);
  if (asked.some((t) => t !== 'beforeunload')) throw new Error(`the browser asked ${asked.join(', ')}`);
  if ((await typing.getByTestId('new-scene-name').inputValue()) !== '적어 둔 씬') throw new Error('the reload dropped the name');
  await typing.getByLabel('새 씬 이름').fill('');
  await typingNav('녹화');
  if ((await leaveQuestion.count()) !== 0) throw new Error('an emptied name still asks');
  await typing.getByTestId('take-name').fill('적어 둔 테이크');
  await keepsTyped('적어 둔 테이크', () => typing.getByRole('tab', { name: '테이크' }).click(), 'take-name');
  await keepsTyped('적어 둔 테이크', () => typingNav('개요'), 'take-name');
  await typing.screenshot({ path: `${shots}/keep-typed-take-1100.png` });
  await typingNav('씬');
  await leaveQuestion.getByRole('button', { name: '버리고 나가기' }).click();
  await typing.getByTestId('scenes-page').waitFor();
  // A new name typed for a scene and the previous version's folder typed for an import are kept
  // alike; given up on the question's other answer, they are gone.
  await typing.locator('tr[data-scene="Spare"]').getByRole('button', { name: '이름 바꾸기' }).click();
  await typing.getByLabel('새 이름').fill('적어 둔 새 이름');
  await keepsTyped('적어 둔 새 이름', () => typingNav('장치'), 'rename-input');
  await typing.screenshot({ path: `${shots}/keep-typed-rename-1100.png` });
  await typingNav('녹화');
  await leaveQuestion.getByRole('button', { name: '버리고 나가기' }).click();
  await typing.getByRole('tab', { name: '테이크' }).click();
  if ((await leaveQuestion.count()) !== 0) throw new Error('a given-up scene name still asks');
  await typing.getByPlaceholder('이전 버전의 데이터 폴더').fill('/적어 둔/이전 폴더');
  await keepsTyped('/적어 둔/이전 폴더', () => typing.getByRole('tab', { name: '새 녹화' }).click(), 'legacy-dir');
  await keepsTyped('/적어 둔/이전 폴더', () => typingNav('씬'), 'legacy-dir');
  await typing.screenshot({ path: `${shots}/keep-typed-folder-1100.png` });
  await typingNav('씬');
  await leaveQuestion.getByRole('button', { name: '버리고 나가기' }).click();
  await typing.getByTestId('scenes-page').waitFor();
  if ((await typing.getByTestId('rename-input').count()) !== 0) throw new Error('the given-up scene name came back');
  const scenesNow = cli('scenes');
  if (!scenesNow.includes('Spare') || scenesNow.includes('적어 둔 새 이름')) throw new Error(`a scene was renamed: ${scenesNow}`);
  asked.length = 0;
  await typing.reload();
  await typing.getByRole('navigation').waitFor();
  await typing.goto('about:blank');
  await typing.close();
  if (asked.length !== 0) throw new Error(`without an edit the browser asked ${asked.join(', ')}`);
  step('typed-names-kept');

  // Loading a page opens nothing: the scene the user closed stays closed.
  cli('scenes', 'close');
  await other.reload();
  await otherNav('녹화');
  await other.getByText('열린 씬이 없어요').first().waitFor();
  await sleep(2000);
  if (opens.length !== 0 || JSON.parse(cli('--json', 'status')).data.scene) {
    throw new Error(`a page load opened the scene: ${opens.length} scene_open, status ${cli('status')}`);
  }
  step('reload-opens-nothing');

  // A program that stops answering shows the not-connected page within seconds, and the page
  // comes back by itself when it answers again, with the page and the edit the user left.
  await nav('장치');
  await output.getByLabel('기본 보낼 주소').fill('127.0.0.9');
  held = true;
  process.kill(Number(pid), 'SIGSTOP');
  stopped = true;
  for (const [p, size] of [[other, 1100], [page, 1440]]) {
    await p.getByRole('heading', { name: '프로그램과 연결되지 않았어요' }).waitFor({ timeout: 60000 });
    const why = await p.getByTestId('not-connected').getAttribute('data-why');
    if (why !== 'down') throw new Error(`a stopped program shows the not-connected page for ${why}`);
    await p.screenshot({ path: `${shots}/keep-program-stopped-${size}.png` });
  }
  process.kill(Number(pid), 'SIGCONT');
  stopped = false;
  await other.getByRole('navigation').waitFor({ timeout: 60000 });
  await page.getByRole('navigation').waitFor({ timeout: 60000 });
  const kept = await output.getByLabel('기본 보낼 주소').inputValue();
  if (kept !== '127.0.0.9') throw new Error(`the edit left while the program was gone came back as ${kept}`);
  // The browser may still report requests of the stopped time late: nothing follows this step,
  // so its console stays excused.
  step('stopped-program-shown');
} catch (e) {
  problems.push(`step failed: ${e?.stack ?? e}`);
} finally {
  if (stopped) process.kill(Number(pid), 'SIGCONT');
  signal?.kill('SIGTERM');
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(problems.length > 0 ? 1 : 0);
