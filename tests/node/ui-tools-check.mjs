// Drives the Devices, Monitor, Logs and About pages of the window's page in Debian's chromium
// (headless, through playwright-core) against a real `plimo --ui-bridge` whose open scene takes
// VMC on <in port>, fed by `plimo test-signal`:
//   node ui-tools-check.mjs <page url with token> <plimo> <data dir> <in port> <monitor port> <screenshot folder>
// A settings change from the Devices page shows in `plimo settings get` and settings.json, the
// fed source lists what it found and reconnects; the monitor's counts equal what oscsend and the
// test signal sent; the log view equals `plimo logs` and says where a line comes from and its
// details in the pages' words; About shows the version; without a scene Rigwise, Props and the
// viewer say so and what to do. Prints one JSON
// line per step; any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { spawnOwned } from './children.mjs';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, inPort, monitorPort, shots] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

// The first array of objects with a "seq" anywhere in a JSON answer.
function logLines(v) {
  if (Array.isArray(v) && v.length > 0 && typeof v[0] === 'object' && v[0] !== null && 'seq' in v[0]) return v;
  if (v !== null && typeof v === 'object') {
    for (const x of Object.values(v)) {
      const found = logLines(x);
      if (found) return found;
    }
  }
  return null;
}

const signal = spawnOwned(plimo, ['test-signal', '--to', `127.0.0.1:${inPort}`], { stdio: 'ignore', env: process.env });
const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(60000);
  await page.goto(url);
  const nav = (label) => page.getByRole('button', { name: label, exact: true }).click();

  // Devices: the fed VMC source lists what it found, reconnects, and a section saved from the
  // page reaches the command line and the file.
  await nav('장치');
  const card = page.getByTestId('source-vmc_in');
  await until('the fed VMC source lists a subject', async () => (await card.locator('[data-testid="found-vmc_in"] tr').count()) > 0);
  await page.getByTestId('reconnect-vmc_in').click();
  await until('the VMC source connected after its reconnect', async () =>
    ((await page.getByTestId('state-vmc_in').textContent()) ?? '').startsWith('받는 중') &&
    (await card.locator('[data-testid="found-vmc_in"] tr').count()) > 0,
  );
  step('vmc-found-and-reconnected');
  await card.getByLabel('1번째 이름').fill('페이지 입력');
  await card.getByRole('button', { name: 'VMC 입력 저장' }).click();
  await until('plimo settings get shows the change', async () => cli('settings', 'get', 'vmc_in').includes('페이지 입력'));
  await until('settings.json holds the change', async () =>
    JSON.parse(readFileSync(`${dataDir}/settings.json`, 'utf8')).vmc_in.listeners[0].name === '페이지 입력',
  );
  await page.screenshot({ path: `${shots}/devices.png` });
  step('settings-from-page-reach-cli-and-file');

  // Monitor: oscsend's datagrams, then the test signal's.
  await nav('모니터');
  await page.getByTestId('monitor-port').fill(monitorPort);
  await page.getByTestId('monitor-start').click();
  await page.getByTestId('monitor-datagrams').filter({ hasText: /^0$/ }).waitFor();
  const sent = 7;
  for (let i = 0; i < sent; i++) {
    execFileSync('oscsend', ['127.0.0.1', monitorPort, '/VMC/Ext/Blend/Val', 'sf', 'Joy', '0.5']);
  }
  await page.getByTestId('monitor-datagrams').filter({ hasText: new RegExp(`^${sent}$`) }).waitFor();
  step('monitor-counts-oscsend', { sent });
  await page.getByTestId('monitor-reset').click();
  await page.getByTestId('monitor-datagrams').filter({ hasText: /^0$/ }).waitFor();
  // A bad address is refused beside its field before anything is sent.
  await page.getByTestId('signal-to').fill('garbage');
  await page.getByTestId('signal-start').click();
  await page.getByRole('alert').filter({ hasText: '주소:포트 형식으로 적어 주세요. 예: 127.0.0.1:39539' }).waitFor();
  if ((await page.getByTestId('signal-running').textContent()) !== '꺼짐') throw new Error('a refused address started the signal');
  await page.getByTestId('signal-to').fill(`127.0.0.1:${monitorPort}`);
  await page.getByTestId('signal-start').click();
  await page.getByTestId('signal-running').filter({ hasText: '보내는 중' }).waitFor();
  await until('the test signal counted', async () => Number(await page.getByTestId('monitor-datagrams').textContent()) >= 30);
  await page.getByTestId('signal-stop').click();
  await page.getByTestId('signal-running').filter({ hasText: '꺼짐' }).waitFor();
  // What was already on its way is still counted (a busy machine shows it late), then the count
  // holds: a signal that kept sending at 60 Hz would never let it hold for a second.
  const count = async () => page.getByTestId('monitor-datagrams').textContent();
  let a = await count();
  await until(
    'the monitor to stop counting after the signal stopped',
    async () => {
      await sleep(1000);
      const now = await count();
      const held = now === a;
      a = now;
      return held;
    },
    120000,
  );
  await sleep(1000);
  const b = await count();
  if (a !== b) throw new Error(`the monitor still counts after the signal stopped: ${a} -> ${b}`);
  await page.screenshot({ path: `${shots}/monitor.png` });
  await page.getByTestId('monitor-stop').click();
  await page.getByTestId('monitor-off').waitFor();
  step('monitor-counts-test-signal', { datagrams: Number(b) });

  // Logs: the page's lines are plimo logs' lines.
  await nav('로그');
  await until('log lines on the page', async () => (await page.locator('[data-testid="logs"] tr').count()) > 3);
  await sleep(1200);
  const shown = await page.$$eval('[data-testid="logs"] tr', (rows) =>
    rows.map((r) => [
      Number(r.getAttribute('data-seq')),
      // The program's words are kept in the tooltip; the cell says the system's English in Korean.
      r.querySelector('.log-message')?.getAttribute('title') ?? '',
      r.querySelector('.log-message')?.textContent ?? '',
    ]),
  );
  const english = shown.find(([, , text]) => /No such file or directory|Permission denied/.test(text));
  if (english) throw new Error(`a log line shows the system's English: ${english[2]}`);
  // Where a line comes from and its details in the pages' words: no module names, no key=value.
  const parts = await page.$$eval('[data-testid="logs"] tr .log-part', (cells) => cells.map((c) => c.textContent ?? ''));
  const developer = parts.find((p) => /plimo|::/.test(p)) ?? shown.map(([, , text]) => text).find((t) => /\([a-z_.]+=/.test(t));
  if (developer !== undefined) throw new Error(`a log line shows the developer's words: ${developer}`);
  // A line of a part of the program says which part.
  const partOf = await page.$$eval('[data-testid="logs"] tr .log-part', (cells) =>
    cells.map((c) => [c.getAttribute('title') ?? '', c.textContent ?? '']),
  );
  const partWant = { plimo_core: '엔진', plimo_sources: '입력 소스', plimo_vmc: 'VMC 출력' };
  let parted = 0;
  for (const [target, word] of partOf) {
    for (const [name, want] of Object.entries(partWant)) {
      if (target !== name && !target.startsWith(`${name}::`)) continue;
      if (word !== want) throw new Error(`a line of ${target} says it comes from ${word}`);
      parted++;
    }
  }
  const sourced = shown.find(([, said]) => said.includes('(source=vmc_in'));
  if (sourced && !sourced[2].includes('(소스: VMC 입력')) throw new Error(`a source's line: ${sourced[2]}`);
  const maxSeq = Math.max(...shown.map(([s]) => s));
  const cliLines = logLines(JSON.parse(cli('logs', '--json', '--limit', '5000'))) ?? [];
  const pageBySeq = new Map(shown.map(([seq, said]) => [seq, said]));
  let compared = 0;
  for (const l of cliLines) {
    if (l.seq > maxSeq) continue;
    if (pageBySeq.get(l.seq) !== l.message) throw new Error(`log line ${l.seq} differs: ${JSON.stringify(l)} vs ${pageBySeq.get(l.seq)}`);
    compared++;
  }
  if (compared < 3) throw new Error(`too few log lines to compare: ${compared}`);
  await page.screenshot({ path: `${shots}/logs.png` });
  step('logs-equal-cli', { compared, sourced: sourced !== undefined, parted });
  await page.getByTestId('logs-clear').click();
  await until('the log view cleared', async () => (await page.locator('[data-testid="logs"] tr').count()) < 3);

  // Face: the tracker's state as GET /v1/facecam gives it; Rigwise: the actors and defaults.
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
  await nav('얼굴');
  const facecam = JSON.parse(cli('request', 'GET', '/v1/facecam'));
  const running = member(facecam, 'running');
  if (typeof running !== 'boolean') throw new Error(`no running in GET /v1/facecam: ${JSON.stringify(facecam)}`);
  await page.getByTestId('face-running').filter({ hasText: running ? '켜짐' : '꺼짐' }).waitFor();
  // The runtime's state in the same words as the API's (not installed, downloading, failed and
  // when it tries again, or ready).
  const runtime = member(facecam, 'runtime');
  if (runtime === undefined || typeof runtime.phase !== 'string') {
    throw new Error(`no runtime in GET /v1/facecam: ${JSON.stringify(facecam)}`);
  }
  await page
    .getByTestId('face-runtime')
    .filter({ hasText: runtime.text ?? '준비됨' })
    .waitFor();
  step('face-agrees-with-api', { running, runtime: runtime.phase });
  await nav('Rigwise');
  await page.getByTestId('rigwise-defaults').filter({ hasText: 'limbRollGuard' }).waitFor({ state: 'attached' });
  const rigwise = JSON.parse(cli('request', 'GET', '/v1/rigwise'));
  const listed = member(rigwise, 'actors');
  if (!Array.isArray(listed)) throw new Error(`no actors in GET /v1/rigwise: ${JSON.stringify(rigwise)}`);
  await until('the page lists as many Rigwise actors as the API', async () =>
    (await page.locator('[data-testid^="rigwise-"][class="card"]').count()) === listed.length &&
    (listed.length > 0 || (await page.getByText('Rigwise 액터가 없어요.').count()) === 1),
  );
  step('rigwise-agrees-with-api', { actors: listed.length });

  // About: the version of the program.
  await nav('정보');
  const version = cli('--version').trim().split(/\s+/).pop();
  await page.getByTestId('about-version').filter({ hasText: version }).waitFor();
  step('about-version', { version });

  // 이전 버전 가져오기 on the 녹화 page's 테이크 tab, while another tab shows the Devices page.
  const other = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  other.on('pageerror', (e) => problems.push(`pageerror (second tab): ${e.message}`));
  other.setDefaultTimeout(60000);
  await other.goto(url);
  await other.getByRole('button', { name: '장치', exact: true }).click();
  const targetHost = other.getByTestId('source-output').getByLabel('기본 보낼 주소');
  const importOld = async (name, host, bak, opened) => {
    const old = `${shots}/${name}`;
    mkdirSync(`${old}/scenes`, { recursive: true });
    writeFileSync(`${old}/globalSettings.json`, JSON.stringify({ vmcTargetIp: host }));
    writeFileSync(`${old}/scenes/${name}.json`, JSON.stringify({ performers: { 1: { name: 'Old' } } }));
    await nav('녹화');
    await page.getByRole('tab', { name: '테이크' }).click();
    await page.getByPlaceholder('이전 버전의 데이터 폴더').fill(old);
    await page.getByRole('button', { name: '가져오기', exact: true }).click();
    const want = [
      `${old}에서 설정과 씬 1개를 가져왔어요`,
      `바뀐 설정: 기본 보낼 주소(VMC 출력) = ${host}`,
      `가져오기 전 설정 파일은 ${dataDir}/${bak}에 남겨 두었어요.`,
      `추가한 씬: ${name}`,
      // With a scene open the import opens the scene it added, and says so.
      ...(opened ? [`열린 씬이 바뀌었어요: 이제 '${name}' 씬이 열려 있어요.`] : []),
    ];
    const report = page.getByTestId('legacy-report');
    await until(`the import's report: ${want.join(' / ')}`, async () =>
      (await report.count()) === 1 && JSON.stringify(await report.locator('li').allTextContents()) === JSON.stringify(want),
    );
    // The other tab follows without a reload; the program and its file agree on the API's port,
    // and what the old folder does not hold (the VMC listener named on this page) stays.
    await until(`the other tab shows ${host}`, async () => (await targetHost.inputValue()) === host);
    const file = JSON.parse(readFileSync(`${dataDir}/settings.json`, 'utf8'));
    if (file.output.target_host !== host) throw new Error(`settings.json: ${JSON.stringify(file.output)}`);
    if (file.vmc_in.listeners[0]?.name !== '페이지 입력') throw new Error(`the VMC listeners: ${JSON.stringify(file.vmc_in)}`);
    const status = JSON.parse(cli('--json', 'status')).data;
    if ((status.scene ?? null) !== (opened ? name : null)) throw new Error(`the open scene after the import: ${status.scene}`);
    if (!cli('settings', 'get', 'output').includes(host)) throw new Error('plimo settings get does not show the import');
    return old;
  };
  await importOld('Old1', '127.0.0.9', 'settings.json.bak', true);
  await page.screenshot({ path: `${shots}/import-report.png` });
  await page.setViewportSize({ width: 1100, height: 680 });
  await page.screenshot({ path: `${shots}/import-report-small.png` });
  await page.setViewportSize({ width: 1440, height: 900 });
  step('import-with-a-scene-says-what-came-in');

  // A refused import leaves no earlier report under the field that now names another folder.
  await page.getByPlaceholder('이전 버전의 데이터 폴더').fill(`${shots}/no-such-folder`);
  await page.getByRole('button', { name: '가져오기', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: '폴더가 없어요' }).waitFor();
  if ((await page.getByTestId('legacy-report').count()) !== 0) throw new Error("the earlier import's report stays");
  await page.getByPlaceholder('이전 버전의 데이터 폴더').fill('');
  step('refused-import-clears-the-report');

  // Without a scene the pages that show one say so and what to do, rather than an error or
  // waiting for ever.
  cli('scenes', 'close');
  await nav('Rigwise');
  await page.getByTestId('rigwise-no-scene').getByText('열린 씬이 없어요.').waitFor();
  if ((await page.getByTestId('page-error').count()) !== 0) {
    throw new Error(`Rigwise without a scene: ${await page.getByTestId('page-error').allTextContents()}`);
  }
  await page.screenshot({ path: `${shots}/rigwise-no-scene.png` });
  await nav('소품');
  await page.getByTestId('live-props-empty').filter({ hasText: '열린 씬이 없어요. 씬 페이지에서 씬을 열면' }).waitFor();
  await page.screenshot({ path: `${shots}/props-no-scene.png` });
  await nav('개요');
  await page.getByRole('tab', { name: '뷰어' }).click();
  await page.getByTestId('viewer-empty').filter({ hasText: '열린 씬이 없어요. 씬 페이지에서 씬을 열면' }).waitFor();
  await page.screenshot({ path: `${shots}/viewer-no-scene.png` });
  step('no-scene-pages-say-what-to-do');

  // The same import without an open scene: the file and the running program take it alike.
  await importOld('Old2', '127.0.0.10', 'settings.1.json.bak', false);
  step('import-without-a-scene-says-what-came-in');
} catch (e) {
  status = 1;
  console.log(JSON.stringify({ problem: String(e?.stack ?? e) }));
} finally {
  signal.kill('SIGTERM');
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(status !== 0 || problems.length > 0 ? 1 : 0);
