// The open scene's actors as forms: name, on/off, the body source (kind and number, offered from
// the sources' subjects found), the face source and its amplification, the gloves, the finger
// model and amplifications, the outputs and, for a Rigwise actor, its performer and character
// file. A save sends only the fields the user changed, with
// what the page read of them, so a change made meanwhile elsewhere is kept or refused, never
// undone. New actors get their id, name and port from the program; removing one asks first.
// Edits belong to the scene they were made on: every change names it as the page shows it (a scene
// from no file by the name it holds), and another scene opened meanwhile never takes them (the page
// keeps them in view and says so).
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import {
  check,
  Choice,
  Confirm,
  Draft,
  Field,
  FieldSpec,
  Json,
  MovedNote,
  nextNumber,
  Obj,
  PageError,
  patchOf,
  Pill,
  useDraft,
  withLabels,
} from '../form';
import { issueText, koText } from '../korean';
import { ActorNotes } from './actor_notes';
import {
  Actor,
  actorState,
  backendText,
  isNoScene,
  SceneIssue,
  sceneKey,
  sceneOf,
  sceneRead,
  useWorkspace,
  Workspace,
} from './common';
import { useTelemetry, Telemetry } from './live';

const bodyKinds: Choice[] = [
  { value: null, label: '없음' },
  { value: 'chingmu', label: 'ChingMu' },
  { value: 'optitrack', label: 'OptiTrack' },
  { value: 'vicon', label: 'Vicon' },
  { value: 'vmc_in', label: 'VMC 입력' },
  { value: 'rigwise', label: 'Rigwise (캐릭터 리타겟)' },
];

function found(t: Telemetry | null, kind: string, backend: string | null): Choice[] {
  const out: Choice[] = [];
  for (const d of t?.discovered ?? []) {
    if (d.kind !== kind || (backend !== null && d.backend !== backend)) continue;
    for (const i of d.items) out.push({ value: i.id, label: `${i.id} · ${i.name}` });
  }
  return out;
}

// A choice list that always holds the value read, so a number nobody found still shows.
function withCurrent(list: Choice[], current: Json | undefined, none: string): Choice[] {
  const out: Choice[] = [{ value: null, label: none }, ...list];
  if (typeof current === 'number' && !out.some((c) => c.value === current)) {
    out.push({ value: current, label: `${current} (찾지 못함)` });
  }
  return out;
}

const kindSpec: FieldSpec = { key: 'body.backend', label: '몸 소스', kind: 'choice', choices: bodyKinds };
const bodyKeys = ['body.id', 'rigwise.human', 'rigwise.character'];

// The body's kind decides which of its fields show: once the user types in one of them, the
// kind they saw is held with it, so a change of the kind made elsewhere meanwhile neither hides
// nor disables what they typed (it shows as a change beside the kind instead).
function withBodyHeld(draft: Draft): Draft {
  return {
    ...draft,
    set: (spec, raw) => {
      if (bodyKeys.includes(spec.key) && !draft.edited(kindSpec.key)) draft.set(kindSpec, draft.raw(kindSpec));
      draft.set(spec, raw);
    },
  };
}

function specsFor(a: Actor, ws: Workspace, t: Telemetry | null, draft: Draft): FieldSpec[] {
  const kindRaw = draft.raw(kindSpec);
  const kind = typeof kindRaw === 'string' ? (JSON.parse(kindRaw) as string | null) : null;
  const listeners = ((ws.settings.vmc_in?.listeners as Obj[] | undefined) ?? []).map((l) => ({
    value: l.id as number,
    label: `${String(l.id)} · ${String(l.name)} (포트 ${String(l.port)})`,
  }));
  const subjects = kind === null || kind === 'rigwise' ? [] : found(t, 'subjects', kind);
  const bodySuggest = kind === 'vmc_in' ? [...listeners, ...subjects.filter((s) => !listeners.some((l) => l.value === s.value))] : subjects;
  const faces: Choice[] = [
    ...((ws.settings.face?.devices as Obj[] | undefined) ?? []).map((d) => ({
      value: d.id as number,
      label: `${String(d.id)} · ${String(d.alias)}`,
    })),
  ];
  for (const f of found(t, 'face', null)) if (!faces.some((x) => x.value === f.value)) faces.push(f);
  const gloves: Choice[] = [];
  for (const g of t?.gloves ?? []) {
    if (!gloves.some((x) => x.value === g.performer)) gloves.push({ value: g.performer, label: `${g.performer} · ${g.name}` });
  }
  for (const f of found(t, 'gloves', null)) if (!gloves.some((x) => x.value === f.value)) gloves.push(f);

  const specs: FieldSpec[] = [
    { key: 'name', label: '이름', kind: 'name', takeFileId: a.id },
    { key: 'enabled', label: '켜기', kind: 'bool' },
    kindSpec,
  ];
  if (kind === 'rigwise') {
    specs.push(
      {
        key: 'rigwise.human',
        label: 'ChingMu 퍼포머',
        kind: 'int',
        suggest: found(t, 'subjects', 'chingmu'),
        hint: 'Rigwise가 따라 할 사람의 번호',
      },
      {
        key: 'rigwise.character',
        label: '캐릭터 파일',
        kind: 'file',
        pick: { name: 'FBX 캐릭터', extensions: ['fbx'] },
        placeholder: '캐릭터 FBX 파일',
      },
    );
  } else {
    specs.push({
      key: 'body.id',
      label: '몸 소스 번호',
      kind: 'int',
      suggest: bodySuggest,
      disabled: kind === null,
      hint: kind === null ? '' : bodySuggest.length === 0 ? '찾은 대상이 아직 없어요' : `찾은 대상 ${bodySuggest.length}개`,
    });
  }
  specs.push(
    { key: 'face', label: '얼굴 소스', kind: 'choice', choices: withCurrent(faces, a.face, '없음') },
    // The factors are 32-bit floats in the scene, any such number taken, as the command line's
    // --face-amp, --finger-amp and --thumb-amp and the local API take them.
    { key: 'face_amplify', label: '얼굴 증폭', kind: 'float', f32: true, hint: '1이면 받은 그대로' },
    { key: 'fingers', label: '장갑 (양손)', kind: 'choice', choices: withCurrent(gloves, a.fingers, '없음') },
    {
      key: 'fingers_left',
      label: '왼손 장갑',
      kind: 'choice',
      choices: withCurrent(gloves, a.fingers_left, '양손 설정을 따름'),
    },
    {
      key: 'fingers_right',
      label: '오른손 장갑',
      kind: 'choice',
      choices: withCurrent(gloves, a.fingers_right, '양손 설정을 따름'),
    },
    {
      key: 'finger_model',
      label: '손가락 모델',
      kind: 'file',
      pick: { name: '손가락 모델', extensions: ['json'] },
      placeholder: '비우면 설정의 기본 모델',
    },
    { key: 'finger_amplify', label: '손가락 증폭', kind: 'float', f32: true, hint: '1이면 받은 그대로' },
    { key: 'thumb_amplify', label: '엄지 증폭', kind: 'optFloat', f32: true, hint: '비우면 손가락 증폭을 따라요' },
    {
      key: 'outputs',
      label: '출력',
      kind: 'list',
      columns: [
        { key: 'host', label: '주소', kind: 'optHost', placeholder: '기본 대상 주소' },
        { key: 'port', label: '포트', kind: 'port' },
      ],
      rowOut: (row) => (row.host === null ? { port: row.port } : row),
      newRow: (rows) => ({ host: null, port: nextNumber(rows, 'port', 39539) }),
    },
  );
  return specs;
}

// The patch of an actor: the body kind and number (or the Rigwise block) become the members the
// program keeps. The body's fields are checked whole whenever one of them changed.
function actorPatch(
  values: Record<string, Json>,
  base: Record<string, Json>,
  draft: Draft,
  specs: FieldSpec[],
): { patch: Obj; base: Obj } | { error: string } {
  const { patch, base: read } = patchOf(values, base);
  const bodyEdited = ['body.backend', 'body.id', 'rigwise.human', 'rigwise.character'].some((k) => k in values);
  if (!bodyEdited) return { patch, base: read };
  const value = (key: string): { ok: true; value: Json } | { ok: false; error: string } => {
    const spec = specs.find((s) => s.key === key);
    if (!spec) return { ok: true, value: null };
    const r = check(spec, draft.raw(spec));
    return r.ok ? r : { ok: false, error: `${spec.label}: ${r.error}` };
  };
  const kind = value('body.backend');
  if (!kind.ok) return kind;
  delete patch.body;
  delete patch.rigwise;
  if (kind.value === 'rigwise') {
    const human = value('rigwise.human');
    if (!human.ok) return human;
    const character = value('rigwise.character');
    if (!character.ok) return character;
    if (typeof character.value !== 'string' || character.value.trim() === '') {
      return { error: '캐릭터 파일: 캐릭터 FBX 파일을 골라 주세요.' };
    }
    patch.rigwise = { human: human.value, character: character.value };
  } else if (kind.value === null) {
    patch.body = null;
    patch.rigwise = null;
  } else {
    const id = value('body.id');
    if (!id.ok) return id;
    patch.body = { backend: kind.value, id: id.value };
    patch.rigwise = null;
  }
  return { patch, base: read };
}

function ActorCard(props: {
  a: Actor;
  ws: Workspace;
  t: Telemetry | null;
  issues: SceneIssue[];
  // The cards of the shown scene that hold edits not saved.
  editing: Set<object>;
  // The card's scene is no longer the open one: nothing is sent for it.
  away: boolean;
  // The card's scene by the name it has now.
  from: string;
  // Its edits were given up there (되돌리기): the page looks again at what it shows.
  onSettled: () => void;
  onSaved: (actor: Actor, issues: SceneIssue[]) => void;
  onRemove: () => void;
}) {
  const { a, ws, t, away } = props;
  const draft = withBodyHeld(useDraft(a, props.editing));
  useEffect(() => {
    if (away && !draft.dirty) props.onSettled();
  }, [draft.dirty]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const specs = specsFor(a, ws, t, draft);
  // What the program reports is the open scene's: another scene's actor of this number is not this one.
  const live = away ? undefined : t?.actors.find((x) => x.id === a.id);
  const state = actorState(live, t?.output_paused ?? false);
  const save = () => {
    if (away) return;
    const got = draft.collect(specs);
    if ('error' in got) {
      setError(got.error);
      return;
    }
    const made = actorPatch(got.values, got.base, draft, specs);
    if ('error' in made) {
      setError(made.error);
      return;
    }
    const { patch, base } = made;
    if (Object.keys(patch).length === 0) {
      draft.reset();
      setError(null);
      return;
    }
    setBusy(true);
    invoke<{ actor: Actor; issues: SceneIssue[] }>('actor_update', { id: a.id, patch, base, ...sceneRead(ws) })
      .then(
        (r) => {
          draft.reset();
          setError(null);
          props.onSaved(r.actor, r.issues);
        },
        (e) => setError(withLabels(koText(e), specs)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <div class="card actor-card" data-testid={`actor-${a.id}`} data-actor={a.id}>
      <div class="card-head">
        <h2>{a.name}</h2>
        <span class="muted">#{a.id}</span>
        <Pill tone={state.tone} testid={`actor-state-${a.id}`}>
          {state.text}
        </Pill>
        {live && (
          <span class="muted">
            {live.body_hz !== null ? `몸 ${live.body_hz.toFixed(0)} Hz · ` : ''}보낸 프레임 {live.frames_sent}
          </span>
        )}
        <span class="spacer" />
        <button class="btn danger" aria-label={`${a.name} 빼기`} disabled={away} onClick={props.onRemove}>
          빼기
        </button>
      </div>
      {live && (
        <div class="actor-notes">
          <ActorNotes actor={live} />
        </div>
      )}
      {props.issues.length > 0 && (
        <ul class="issues">
          {props.issues.map((i, n) => (
            <li key={n}>{issueText(i.message)}</li>
          ))}
        </ul>
      )}
      <div class="form-grid">
        {specs.map((s) => (
          <Field key={s.key} spec={s} draft={draft} onError={(e) => setError(e)} />
        ))}
      </div>
      <MovedNote draft={draft} specs={specs} />
      <div class="card-foot">
        <button class="btn primary" disabled={busy || !draft.dirty || away} onClick={save} aria-label={`${a.name} 저장`}>
          저장
        </button>
        <button
          class="btn"
          disabled={busy || !draft.dirty}
          onClick={() => {
            draft.reset();
            setError(null);
          }}
        >
          되돌리기
        </button>
        <span class="card-message" role={error ? 'alert' : undefined} data-testid={`actor-error-${a.id}`}>
          {error ??
            (draft.dirty
              ? away
                ? `저장하지 않은 변경이 있어요. '${props.from}' 씬을 다시 열어야 저장할 수 있어요.`
                : '저장하지 않은 변경이 있어요.'
              : '')}
        </span>
      </div>
    </div>
  );
}

export function ActorsPage(props: { onGo?: (page: string) => void }) {
  const { ws, failure, loaded, reload, replace } = useWorkspace();
  const [error, setError] = useState<unknown>(null);
  const [removing, setRemoving] = useState<{ actor: Actor; scene: Workspace } | null>(null);
  const t = useTelemetry(setError);
  // The scene on screen. While its cards hold edits not saved, another scene opened elsewhere (or
  // none) does not take its place: the edits stay on the actors they were made on, and the page
  // says which scene is open now, offering to open theirs again or to drop them.
  const editing = useRef(new Set<object>()).current;
  const shown = useRef<Workspace | null>(null);
  const [, redraw] = useState(0);
  const noScene = ws === null && loaded && isNoScene(failure);
  let view = ws;
  let left: { from: string; now: string | null } | null = null;
  const before = shown.current;
  // The scene the edits were made on, by the name it has now (it may have been renamed since).
  const [renamed, setRenamed] = useState<{ id: string; name: string | null } | null>(null);
  if (before !== null && editing.size > 0 && (ws === null || sceneKey(ws) !== sceneKey(before))) {
    view = before;
    const from = renamed !== null && renamed.id === before.scene_id && renamed.name !== null ? renamed.name : sceneOf(before);
    if (ws !== null || noScene) left = { from, now: ws === null ? null : sceneOf(ws) };
  } else {
    shown.current = ws;
  }
  const leftId = left !== null ? (before?.scene_id ?? null) : null;
  useEffect(() => {
    if (leftId === null) return;
    let gone = false;
    invoke<string | null>('scene_named', { id: leftId }).then(
      (name) => {
        if (!gone) setRenamed({ id: leftId, name });
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [leftId, ws]);
  const away = left !== null;
  const shownIssues = view?.issues ?? [];
  const recording = t?.recording.active ?? false;
  const ours = (w: Workspace, scene: Workspace) => sceneKey(w) === sceneKey(scene);
  const add = () => {
    if (view === null || away) return;
    const scene = view;
    setError(null);
    invoke<{ issues: SceneIssue[] }>('actor_add', sceneRead(scene)).then(
      (r) => {
        replace((w) => (ours(w, scene) ? { ...w, issues: r.issues } : w));
        void reload();
      },
      (e) => setError(e),
    );
  };
  const remove = (a: Actor, scene: Workspace) => {
    setRemoving(null);
    invoke<SceneIssue[]>('actor_remove', { id: a.id, ...sceneRead(scene) }).then(
      (found) => {
        replace((w) =>
          ours(w, scene)
            ? { ...w, issues: found, scene: { ...w.scene, actors: w.scene.actors.filter((x) => x.id !== a.id) } }
            : w,
        );
        void reload();
      },
      (e) => setError(e),
    );
  };
  // The scene the edits were made on, under the name it has now: never another scene that took
  // its old name.
  const reopen = (shownScene: Workspace, anyOpen: boolean) => {
    setError(null);
    const named =
      shownScene.scene_id === undefined
        ? Promise.resolve<string | null>(sceneOf(shownScene))
        : invoke<string | null>('scene_named', { id: shownScene.scene_id });
    named
      .then((name) => {
        if (name === null) throw `'${sceneOf(shownScene)}' 씬이 없어요. 지워진 씬의 변경은 버려 주세요.`;
        return invoke(anyOpen ? 'scene_switch' : 'scene_open', { name });
      })
      .then(
        () => void reload(),
        (e) => setError(e),
      );
  };
  const drop = () => {
    editing.clear();
    shown.current = ws;
    redraw((n) => n + 1);
  };
  return (
    <section class="page" data-testid="actors-page">
      <div class="page-head">
        <h1>액터</h1>
        {view && (
          <span class="open-scene" data-testid="actors-scene">
            {`씬: ${sceneOf(view)}`}
          </span>
        )}
        <span class="spacer" />
        {view && (
          <button class="btn primary" data-testid="add-actor" disabled={away} onClick={add}>
            액터 추가
          </button>
        )}
      </div>
      <PageError error={error ?? (view !== null && ws === null && !noScene ? failure : null)} />
      {left !== null && (
        <div class="card hint" role="alert" data-testid="scene-left">
          <h2>{left.now === null ? '씬이 닫혔어요' : '열린 씬이 바뀌었어요'}</h2>
          <p>
            {`아래의 저장하지 않은 변경은 '${left.from}' 씬의 액터에 한 거예요. ${
              left.now === null ? '지금은 열린 씬이 없어요.' : `지금은 '${left.now}' 씬이 열려 있어요.`
            } 변경은 다른 씬에 저장하지 않아요. '${left.from}' 씬을 다시 열어 저장하거나, 변경을 버려 주세요.`}
          </p>
          <div class="row">
            <button class="btn primary" onClick={() => left !== null && view !== null && reopen(view, left.now !== null)}>
              {`'${left.from}' 다시 열기`}
            </button>
            <button class="btn" onClick={drop}>
              변경 버리기
            </button>
          </div>
        </div>
      )}
      {!view && loaded && (
        <p class="empty" data-testid="actors-empty">
          {isNoScene(failure) ? '열린 씬이 없어요. 씬 페이지에서 씬을 열어 주세요.' : `씬을 읽지 못했어요: ${koText(failure)}`}
        </p>
      )}
      {view && shownIssues.some((i) => i.actor === null) && (
        <ul class="issues" data-testid="issues">
          {shownIssues
            .filter((i) => i.actor === null)
            .map((i, n) => (
              <li key={n}>{issueText(i.message)}</li>
            ))}
        </ul>
      )}
      {view &&
        (view.scene.actors.length === 0 ? (
          <p class="empty">액터가 없어요. "액터 추가"로 만들고 몸 소스와 출력을 골라 주세요.</p>
        ) : (
          <div class="stack" data-testid="actor-list">
            {view.scene.actors.map((a) => (
              <ActorCard
                key={`${sceneKey(view)}/${a.id}`}
                a={a}
                ws={view}
                t={t}
                issues={shownIssues.filter((i) => i.actor === a.id)}
                editing={editing}
                away={away}
                from={left?.from ?? sceneOf(view)}
                onSettled={() => redraw((n) => n + 1)}
                onSaved={(actor, found) => {
                  const scene = view;
                  replace((w) =>
                    ours(w, scene)
                      ? {
                          ...w,
                          issues: found,
                          scene: { ...w.scene, actors: w.scene.actors.map((x) => (x.id === actor.id ? actor : x)) },
                        }
                      : w,
                  );
                  void reload();
                }}
                onRemove={() => setRemoving({ actor: a, scene: view })}
              />
            ))}
          </div>
        ))}
      {removing !== null && (
        <Confirm
          title="액터 빼기"
          yes="빼기"
          onYes={() => remove(removing.actor, removing.scene)}
          onNo={() => setRemoving(null)}
        >
          <p>
            {`'${removing.actor.name}' 액터를 씬에서 뺄까요? 이 액터의 설정(몸 소스, 출력 등)이 사라져요.`}
          </p>
          {recording && (
            <p class="page-error">
              지금 녹화 중이에요. 빼면 이 액터의 트랙이 여기서 끊기고 {backendText[removing.actor.body?.backend ?? ''] ?? ''} 연결도
              사라져요.
            </p>
          )}
        </Confirm>
      )}
    </section>
  );
}
