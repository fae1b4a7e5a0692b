// The Rigwise actors of the open scene: their status, solved bones, mesh preparation, the
// assistant's bone map, size fits and finger models, and the default controls. A failure shows
// its text.
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { num } from './live';

interface ActorStatus {
  actor: number;
  state: string;
  message: string;
  character: { name: string; boneCount: number; mesh: unknown } | null;
  meshError: string | null;
  characterError: string | null;
  inputHz: number | null;
  outputHz: number | null;
  solveMs: number | null;
  [key: string]: unknown;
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

function ActorCard(props: { a: ActorStatus; onError: (t: string) => void }) {
  const { a } = props;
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
        · 뼈 {bones ?? '-'}
      </p>
      {a.characterError && <p class="page-error">{a.characterError}</p>}
      {a.meshError && <p class="page-error">{a.meshError}</p>}
      <div class="row">
        <button class="btn" onClick={() => invoke('rigwise_prepare_mesh', { actor }).catch(fail)}>
          메시 준비
        </button>
        <button class="btn" onClick={() => invoke<RoleAnswer[]>('rigwise_ai_map', { actor }).then(setRoles, fail)}>
          뼈 연결 묻기
        </button>
        <button class="btn" onClick={() => invoke('rigwise_size_fit_start', { actor }).catch(fail)}>
          크기 맞추기
        </button>
        <button class="btn" onClick={() => invoke('rigwise_size_fit_cancel', { actor }).catch(fail)}>
          크기 맞추기 취소
        </button>
        <button
          class="btn"
          onClick={() => invoke<string>('rigwise_save_finger_model', { actor }).then((n) => setNote(`저장했어요: ${n}`), fail)}
        >
          손가락 모델 저장
        </button>
      </div>
      {note !== null && <p class="muted">{note}</p>}
      {fit !== null && (
        <p data-testid={`sizefit-${actor}`}>
          크기 맞추기: {fit.state} ({fit.completed}/{fit.total})
          {fit.result ? ` · 추천 ${num(fit.result.best.cmUnits, 3)}` : ''}
          {fit.error ? ` · ${fit.error}` : ''}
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

export function RigwisePage() {
  const [error, setError] = useState<string | null>(null);
  const [actors, setActors] = useState<ActorStatus[] | null>(null);
  const [defaults, setDefaults] = useState<unknown>(null);
  useEffect(() => {
    const tick = () =>
      invoke<ActorStatus[]>('rigwise_status').then(
        (a) => {
          setActors(a);
        },
        (e) => {
          setActors(null);
          setError(errorText(e));
        },
      );
    tick();
    invoke('rigwise_defaults').then(setDefaults, (e) => setError(errorText(e)));
    const id = setInterval(tick, 1000);
    return () => clearInterval(id);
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
        {actors !== null && actors.length === 0 && <p class="empty">Rigwise 액터가 없어요.</p>}
        {(actors ?? []).map((a) => (
          <ActorCard key={a.actor} a={a} onError={setError} />
        ))}
        {defaults !== null && (
          <details class="card">
            <summary>기본 설정</summary>
            <pre data-testid="rigwise-defaults">{JSON.stringify(defaults, null, 2)}</pre>
          </details>
        )}
      </div>
    </section>
  );
}
