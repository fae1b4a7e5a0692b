// The Rigwise actors of the open scene: their status, the character's mesh, solved bones, mesh
// preparation, the assistant's bone map, size fits and finger models, and the default controls.
// A card belongs to the scene it was read from: another scene's actor of the same number gets a
// card of its own, and what a card asks names its scene (its identity too, which follows renames),
// so it never acts on that other actor, nor on one of a scene that took its name since.
// The scene is the workspace's, read before and after the status: a status is shown only when
// both reads are the same scene, so one scene's actors never show under another's name.
// A failure shows its text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { isNoScene, sceneKey, sceneRead, Workspace } from './common';
import { num } from './live';
import { decodeMesh, drawMesh, PreviewMesh, sha256Hex } from './mesh';
import { koText } from '../korean';

interface ActorStatus {
  actor: number;
  state: string;
  message: string;
  character: { name: string; path: string; sha256: string; boneCount: number; mesh: unknown } | null;
  meshError: string | null;
  characterError: string | null;
  inputHz: number | null;
  outputHz: number | null;
  solveMs: number | null;
  dropped: number;
  rejected: number;
  [key: string]: unknown;
}

// A scene as the workspace read it: `key` tells it from another scene, `read` names it to the
// program in what a card asks.
interface SceneSeen {
  key: string;
  read: ReturnType<typeof sceneRead>;
}

// A scene's Rigwise actors, read while the workspace was that scene before and after.
interface SceneStatus {
  scene: SceneSeen;
  actors: ActorStatus[];
}

interface SizeFit {
  state: string;
  completed: number;
  total: number;
  error: string | null;
  autoNote: string | null;
  result: { best: { cmUnits: number } } | null;
}

interface RoleAnswer {
  role: string;
  bone: string | null;
  bone_name: string | null;
  confidence: number | null;
  verified: number | null;
  apply: boolean;
}

interface Shown {
  mesh: PreviewMesh;
  bytes: number;
  sha256: string | null;
}

// The character's mesh at rest, fetched as raw bytes once per loaded character; dragging turns it.
function MeshView(props: { actor: number; character: string }) {
  const { actor } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [error, setError] = useState<string | null>(null);
  const turn = useRef({ yaw: 0, pitch: 0, frame: 0, drag: null as null | { x: number; y: number } });
  useEffect(() => {
    let live = true;
    setShown(null);
    setError(null);
    invoke<ArrayBuffer>('rigwise_display_mesh', { actor })
      .then(async (bytes) => {
        if (!(bytes instanceof ArrayBuffer)) throw new Error('메시가 바이트로 오지 않았어요.');
        const mesh = decodeMesh(bytes);
        if (typeof mesh === 'string') throw new Error(mesh);
        const sha256 = await sha256Hex(bytes);
        if (live) setShown({ mesh, bytes: bytes.byteLength, sha256 });
      })
      .catch((e) => live && setError(`메시를 보여 줄 수 없어요: ${errorText(e)}`));
    return () => {
      live = false;
      cancelAnimationFrame(turn.current.frame);
    };
  }, [actor, props.character]);
  const paint = () => {
    const t = turn.current;
    cancelAnimationFrame(t.frame);
    t.frame = requestAnimationFrame(() => {
      if (canvas.current && shown) drawMesh(canvas.current, shown.mesh, t.yaw, t.pitch);
    });
  };
  useEffect(paint, [shown]);
  const down = (e: PointerEvent) => {
    turn.current.drag = { x: e.clientX, y: e.clientY };
    (e.currentTarget as HTMLCanvasElement).setPointerCapture(e.pointerId);
  };
  const move = (e: PointerEvent) => {
    const t = turn.current;
    if (!t.drag) return;
    t.yaw += (e.clientX - t.drag.x) * 0.01;
    t.pitch = Math.max(-1.5, Math.min(1.5, t.pitch + (e.clientY - t.drag.y) * 0.01));
    t.drag = { x: e.clientX, y: e.clientY };
    paint();
  };
  const up = () => {
    turn.current.drag = null;
  };
  if (error !== null) {
    return (
      <p class="page-error" data-testid={`mesh-error-${actor}`}>
        {error}
      </p>
    );
  }
  if (shown === null) return <p class="muted">메시를 받는 중…</p>;
  return (
    <div class="mesh-view">
      <canvas
        class="mesh"
        data-testid={`mesh-${actor}`}
        ref={canvas}
        width={420}
        height={420}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
      />
      <p class="muted" data-testid={`mesh-info-${actor}`}>
        정점 {shown.mesh.vertexCount} · 삼각형 {shown.mesh.triangleCount} · {shown.bytes} 바이트
        {shown.sha256 !== null && (
          <>
            {' '}
            · SHA-256 <span data-testid={`mesh-sha256-${actor}`}>{shown.sha256}</span>
          </>
        )}
      </p>
    </div>
  );
}

function ActorCard(props: { a: ActorStatus; scene: SceneSeen['read']; onError: (t: string) => void }) {
  const { a, scene } = props;
  const [bones, setBones] = useState<number | null>(null);
  const [fit, setFit] = useState<SizeFit | null>(null);
  const [roles, setRoles] = useState<RoleAnswer[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const fail = (e: unknown) => props.onError(errorText(e));
  const actor = a.actor;
  useEffect(() => {
    const tick = () => {
      invoke<number[] | null>('rigwise_bones', { actor }).then((b) => setBones(b === null ? null : b.length / 7), fail);
      invoke<SizeFit | null>('rigwise_size_fit_status', { actor }).then(setFit, fail);
    };
    tick();
    const id = setInterval(tick, 1000);
    return () => clearInterval(id);
  }, [actor]);
  return (
    <div class="card" data-testid={`rigwise-${actor}`}>
      <h2>
        액터 {actor} · {a.character?.name ?? '캐릭터 없음'}
      </h2>
      <p>
        {a.state} · {a.message} · 입력 {num(a.inputHz, 0)} Hz · 출력 {num(a.outputHz, 0)} Hz · 풀이 {num(a.solveMs)} ms
        · 놓친 프레임 {a.dropped} · 거부한 프레임 {a.rejected} · 뼈 {bones ?? '-'}
      </p>
      {a.character && <MeshView actor={actor} character={`${a.character.path}\n${a.character.sha256}`} />}
      {a.characterError && <p class="page-error">{koText(a.characterError)}</p>}
      {a.meshError && <p class="page-error">{koText(a.meshError)}</p>}
      <div class="row">
        <button class="btn" onClick={() => invoke('rigwise_prepare_mesh', { actor, ...scene }).catch(fail)}>
          메시 준비
        </button>
        <button class="btn" onClick={() => invoke<RoleAnswer[]>('rigwise_ai_map', { actor, ...scene }).then(setRoles, fail)}>
          뼈 연결 묻기
        </button>
        <button class="btn" onClick={() => invoke('rigwise_size_fit_start', { actor, ...scene }).catch(fail)}>
          크기 맞추기
        </button>
        <button class="btn" onClick={() => invoke('rigwise_size_fit_cancel', { actor, ...scene }).catch(fail)}>
          크기 맞추기 취소
        </button>
        <button
          class="btn"
          onClick={() => invoke<string>('rigwise_save_finger_model', { actor, ...scene }).then((n) => setNote(`저장했어요: ${n}`), fail)}
        >
          손가락 모델 저장
        </button>
      </div>
      {note !== null && <p class="muted">{note}</p>}
      {fit !== null && (
        <p data-testid={`sizefit-${actor}`}>
          크기 맞추기: {fit.state} ({fit.completed}/{fit.total})
          {fit.result ? ` · 추천 ${num(fit.result.best.cmUnits, 3)}` : ''}
          {fit.error ? ` · ${koText(fit.error)}` : ''}
          {fit.autoNote ? ` · ${fit.autoNote}` : ''}
        </p>
      )}
      {roles !== null && (
        <table class="grid">
          <tbody>
            {roles.map((r) => (
              <tr key={r.role}>
                <td>{r.role}</td>
                <td>{r.bone_name ?? '-'}</td>
                <td>{num(r.confidence, 2)}</td>
                <td>{num(r.verified, 2)}</td>
                <td>{r.apply ? '적용 권장' : ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// The default controls as a person reads them: each member by its words, numbers rounded,
// switches as 켜짐/꺼짐, groups under their own heading.
const groupWords: Record<string, string> = { controls: '기본 조절값', solver: '솔버' };

function words(key: string): string {
  return groupWords[key] ?? key.replace(/_/g, ' ');
}

function shown(v: unknown): string {
  if (v === null || v === undefined) return '-';
  if (typeof v === 'boolean') return v ? '켜짐' : '꺼짐';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Number(v.toFixed(4)));
  if (Array.isArray(v) && v.every((x) => typeof x !== 'object' || x === null)) return v.map(shown).join(', ');
  if (typeof v === 'string') return v === '' ? '(비어 있음)' : v;
  return JSON.stringify(v);
}

function Readable(props: { value: unknown; depth?: number }) {
  const depth = props.depth ?? 0;
  const v = props.value;
  if (v === null || typeof v !== 'object' || (Array.isArray(v) && v.every((x) => typeof x !== 'object' || x === null))) {
    return <span>{shown(v)}</span>;
  }
  const entries = Array.isArray(v) ? v.map((x, i) => [String(i + 1), x] as const) : Object.entries(v);
  const plain = entries.filter(([, x]) => x === null || typeof x !== 'object' || Array.isArray(x));
  const groups = entries.filter(([, x]) => x !== null && typeof x === 'object' && !Array.isArray(x));
  return (
    <div class={depth === 0 ? 'readable' : 'readable nested'}>
      {plain.length > 0 && (
        <dl class="pairs">
          {plain.map(([k, x]) => (
            <div class="pair" key={k}>
              <dt>{words(k)}</dt>
              <dd>
                <Readable value={x} depth={depth + 1} />
              </dd>
            </div>
          ))}
        </dl>
      )}
      {groups.map(([k, x]) => (
        <section key={k} class="readable-group">
          <h3>{words(k)}</h3>
          <Readable value={x} depth={depth + 1} />
        </section>
      ))}
    </div>
  );
}

export function RigwisePage(props: { onGo?: (page: string) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<SceneStatus | null>(null);
  // The open scene as the newest workspace read found it.
  const [scene, setScene] = useState<string | null>(null);
  const shown = status !== null && status.scene.key === scene ? status : null;
  const actors = shown?.actors ?? null;
  const [defaults, setDefaults] = useState<unknown>(null);
  // Without an open scene there are no actors to show: that is said with what to do, not as a
  // failure.
  const [noScene, setNoScene] = useState(false);
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The scene of the newest workspace read, null while none is open.
    let known: SceneSeen | null = null;
    const workspace = () =>
      invoke<Workspace>('workspace_get').then(
        (w): SceneSeen => ({ key: sceneKey(w), read: sceneRead(w) }),
        (e) => {
          if (isNoScene(e)) return null;
          throw e;
        },
      );
    const look = async () => {
      const before = known;
      let read: ActorStatus[] | null = null;
      try {
        read = await invoke<ActorStatus[]>('rigwise_status');
      } catch (e) {
        if (!isNoScene(e)) {
          setStatus(null);
          throw e;
        }
      }
      known = await workspace();
      if (gone) return;
      setScene(known?.key ?? null);
      setNoScene(known === null);
      // Another scene opened in between: its actors wait for the next look.
      if (read !== null && known !== null && known.key === before?.key) setStatus({ scene: known, actors: read });
    };
    const failed = (e: unknown) => {
      if (!gone) setError(errorText(e));
    };
    // One look at a time, a second after the last one answered.
    const next = () => {
      look()
        .catch(failed)
        .finally(() => {
          if (!gone) timer = setTimeout(next, 1000);
        });
    };
    workspace()
      .then((s) => void (known = s), failed)
      .finally(() => {
        if (!gone) next();
      });
    invoke('rigwise_defaults').then(setDefaults, (e) => setError(errorText(e)));
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, []);
  return (
    <section class="page live-page" data-testid="rigwise-page">
      <div class="page-head">
        <h1>Rigwise</h1>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      <div class="stack">
        {noScene && (
          <div class="card hint" data-testid="rigwise-no-scene">
            <h2>열린 씬이 없어요.</h2>
            <p>
              Rigwise 액터는 씬에 있어요. 씬 페이지에서 씬을 열고, 액터 페이지에서 몸 소스를 "Rigwise (캐릭터 리타겟)"으로 고른
              액터를 저장하면 여기에 나타나요.
            </p>
            {props.onGo && (
              <button class="btn primary" onClick={() => props.onGo?.('scenes')}>
                씬 페이지로
              </button>
            )}
          </div>
        )}
        {actors !== null && actors.length === 0 && (
          <div class="card hint" data-testid="rigwise-empty">
            <h2>Rigwise 액터가 없어요.</h2>
            <p>
              Rigwise는 ChingMu로 잡은 사람의 움직임을 캐릭터 FBX 파일의 뼈대에 맞춰 옮겨요. 액터 페이지에서 액터의 몸 소스를
              "Rigwise (캐릭터 리타겟)"으로 고르고, 따라 할 ChingMu 퍼포머 번호와 캐릭터 파일을 정한 뒤 저장하면 여기에
              나타나요.
            </p>
            {props.onGo && (
              <button class="btn primary" onClick={() => props.onGo?.('actors')}>
                액터 페이지로
              </button>
            )}
          </div>
        )}
        {shown !== null &&
          shown.actors.map((a) => (
            <ActorCard key={`${shown.scene.key}/${a.actor}`} a={a} scene={shown.scene.read} onError={setError} />
          ))}
        {defaults !== null && (
          <details class="card">
            <summary>기본 설정</summary>
            <div data-testid="rigwise-defaults">
              <Readable value={defaults} />
            </div>
          </details>
        )}
      </div>
    </section>
  );
}
