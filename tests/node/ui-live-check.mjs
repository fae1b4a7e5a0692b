// Drives the live pages of the window's page in Debian's chromium (headless, through
// playwright-core) against a real `plimo --ui-bridge` whose open scene's actor 1 takes VMC on
// <in port> and sends to <out port>, with the program's own test signal feeding it:
//   node ui-live-check.mjs <page url with token> <plimo> <data dir> <in port> <out port> <screenshot folder>
// The Overview's body rate agrees with `plimo actors`; the second VMC listener, which the
// settings put on the fed listener's port and whose blendshapes the actor takes, is named beside
// the actor's rates on the Overview and its card, and on the Devices page's VMC input card while
// the input receives; the Viewer draws the actor; a take
// recorded on the Recording page is listed by `plimo takes`; on the Takes page a stretch its
// manifest names as lost shows on the list, its curves show and its BVH export answers per file
// and names the stretch; played from the page (the test signal stopped) it reaches
// oscdump on the actor's port, and the player's controls answer. Prints one JSON line per step;
// any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { spawnOwned } from './children.mjs';
import { readFileSync, writeFileSync } from 'node:fs';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, inPort, outPort, shots] = process.argv.slice(2);
// A UDP socket is bound to the port (any address), as the system lists it.
const udpPortBound = (port) => {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return ['/proc/net/udp', '/proc/net/udp6'].some((table) => {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      return false;
    }
    // "  sl  local_address rem_address ...": the local address is the second column.
    return text
      .split('\n')
      .slice(1)
      .some((line) => line.trim().split(/\s+/)[1]?.endsWith(hex));
  });
};
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

let signal = spawnOwned(plimo, ['test-signal', '--to', `127.0.0.1:${inPort}`], { stdio: 'ignore', env: process.env });
let dump;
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

  // Overview: the body rate of actor 1 against the command line's.
  await nav('개요');
  const row = page.locator('tr[data-actor="1"]');
  const pageRate = async () => {
    const t = (await row.locator('[data-testid="body-hz"]').textContent().catch(() => null)) ?? '';
    const v = Number(t);
    return Number.isFinite(v) && v > 20 ? v : null;
  };
  await until('a body rate on the Overview', pageRate);
  // Both read a rate that wanders on a loaded machine, a moment apart: read them again until they
  // meet (a page showing another number never does).
  let pageHz = null;
  let cliHz = null;
  const agree = async () => {
    pageHz = await pageRate();
    const listed = JSON.parse(cli('actors', 'list', '--json'));
    cliHz = listed.data.actors.find((a) => a.id === 1).live.body_hz;
    return pageHz !== null && Math.abs(pageHz - cliHz) <= Math.max(6, cliHz * 0.15);
  };
  if (!(await until('the rates to agree', agree).catch(() => false))) {
    throw new Error(`rates differ: page ${pageHz}, cli ${cliHz}`);
  }
  await page.screenshot({ path: `${shots}/overview.png` });
  step('overview-rate-agrees', { page: pageHz, cli: cliHz });

  // The second listener gets nothing: said where the actor's rates are and on the input's card,
  // while the input's first listener receives.
  const clash = `VMC 입력 'VMC In 2'은(는) 받지 못해요: 포트 ${inPort}은(는) VMC 입력 'VMC In'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.`;
  await row.getByText(clash, { exact: true }).waitFor();
  await nav('액터');
  const card = page.locator('.actor-card').filter({ has: page.getByRole('heading', { name: 'Demo', exact: true }) });
  await card.getByText(clash, { exact: true }).waitFor();
  await page.screenshot({ path: `${shots}/actor-card-silent-listener.png` });
  await nav('장치');
  const vmc = page.locator('.card').filter({ has: page.getByRole('heading', { name: 'VMC 입력', exact: true }) });
  // The card shows what the listeners said last: the first one receiving, or the second one's
  // refused bind; the reason follows either.
  const refused = `포트 ${inPort}을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요 · ${clash}`;
  await until('the VMC input card names the silent listener while it receives', async () => {
    const state = (await vmc.getByTestId('state-vmc_in').textContent().catch(() => null)) ?? '';
    const said = async (text) => (await vmc.locator('p.page-error').filter({ hasText: text }).count()) === 1;
    return (state.startsWith('받는 중') && (await said(clash))) || (await said(refused));
  });
  await page.screenshot({ path: `${shots}/devices-silent-listener.png` });
  step('silent-listener-named');
  await nav('개요');

  // Viewer: the actor's figure while the view is on.
  await page.getByTestId('tab-viewer').click();
  await page.getByTestId('viewer-count').filter({ hasText: '액터 1명' }).waitFor();
  await sleep(300);
  await page.screenshot({ path: `${shots}/viewer.png` });
  step('viewer-draws');

  // Recording from the page, listed by the command line.
  await nav('녹화');
  await page.getByTestId('take-name').fill('페이지 테이크');
  await page.getByTestId('record-start').click();
  await page.getByTestId('recording-state').filter({ hasText: '녹화 중' }).waitFor();
  // Frames for the take, as the instance counts them (about a second and a half of the signal).
  await until('frames in the take', () => JSON.parse(cli('--json', 'record', 'status')).data.recording.frames >= 90);
  await page.getByTestId('record-stop').click();
  await page.getByTestId('saved-take').waitFor();
  const takes = JSON.parse(cli('takes', 'list', '--json'));
  if (!takes.data.takes.some((t) => t.name === '페이지 테이크')) {
    throw new Error(`plimo takes does not list the page's take: ${JSON.stringify(takes)}`);
  }
  step('page-take-listed-by-cli');
  // A stretch of its track that never reached the file, as a full disk leaves it in the manifest.
  const listed = takes.data.takes.find((t) => t.name === '페이지 테이크');
  const manifest = JSON.parse(readFileSync(listed.path, 'utf8'));
  manifest.tracks[0].lost = [{ fromMs: 250, toMs: 650, frames: 24 }];
  writeFileSync(listed.path, JSON.stringify(manifest, null, 2));

  // Takes: the lost stretch on the list, curves and a BVH export with its per-file results,
  // which names the stretch that holds no data.
  await page.getByTestId('tab-takes').click();
  await page
    .locator('tr[data-take="페이지 테이크"]')
    .getByTestId('take-lost')
    .filter({ hasText: '프레임 24개가 빠졌어요' })
    .waitFor();
  await page.locator('tr[data-take="페이지 테이크"]').click();
  await page.getByTestId('take-detail-lost').filter({ hasText: '0.250초~0.650초' }).waitFor();
  await page.getByTestId('curve-info').filter({ hasText: '곡선 2개' }).waitFor();
  await page.getByTestId('export-bvh').click();
  await page.getByTestId('export-results').filter({ hasText: '프레임)' }).waitFor();
  await page.getByTestId('export-results').filter({ hasText: '데이터가 없는 구간이 있어요: 0.250초~0.650초' }).waitFor();
  step('takes-lost-curves-and-export');

  // Playback: the live signal stops, the take reaches the actor's port. The instance holds no last
  // pose here, so once it has seen no body for a second nothing of the live signal is still on its
  // way to that port: what oscdump prints from then on is the take.
  const live = signal;
  const gone =
    live.exitCode !== null || live.signalCode !== null ? Promise.resolve() : new Promise((r) => live.once('exit', r));
  live.kill('SIGTERM');
  signal = undefined;
  await gone;
  const bodyHz = () => JSON.parse(cli('actors', 'list', '--json')).data.actors.find((a) => a.id === 1).live.body_hz;
  await until('the live signal gone from the actor', () => bodyHz() === 0);
  let dumped = '';
  dump = spawnOwned('oscdump', [outPort], { stdio: ['ignore', 'pipe', 'ignore'] });
  dump.stdout.on('data', (d) => (dumped += d.toString()));
  await until('oscdump listening', () => udpPortBound(Number(outPort)));
  dumped = '';
  await page.getByTestId('take-play').click();
  await page.getByTestId('playback-page').waitFor();
  await page.getByTestId('player-state').filter({ hasText: '페이지 테이크' }).waitFor();
  await until('the take at oscdump', () => dumped.includes('/VMC/Ext/Bone/Pos'));
  await page.screenshot({ path: `${shots}/playback.png` });
  step('played-take-reaches-oscdump');
  // The boxes show the player's state, which comes back a moment after the click: check() would
  // look at once and find the box still unticked on a loaded machine.
  await page.getByTestId('player-loop').click();
  await page.getByTestId('player-loop').and(page.locator(':checked')).waitFor();
  await page.getByTestId('speed-0.5').click();
  await page.getByTestId('speed-0.5').and(page.locator('.primary')).waitFor();
  // The take is short: on a loaded machine it can end before the loop is on, and then it is
  // played again from the page.
  const play = page.getByTestId('player-play');
  await until('the take plays', async () => {
    if ((await play.textContent()) === '일시 정지') return true;
    await play.click();
    await sleep(500);
    return false;
  });
  await play.filter({ hasText: '일시 정지' }).click();
  await page.getByTestId('player-state').filter({ hasText: '일시 정지' }).waitFor();
  // A reversed loop range is refused where it was typed; the player keeps no range.
  await page.getByLabel('구간 시작(ms)').fill('9000');
  await page.getByLabel('구간 끝(ms)').fill('1000');
  await page.getByRole('button', { name: '구간 적용' }).click();
  await page.getByRole('alert').filter({ hasText: '끝은 시작보다 뒤여야 해요.' }).waitFor();
  await page.getByText('구간 없음').waitFor();
  await page.getByTestId('mute-0').click();
  await page.getByTestId('mute-0').and(page.locator(':checked')).waitFor();
  await page.getByTestId('playback-stop').click();
  await page.getByTestId('player-state').filter({ hasText: '재생 중인 테이크가 없어요' }).waitFor();
  step('player-controls');
  const errors = await page.getByTestId('page-error').count();
  if (errors > 0) throw new Error(`page error shown: ${await page.getByTestId('page-error').first().textContent()}`);
} catch (e) {
  problems.push(`step failed: ${e.message}`);
} finally {
  signal?.kill('SIGTERM');
  dump?.kill('SIGTERM');
  await browser.close();
}
if (problems.length > 0) {
  for (const p of problems) console.log(JSON.stringify({ problem: p }));
  status = 1;
}
process.exit(status);
