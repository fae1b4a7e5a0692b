// Drives the Face page (and the Devices page's path pickers) of the window's page in Debian's
// chromium (headless, through playwright-core) against a real `plimo --ui-bridge` whose open
// scene tracks faces in a video file:
//   node ui-face-check.mjs <page url with token> <plimo> <data dir> <scratch folder>
// The page's tracker status and faces agree with `GET /v1/facecam` (through `plimo request`), the
// preview it shows is a JPEG that Pillow decodes at the tracker's frame size, a face registered on
// the page is listed by the API, a name or slot typed and not changed yet is kept by the question
// that leaving asks, the preview is asked for only while the page is shown and the
// document visible, and a picker without a native dialog leaves the path as it was and says that
// picking needs the window and that the path can be typed. Prints one
// JSON line per step; any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { launchChromium } from './chromium.mjs';

const [url, plimo, dataDir, scratch] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) {
      // What the tracker last said (its frame rate, stage times, error), to tell a starved
      // tracker from one that finds no face.
      const last = lastFacecam ? `; GET /v1/facecam said last: ${JSON.stringify(lastFacecam).slice(0, 600)}` : '';
      throw new Error(`timed out: ${what}${last}`);
    }
    await sleep(100);
  }
}

// GET /v1/facecam's data, as the command line prints it.
let lastFacecam;
function facecam() {
  const v = JSON.parse(cli('request', 'GET', '/v1/facecam'));
  const d = v?.data ?? v;
  lastFacecam = d;
  if (typeof d?.running !== 'boolean' || !Array.isArray(d?.people)) throw new Error(`no facecam status: ${JSON.stringify(v)}`);
  return d;
}

const browser = await launchChromium();
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text().slice(0, 400)}`);
  });
  // The preview requests are counted in the page as it makes them, so a count read from the page
  // is exact at that moment (the browser's network events reach this script later, by how much
  // depends on the machine's load).
  await page.addInitScript(() => {
    window.plimoPreviews = 0;
    const fetchAsBefore = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (typeof init?.body === 'string' && init.body.includes('"cmd":"facecam_preview"')) window.plimoPreviews++;
      return fetchAsBefore(input, init);
    };
  });
  const previews = () => page.evaluate(() => window.plimoPreviews);
  page.setDefaultTimeout(120000);
  await page.goto(url);
  const nav = (label) => page.getByRole('button', { name: label, exact: true }).click();

  // The tracker's state: running on the video, the same size, source and faces as the API.
  await nav('얼굴');
  await page.getByTestId('face-running').filter({ hasText: '켜짐' }).waitFor();
  const seen = await until('a face tracked and not registered', () => {
    const d = facecam();
    const p = d.people.find((x) => x.tracked && !x.registered);
    return p ? { d, p } : null;
  });
  const api = seen.d;
  const track = seen.p.track_id;
  const line = await page.getByTestId('face-status').textContent();
  for (const want of [api.source, `${api.width}x${api.height}`, `최대 ${api.max_people}명`, api.provider]) {
    if (!line.includes(want)) throw new Error(`the page's status lacks ${JSON.stringify(want)}: ${line}`);
  }
  const rowsOf = async () =>
    (await page.$$eval('[data-testid="face-people"] tr', (rows) => rows.map((r) => r.getAttribute('data-testid')))).sort();
  await until('the page lists the faces the API lists', async () => {
    const want = facecam()
      .people.map((p) => `face-${p.person_id ?? p.track_id}`)
      .sort();
    return JSON.stringify(await rowsOf()) === JSON.stringify(want);
  });
  step('face-status-agrees-with-api', { track, width: api.width, height: api.height });

  // The preview: an image of the frame's size whose bytes Pillow reads as a JPEG showing the square.
  const img = page.getByTestId('face-preview');
  await img.waitFor();
  const natural = await until('the preview loaded', async () => {
    const n = await img.evaluate((e) => (e.complete ? [e.naturalWidth, e.naturalHeight, e.src] : null));
    return n && n[0] > 0 ? n : null;
  });
  if (natural[0] !== api.width || natural[1] !== api.height) {
    throw new Error(`preview is ${natural[0]}x${natural[1]}, frames are ${api.width}x${api.height}`);
  }
  const prefix = 'data:image/jpeg;base64,';
  if (!natural[2].startsWith(prefix)) throw new Error(`preview address: ${natural[2].slice(0, 40)}`);
  const jpeg = `${scratch}/preview.jpg`;
  writeFileSync(jpeg, Buffer.from(natural[2].slice(prefix.length), 'base64'));
  const decoded = JSON.parse(
    execFileSync(
      '/usr/bin/python3',
      [
        '-c',
        `import json, sys
from PIL import Image, ImageStat
im = Image.open(sys.argv[1]); fmt = im.format; im = im.convert('RGB')
w, h = im.size
mid = ImageStat.Stat(im.crop((w // 2 - 20, h // 2 - 20, w // 2 + 20, h // 2 + 20))).mean
corner = ImageStat.Stat(im.crop((0, 0, 40, 40))).mean
print(json.dumps({'format': fmt, 'size': [w, h], 'mid': mid, 'corner': corner}))`,
        jpeg,
      ],
      { encoding: 'utf8' },
    ),
  );
  if (decoded.format !== 'JPEG' || decoded.size[0] !== api.width || decoded.size[1] !== api.height) {
    throw new Error(`Pillow read ${JSON.stringify(decoded)}`);
  }
  // The green square in the middle, black at the corner (the overlay draws only thin lines).
  if (!(decoded.mid[1] > 120 && decoded.mid[0] < 100 && decoded.corner[1] < 60)) {
    throw new Error(`the preview does not show the video: ${JSON.stringify(decoded)}`);
  }
  step('preview-decodes-as-jpeg', decoded);

  // Registered from the page, listed by the API under its name and slot.
  const row = page.getByTestId(`face-${track}`);
  await row.locator('input').nth(0).fill('민지');
  await row.locator('input').nth(1).fill('2');
  await row.getByRole('button', { name: '등록', exact: true }).click();
  const me = await until('the API lists the face registered on the page', () =>
    facecam().people.find((p) => p.registered && p.name === '민지'),
  );
  if (me.slot !== 2 || typeof me.person_id !== 'string') throw new Error(`registered as ${JSON.stringify(me)}`);
  await until('the page lists the registered face', async () =>
    (await page.getByTestId(`face-${me.person_id}`).count()) === 1 &&
    (await page.getByTestId(`face-${me.person_id}`).locator('input').nth(0).inputValue()) === '민지',
  );
  step('face-registered-from-page', { person: me.person_id, slot: me.slot });

  // A name or slot typed and not changed yet is the user's: leaving asks first, on 계속 편집,
  // which keeps it; given up, the row shows what is registered.
  const mine = page.getByTestId(`face-${me.person_id}`);
  const leaving = page.getByRole('dialog', { name: '저장하지 않은 변경' });
  const kept = async (field, typed) => {
    await nav('개요');
    await leaving.waitFor();
    const first = await page.evaluate(() => document.activeElement?.textContent?.trim());
    if (first !== '계속 편집') throw new Error(`leaving with a typed face asks starting on ${first}`);
    await leaving.getByRole('button', { name: '계속 편집' }).click();
    await leaving.waitFor({ state: 'detached' });
    const held = await mine.locator('input').nth(field).inputValue();
    if (held !== typed) throw new Error(`the typed ${field === 0 ? 'name' : 'slot'} is '${held}'`);
  };
  await mine.locator('input').nth(0).fill('민지 새 이름');
  await kept(0, '민지 새 이름');
  await page.screenshot({ path: `${scratch}/face-typed-kept.png` });
  await mine.locator('input').nth(0).fill('민지');
  await mine.locator('input').nth(1).fill('3');
  await kept(1, '3');
  await nav('개요');
  await leaving.getByRole('button', { name: '버리고 나가기' }).click();
  await until('the Face page left', async () => (await page.getByTestId('face-page').count()) === 0);
  await nav('얼굴');
  await until('the registered face shown as registered', async () =>
    (await mine.count()) === 1 &&
    (await mine.locator('input').nth(0).inputValue()) === '민지' &&
    (await mine.locator('input').nth(1).inputValue()) === '2',
  );
  if ((await leaving.count()) !== 0) throw new Error('a given-up face still asks');
  step('typed-face-kept-on-leaving');

  // Polled only while shown and visible: once the page is gone or hidden, the count stands still.
  const stands = async (what) => {
    const before = await previews();
    await sleep(1500);
    const after = await previews();
    if (after !== before) throw new Error(`the preview was asked for ${what}: ${before} -> ${after}`);
  };
  const moves = async (what) => {
    const before = await previews();
    await until(`the preview asked for again ${what}`, async () => (await previews()) >= before + 3, 60000);
  };
  await moves('on the page');
  await nav('개요');
  await until('the Face page gone', async () => (await page.getByTestId('face-page').count()) === 0);
  await stands('on another page');
  await nav('얼굴');
  await moves('back on the page');
  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => s !== 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await setVisibility('hidden');
  await stands('while the document was hidden');
  await setVisibility('visible');
  await moves('once visible again');
  await page.screenshot({ path: `${scratch}/face.png` });
  step('preview-polled-only-while-visible', { previews: await previews() });

  // Pickers: the bridge has no dialog, so the answer is null and the path stays as it was.
  await nav('장치');
  for (const [section, label] of [
    ['chingmu', 'SDK 파일'],
    ['vicon', 'SDK 폴더'],
    ['face', '동영상 파일'],
  ]) {
    const card = page.getByTestId(`source-${section}`);
    // A source that is off shows its other settings on request.
    const more = card.getByRole('button', { name: '꺼진 채로 설정 보기' });
    const field = card.getByLabel(label, { exact: true });
    // The card is drawn again, folded, when the settings arrive after the click: unfold until the
    // field shows.
    for (const until = Date.now() + 90000; !(await field.isVisible()); ) {
      if (Date.now() > until) throw new Error(`${label} never showed`);
      if (await more.isVisible()) await more.click().catch(() => {});
      await sleep(250);
    }
    const before = await field.inputValue();
    const answered = page.waitForResponse(
      (r) => r.url().endsWith('/invoke') && /"cmd":"pick_(file|folder)"/.test(r.request().postData() ?? ''),
    );
    await card.getByRole('button', { name: `${label} 찾아보기` }).click();
    const answer = await (await answered).json();
    if (!answer.ok || (answer.value ?? null) !== null) throw new Error(`${label} answered ${JSON.stringify(answer)}`);
    const said = await card.getByTestId('no-picker').textContent();
    if (!said.includes('프로그램 창에서만') || !said.includes('직접 적어')) throw new Error(`${label} 찾아보기 said '${said}'`);
    if ((await field.inputValue()) !== before) throw new Error(`${label} changed without a path`);
  }
  await page.screenshot({ path: `${scratch}/devices-no-picker.png`, fullPage: true });
  step('pickers-null-through-bridge');
} catch (e) {
  status = 1;
  console.log(JSON.stringify({ problem: String(e?.stack ?? e) }));
} finally {
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(status !== 0 || problems.length > 0 ? 1 : 0);
