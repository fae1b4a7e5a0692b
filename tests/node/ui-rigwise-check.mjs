// Drives the Rigwise page of the window's page in Debian's chromium (headless, through
// playwright-core) against a real `plimo --ui-bridge` whose open scene "Stage" has actor 1 with a
// loaded character ("plain"), and whose scene "Other" has an actor 1 with another one ("many"):
//   node ui-rigwise-check.mjs <page url with token> <mesh sha256> <vertices> <triangles> <screenshot folder>
//     <plimo> <data dir>
// The mesh bytes that reached the page hash to the given SHA-256 (the page's own digest and the
// bytes the browser received), the page draws them (pixels of the mesh's colour, which has no
// blue) and a drag turns the picture; the Overview and the actor's card on the Actors page say
// why the actor solves nothing (no performer sends it frames); damaged bytes, answered in the
// browser in place of the program's, show a Korean error and leave the page working. A card is its
// scene's: once the command line opens Other, Other's actor 1 gets a fresh card (no bone map of
// Stage's actor, which the browser answers in the decision service's place), and what a card asks
// after another scene opened under it is refused by the program, also when that other scene took
// the card's scene's name (Stage renamed StageOld, Other renamed Stage): the refusal names
// StageOld, and the page then shows the new Stage's actor. Prints one JSON line per step;
// any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { launchChromium } from './chromium.mjs';

const [url, sha256, vertices, triangles, shots, plimo, dataDir] = process.argv.slice(2);
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));

// Counts the canvas's pixels of the mesh's colour and keeps the picture to compare.
const picture = (canvas) =>
  canvas.evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let mesh = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 2] === 0 && d[i] >= 60 && Math.abs(d[i + 1] * 255 - d[i] * 150) <= 3 * 255) mesh++;
    }
    return { mesh, pixels: Array.from(d) };
  });

const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(60000);
  // The byte answers as the browser received them (the event comes with the head, before the
  // page has read the body).
  const answers = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/invoke') && r.headers()['content-type'] === 'application/octet-stream') {
      // Later cards fetch meshes too; a body still unread when the browser closes is no failure.
      const body = r.body();
      body.catch(() => {});
      answers.push(body);
    }
  });
  await page.goto(url);
  const nav = () => page.getByRole('button', { name: 'Rigwise', exact: true }).click();

  // The Overview says why actor 1 solves nothing: no performer sends it frames.
  await page.getByRole('button', { name: '개요', exact: true }).click();
  const why = page.getByTestId('rigwise-problem-1');
  await why.filter({ hasText: 'ChingMu 퍼포머 0의 body-23 프레임을 기다리는 중이에요' }).waitFor();
  await page.screenshot({ path: `${shots}/overview-why.png` });
  step('overview-says-why', { text: await why.textContent() });

  // The Actors page says it on the actor's card, beside its rates, in the same words.
  await page.getByRole('button', { name: '액터', exact: true }).click();
  const actorCard = page.locator('.actor-card').filter({ has: page.getByRole('heading', { name: 'Hero', exact: true }) });
  await actorCard.getByText('ChingMu 퍼포머 0의 body-23 프레임을 기다리는 중이에요', { exact: true }).waitFor();
  const head = (await actorCard.locator('.card-head').textContent()) ?? '';
  if (!head.includes('몸 0 Hz')) throw new Error(`the card's rates read "${head}"`);
  await page.screenshot({ path: `${shots}/actor-card-why.png` });
  step('actor-card-says-why');

  // The bytes: the page's digest of what it got, and the browser's own copy of the answer.
  await nav();
  const shown = page.getByTestId('mesh-sha256-1');
  await shown.waitFor();
  const pageSha = (await shown.textContent())?.trim();
  if (pageSha !== sha256) throw new Error(`the page's mesh hashes to ${pageSha}, the hub's to ${sha256}`);
  const received = await Promise.all(answers);
  if (received.length !== 1) throw new Error(`${received.length} byte answers instead of one`);
  const bytes = received[0];
  const browserSha = createHash('sha256').update(bytes).digest('hex');
  if (browserSha !== sha256) throw new Error(`the browser received bytes hashing to ${browserSha}`);
  const info = (await page.getByTestId('mesh-info-1').textContent()) ?? '';
  for (const want of [`정점 ${vertices}`, `삼각형 ${triangles}`, `${bytes.length} 바이트`]) {
    if (!info.includes(want)) throw new Error(`the mesh line "${info}" lacks "${want}"`);
  }
  step('mesh-bytes-equal-the-hubs', { bytes: bytes.length });

  // The drawing, and a drag across it turning the character.
  const canvas = page.getByTestId('mesh-1');
  const first = await (async () => {
    const end = Date.now() + 30000;
    for (;;) {
      const p = await picture(canvas);
      if (p.mesh > 2000 || Date.now() > end) return p;
      await page.waitForTimeout(100);
    }
  })();
  if (first.mesh <= 2000) throw new Error(`only ${first.mesh} pixels of the mesh on the canvas`);
  await page.screenshot({ path: `${shots}/rigwise-front.png` });
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 20, { steps: 5 });
  await page.mouse.up();
  let turned = null;
  let changed = 0;
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    turned = await picture(canvas);
    changed = 0;
    for (let i = 0; i < turned.pixels.length; i += 4) {
      if (turned.pixels[i] !== first.pixels[i] || turned.pixels[i + 1] !== first.pixels[i + 1]) changed++;
    }
    if (changed > 1000) break;
    await page.waitForTimeout(100);
  }
  if (changed <= 1000 || turned.mesh <= 2000) {
    throw new Error(`the drag did not turn the mesh: ${changed} pixels changed, ${turned?.mesh} of the mesh`);
  }
  await page.screenshot({ path: `${shots}/rigwise-turned.png` });
  step('mesh-drawn-and-turned', { meshPixels: first.mesh, changed });

  // Damaged bytes in place of the program's answer: each shows its Korean text.
  const cut = '메시 데이터가 잘렸거나 손상됐어요.';
  const v = Number(vertices);
  const edited = (f) => {
    const b = Buffer.from(bytes);
    f(b);
    return b;
  };
  const cases = [
    { name: 'empty', body: Buffer.alloc(0), text: cut },
    { name: 'header only', body: bytes.subarray(0, 24), text: cut },
    { name: 'one byte short', body: bytes.subarray(0, bytes.length - 1), text: cut },
    { name: 'one byte more', body: Buffer.concat([bytes, Buffer.from([0])]), text: cut },
    { name: 'other magic', body: edited((b) => b.write('PVDX', 0, 'latin1')), text: '미리보기 메시가 아니에요.' },
    { name: 'other version', body: edited((b) => b.writeUInt32LE(3, 4)), text: '이 메시 형식(버전 3)은 읽을 수 없어요.' },
    { name: 'huge vertex count', body: edited((b) => b.writeUInt32LE(0xffffffff, 16)), text: cut },
    { name: 'huge bone count', body: edited((b) => b.writeUInt32LE(0xffffffff, 8)), text: cut },
    { name: 'triangle past the vertices', body: edited((b) => b.writeUInt32LE(v, 24 + 80 * v)), text: cut },
    { name: 'weight not a number', body: edited((b) => b.writeFloatLE(NaN, 24 + 48 * v)), text: cut },
    { name: 'bone past the bones', body: edited((b) => b.writeFloatLE(1e6, 24 + 64 * v)), text: cut },
    { name: 'JSON in place of bytes', json: { ok: true, value: 'PVDM' }, text: '메시가 바이트로 오지 않았어요.' },
  ];
  let current = null;
  // The bone map as the decision service would answer it (that service needs a paid key), and
  // what tells the page of the open scene (the workspace and the status) held back while another
  // scene opens under it.
  let roles = null;
  let held = null;
  await page.route('**/invoke', async (route) => {
    const asked = route.request().postDataJSON();
    if ((asked?.cmd === 'rigwise_status' || asked?.cmd === 'workspace_get') && held !== null) {
      await held.promise;
      return route.continue();
    }
    if (asked?.cmd === 'rigwise_ai_map' && roles !== null) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: roles }) });
    }
    if (asked?.cmd !== 'rigwise_display_mesh' || current === null) return route.continue();
    if (current.json) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(current.json) });
    return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: current.body });
  });
  // Each case leaves the page and comes back, which fetches the mesh again: a reload of the whole
  // page for each would cost a dozen start-ups on a busy machine.
  for (const c of cases) {
    current = c;
    await page.getByRole('button', { name: '개요', exact: true }).click();
    await page.getByTestId('rigwise-defaults').waitFor({ state: 'detached' });
    await nav();
    const error = page.getByTestId('mesh-error-1');
    await error.waitFor();
    const text = (await error.textContent()) ?? '';
    if (text !== `메시를 보여 줄 수 없어요: ${c.text}`) throw new Error(`${c.name}: "${text}"`);
    if ((await page.getByTestId('mesh-1').count()) !== 0) throw new Error(`${c.name}: a canvas was drawn`);
    await page.getByTestId('rigwise-defaults').filter({ hasText: 'limbRollGuard' }).waitFor({ state: 'attached' });
  }
  await page.screenshot({ path: `${shots}/rigwise-damaged.png` });
  step('bad-mesh-bytes-answered', { cases: cases.length });

  // Stage's actor 1 with a bone map answered.
  current = null;
  const card = page.getByTestId('rigwise-1');
  await card.getByRole('heading', { name: '액터 1 · plain' }).waitFor();
  roles = [{ role: 'Hips', bone: '1', bone_name: 'Stage의 Hips', confidence: 0.9, verified: null, apply: true }];
  await card.getByRole('button', { name: '뼈 연결 묻기', exact: true }).click();
  const mapped = card.getByRole('cell', { name: 'Stage의 Hips' });
  await mapped.waitFor();
  roles = null;
  // Other opened by the command line: its actor 1 has a card of its own, with nothing of Stage's.
  cli('scenes', 'open', 'Other');
  await card.getByRole('heading', { name: '액터 1 · many' }).waitFor({ timeout: 120000 });
  if ((await mapped.count()) !== 0) throw new Error("Other's actor 1 shows Stage's bone map");
  await page.screenshot({ path: `${shots}/rigwise-other-scene.png` });
  await page.setViewportSize({ width: 1100, height: 680 });
  await page.screenshot({ path: `${shots}/rigwise-other-scene-small.png` });
  await page.setViewportSize({ width: 1440, height: 900 });
  step('card-is-its-scenes');

  // Stage opened again before the page has heard of it: what Other's card asks is refused, and
  // Stage's actor 1 is not acted on.
  held = {};
  held.promise = new Promise((r) => (held.release = r));
  cli('scenes', 'open', 'Stage');
  const refusal =
    "이 변경은 'Other' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 않았어요. 'Other' 씬을 다시 열고 다시 해 주세요.";
  for (const [label, cmd] of [
    ['손가락 모델 저장', 'rigwise_save_finger_model'],
    ['메시 준비', 'rigwise_prepare_mesh'],
    ['뼈 연결 묻기', 'rigwise_ai_map'],
    ['크기 맞추기', 'rigwise_size_fit_start'],
    ['크기 맞추기 취소', 'rigwise_size_fit_cancel'],
  ]) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/invoke') && r.request().postDataJSON()?.cmd === cmd);
    await card.getByRole('button', { name: label, exact: true }).click();
    const answer = await (await answered).json();
    if (answer.ok || answer.error !== refusal) throw new Error(`${label} on Other's card answered ${JSON.stringify(answer)}`);
  }
  await page.getByRole('alert').filter({ hasText: refusal }).waitFor();
  await page.screenshot({ path: `${shots}/rigwise-refused.png` });
  held.release();
  held = null;
  await card.getByRole('heading', { name: '액터 1 · plain' }).waitFor();
  step('card-acts-only-on-its-scene');

  // Stage renamed StageOld and Other renamed Stage, then opened, before the page has heard of it:
  // what Stage's card asks is refused on the scene now called Stage, and names StageOld.
  held = {};
  held.promise = new Promise((r) => (held.release = r));
  cli('scenes', 'create', 'Spare');
  cli('scenes', 'open', 'Spare');
  cli('scenes', 'rename', 'Stage', 'StageOld');
  cli('scenes', 'rename', 'Other', 'Stage');
  cli('scenes', 'open', 'Stage');
  const renamed =
    "이 변경은 'StageOld' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 않았어요. 'StageOld' 씬을 다시 열고 다시 해 주세요.";
  for (const [label, cmd] of [
    ['손가락 모델 저장', 'rigwise_save_finger_model'],
    ['메시 준비', 'rigwise_prepare_mesh'],
    ['뼈 연결 묻기', 'rigwise_ai_map'],
    ['크기 맞추기', 'rigwise_size_fit_start'],
    ['크기 맞추기 취소', 'rigwise_size_fit_cancel'],
  ]) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/invoke') && r.request().postDataJSON()?.cmd === cmd);
    await card.getByRole('button', { name: label, exact: true }).click();
    const answer = await (await answered).json();
    if (answer.ok || answer.error !== renamed) throw new Error(`${label} on StageOld's card answered ${JSON.stringify(answer)}`);
  }
  await page.getByRole('alert').filter({ hasText: renamed }).waitFor();
  if ((await card.getByRole('heading', { name: '액터 1 · plain' }).count()) !== 1) {
    throw new Error("StageOld's card left before the page heard of the new scene");
  }
  await page.screenshot({ path: `${shots}/rigwise-renamed-refused.png` });
  held.release();
  held = null;
  await card.getByRole('heading', { name: '액터 1 · many' }).waitFor({ timeout: 120000 });
  step('card-follows-its-renamed-scene');
} catch (e) {
  status = 1;
  console.log(JSON.stringify({ problem: String(e?.stack ?? e) }));
} finally {
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(status !== 0 || problems.length > 0 ? 1 : 0);
