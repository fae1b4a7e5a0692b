// What the pages say and do when the open scene changes under them, in Debian's chromium
// (headless, through playwright-core) against a real `plimo --ui-bridge` and the command-line client:
//   node ui-scene-check.mjs <page url with token> <plimo> <data dir> <screenshot folder>
// The data folder holds the scenes "Stage" (첫째, 둘째, 셋째) and "Other" (다른배우, actor 0 as
// 첫째 is), none open, and three takes in the recordings folder. Without a scene the Recording
// page's 테이크 and 재생 tabs say so and what to do, with no error and no endless wait, and list
// the takes once a scene opens; 재생 on a take asks before typed text is lost, as the tab buttons
// do. An edit typed on Actors for Stage's 첫째 stays Stage's when the
// command line opens Other: the page says which scene is open now, Other's actor keeps its value,
// and opening Stage again from the page lets the edit be saved there; an edit left when the scene
// closes is dropped on the page's word and shows nowhere after; an edit of a scene that came from no
// file is named by the scene's own name and refused once another scene is open; an edit follows its
// scene through a rename and never goes to another scene given its old name. Prints one JSON
// line per step; any page error, failed step or console error ends it with status 1.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, sleep, until } from './chromium.mjs';

const [url, plimo, dataDir, shots] = process.argv.slice(2);
const problems = [];
const step = (name, extra = {}) => console.log(JSON.stringify({ step: name, ...extra }));
const cli = (...a) =>
  execFileSync(plimo, ['--data-dir', dataDir, ...a], { encoding: 'utf8', timeout: 120000, env: process.env });

const openScene = () => JSON.parse(cli('--json', 'status')).data.scene ?? null;
const actors = () => JSON.parse(cli('--json', 'actors', 'list')).data.actors;
const sceneFile = (name) => JSON.parse(readFileSync(join(dataDir, 'scenes', `${name}.json`), 'utf8'));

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
  const tab = (label) => page.getByRole('tab', { name: label, exact: true }).click();
  const shoot = async (name) => {
    await page.screenshot({ path: `${shots}/${name}-1440.png` });
    await page.setViewportSize({ width: 1100, height: 680 });
    await page.screenshot({ path: `${shots}/${name}-1100.png` });
    await page.setViewportSize({ width: 1440, height: 900 });
  };
  // Nothing red and no wait left on the tab: what is shown is what is true.
  const calm = async (where) => {
    await sleep(500);
    const red = await page.getByRole('alert').allTextContents();
    if (red.length !== 0) throw new Error(`${where} shows an error: ${red.join(' | ')}`);
    if ((await page.getByText('불러오는 중').count()) !== 0) throw new Error(`${where} still waits`);
  };

  // Without a scene: the takes are there (the command line lists them), and the tabs say what
  // they need and what to do.
  const listed = JSON.parse(cli('--json', 'takes')).data.takes;
  if (listed.length !== 3) throw new Error(`plimo takes lists ${listed.length} takes`);
  await nav('녹화');
  await tab('테이크');
  await page.getByText('열린 씬이 없어요. 씬 페이지에서 씬을 열면 녹화한 테이크가 여기에 보여요.').waitFor();
  await calm('the takes tab without a scene');
  await shoot('scene-takes-no-scene');
  await tab('재생');
  await page
    .getByText('열린 씬이 없어요. 테이크는 열린 씬의 액터 출력으로 재생해요. 씬 페이지에서 씬을 열면 여기서 골라 재생할 수 있어요.')
    .waitFor();
  await calm('the playback tab without a scene');
  await shoot('scene-playback-no-scene');
  step('takes-without-scene');

  // A scene opened elsewhere brings the list to both tabs.
  cli('scenes', 'open', 'Stage');
  await until('the playback tab offers the takes', async () => (await page.locator('[data-testid="playback-take"] option').count()) === 3);
  if ((await page.getByRole('button', { name: '재생', exact: true }).count()) === 0) throw new Error('no 재생 button');
  await tab('테이크');
  await until('the takes tab lists the takes', async () => (await page.locator('[data-take]').count()) === 3);
  await calm('the takes tab with a scene');
  step('takes-with-scene');

  // 재생 on a take leaves the tab as the tab buttons do: a folder typed in 이전 버전의 데이터 폴더
  // and not imported yet asks first, staying keeps it (and plays nothing), leaving plays the take.
  const legacyField = page.getByPlaceholder('이전 버전의 데이터 폴더');
  await legacyField.fill('/nowhere/old-version');
  await page.locator('[data-take]').first().click();
  await page.getByTestId('take-play').click();
  const ask = page.getByRole('dialog', { name: '저장하지 않은 변경' });
  await ask.waitFor();
  await shoot('takes-play-asks');
  await ask.getByRole('button', { name: '계속 편집' }).click();
  await ask.waitFor({ state: 'detached' });
  if ((await page.getByRole('tab', { name: '테이크', exact: true }).getAttribute('aria-selected')) !== 'true') {
    throw new Error('staying left the takes tab');
  }
  if ((await legacyField.inputValue()) !== '/nowhere/old-version') throw new Error('the typed folder is gone');
  if (JSON.parse(cli('--json', 'playback', 'status')).data.active) throw new Error('staying started the take');
  await page.getByTestId('take-play').click();
  await ask.getByRole('button', { name: '버리고 나가기' }).click();
  await until('the playback tab is shown', async () =>
    (await page.getByRole('tab', { name: '재생', exact: true }).getAttribute('aria-selected')) === 'true',
  );
  cli('stop');
  step('takes-play-asks-first');

  // An edit typed for Stage's 첫째 stays Stage's when the command line opens Other.
  await nav('액터');
  const first = page.getByTestId('actor-0');
  await first.getByRole('heading', { name: '첫째' }).waitFor();
  await first.getByLabel('얼굴 증폭').fill('2.5');
  cli('scenes', 'open', 'Other');
  const left = page.getByRole('alert').filter({ hasText: '열린 씬이 바뀌었어요' });
  await left.waitFor();
  const said = await left.textContent();
  if (!said.includes("'Stage' 씬의 액터") || !said.includes("지금은 'Other' 씬이 열려 있어요")) {
    throw new Error(`the scene change is said as: ${said}`);
  }
  if ((await page.getByRole('heading', { name: '다른배우' }).count()) !== 0) throw new Error("Other's actor took the edit's card");
  if ((await first.getByLabel('얼굴 증폭').inputValue()) !== '2.5') throw new Error('the edit left its actor');
  if (await first.getByRole('button', { name: '첫째 저장' }).isEnabled()) throw new Error('the edit can be saved into Other');
  await shoot('scene-left');
  await sleep(1000);
  const other = actors().find((a) => a.id === 0);
  if (openScene() !== 'Other' || other?.name !== '다른배우' || other.face_amplify !== 1) {
    throw new Error(`Other's actor: ${JSON.stringify(other)}`);
  }
  step('edit-stays-on-its-scene');

  // Opened again from the page, Stage takes the edit; Other keeps its own value.
  await left.getByRole('button', { name: "'Stage' 다시 열기" }).click();
  await left.waitFor({ state: 'detached' });
  if (openScene() !== 'Stage') throw new Error(`the page opened ${openScene()}`);
  if ((await first.getByLabel('얼굴 증폭').inputValue()) !== '2.5') throw new Error('the edit is gone after Stage opened again');
  await first.getByRole('button', { name: '첫째 저장' }).click();
  await until('Stage has the edit', () => actors().find((a) => a.id === 0)?.face_amplify === 2.5);
  await until('the card has no edit left', async () => (await first.getByText('저장하지 않은 변경이 있어요').count()) === 0);
  const kept = sceneFile('Other').actors.find((a) => a.id === 0);
  if (kept.name !== '다른배우' || kept.face_amplify !== 1) throw new Error(`Other's file: ${JSON.stringify(kept)}`);
  step('edit-saved-on-its-scene');

  // An edit left when the scene closes is dropped on the page's word, and Other never shows it.
  await first.getByLabel('얼굴 증폭').fill('3');
  cli('scenes', 'close');
  const closed = page.getByRole('alert').filter({ hasText: '씬이 닫혔어요' });
  await closed.waitFor();
  if (!(await closed.textContent()).includes('지금은 열린 씬이 없어요')) throw new Error('the closed scene is not said');
  await closed.getByRole('button', { name: '변경 버리기' }).click();
  await page.getByText('열린 씬이 없어요. 씬 페이지에서 씬을 열어 주세요.').waitFor();
  cli('scenes', 'open', 'Other');
  const otherCard = page.getByTestId('actor-0');
  await otherCard.getByRole('heading', { name: '다른배우' }).waitFor();
  if ((await otherCard.getByLabel('얼굴 증폭').inputValue()) !== '1') throw new Error("the dropped edit reached Other's actor");
  if ((await page.getByText('저장하지 않은 변경').count()) !== 0) throw new Error('an edit is left after dropping it');
  step('edit-dropped');

  // A scene that came from no file has no file name in the workspace (scene_name null; the window's
  // own starts always open a file, so the page's answers are changed here to be such a scene's):
  // an edit is named by the scene the page shows, and when the command line opens another scene
  // before the page has heard of it, the save is refused and that scene's actor keeps its value.
  let held = null;
  await page.route('**/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd !== 'workspace_get') return route.continue();
    if (held !== null) await held.promise;
    const response = await route.fetch();
    const answer = await response.json();
    if (answer.ok) answer.value.scene_name = null;
    return route.fulfill({ response, json: answer });
  });
  await nav('씬');
  await nav('액터');
  await page.getByTestId('actors-scene').filter({ hasText: '씬: Other' }).waitFor();
  await otherCard.getByLabel('얼굴 증폭').fill('4.5');
  held = {};
  held.promise = new Promise((r) => (held.release = r));
  cli('scenes', 'open', 'Stage');
  const update = page.waitForResponse(
    (r) => r.url().endsWith('/invoke') && r.request().postDataJSON()?.cmd === 'actor_update',
  );
  await otherCard.getByRole('button', { name: '다른배우 저장' }).click();
  const answer = await (await update).json();
  const refusal =
    "이 변경은 'Other' 씬에 한 거예요. 지금 열린 씬은 'Stage' 씬이라 적용하지 않았어요. 'Other' 씬을 다시 열고 다시 해 주세요.";
  if (answer.ok || answer.error !== refusal) throw new Error(`the save read from Other answered ${JSON.stringify(answer)}`);
  await otherCard.getByRole('alert').filter({ hasText: refusal }).waitFor();
  await shoot('scene-save-refused');
  const stageFirst = actors().find((a) => a.id === 0);
  if (openScene() !== 'Stage' || stageFirst?.name !== '첫째' || stageFirst.face_amplify !== 2.5) {
    throw new Error(`Stage's actor took the edit: ${JSON.stringify(stageFirst)}`);
  }
  held.release();
  held = null;
  await left.waitFor();
  await left.getByRole('button', { name: '변경 버리기' }).click();
  await first.getByRole('heading', { name: '첫째' }).waitFor();
  await page.unroute('**/invoke');
  step('edit-named-as-shown');

  // A scene is itself, not its name: Stage renamed to StageOld while closed, and Other renamed to
  // Stage, the edit made on Stage's 첫째 stays StageOld's. The command line opening the new Stage
  // leaves it held; the page opens StageOld again and the save lands there, never in the new Stage.
  await first.getByLabel('얼굴 증폭').fill('3.75');
  cli('scenes', 'open', 'Spare');
  await left.waitFor();
  cli('scenes', 'rename', 'Stage', 'StageOld');
  cli('scenes', 'rename', 'Other', 'Stage');
  cli('scenes', 'open', 'Stage');
  const reopenOld = left.getByRole('button', { name: "'StageOld' 다시 열기" });
  await reopenOld.waitFor();
  await until('the page says the new Stage is open', async () =>
    (await left.textContent()).includes("지금은 'Stage' 씬이 열려 있어요"),
  );
  if ((await page.getByRole('heading', { name: '다른배우' }).count()) !== 0) throw new Error("the new Stage's actor took the card");
  if ((await first.getByLabel('얼굴 증폭').inputValue()) !== '3.75') throw new Error('the edit left its actor');
  await shoot('scene-renamed');
  await reopenOld.click();
  await left.waitFor({ state: 'detached' });
  if (openScene() !== 'StageOld') throw new Error(`the page opened ${openScene()}`);
  await first.getByRole('heading', { name: '첫째' }).waitFor();
  if ((await first.getByLabel('얼굴 증폭').inputValue()) !== '3.75') throw new Error('the edit is gone after StageOld opened');
  await first.getByRole('button', { name: '첫째 저장' }).click();
  await until('StageOld has the edit', () => actors().find((a) => a.id === 0)?.face_amplify === 3.75);
  const newStage = sceneFile('Stage').actors.find((a) => a.id === 0);
  if (newStage.name !== '다른배우' || newStage.face_amplify !== 1) throw new Error(`the new Stage's file: ${JSON.stringify(newStage)}`);
  step('edit-follows-its-renamed-scene');
} catch (e) {
  problems.push(`step failed: ${e?.stack ?? e}`);
} finally {
  await browser.close();
}
for (const p of problems) console.log(JSON.stringify({ problem: p }));
process.exit(problems.length > 0 ? 1 : 0);
