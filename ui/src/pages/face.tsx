// Webcam face tracking: the tracker's status, cameras, the preview (polled only while this page
// is shown and the window visible), the faces to register, rename and remove, the runtime's
// download and the calibration. A failure shows its text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useUnsaved } from '../form';
import { koText } from '../korean';
import { num } from './live';

// How long a calibration records, in seconds, as the program takes it.
const kCalMin = 16;
const kCalMax = 300;

interface Person {
  track_id: number;
  person_id: string | null;
  name: string;
  slot: number | null;
  tracked: boolean;
  registered: boolean;
  bbox: number[] | null;
}

interface FacecamStatus {
  running: boolean;
  error: string | null;
  source: string;
  provider: string;
  fps: number | null;
  width: number;
  height: number;
  max_people: number;
  people: Person[];
  stage_ms: (number | null)[];
  refine: boolean;
  refine_error: string | null;
}

interface RuntimeStatus {
  phase: string;
  done: number;
  total: number;
  error: string | null;
  retry_in: number | null;
  text: string | null;
}

interface CalibrationStatus {
  phase: string;
  elapsed: number | null;
  seconds: number | null;
  phone_hz: number | null;
  cam_hz: number | null;
  error: string | null;
  fit: unknown;
  saved: string | null;
  sessions: number;
}

const phaseText: Record<string, string> = {
  missing: '설치되지 않음',
  downloading: '내려받는 중',
  ready: '준비됨',
  error: '오류',
  idle: '대기',
  recording: '녹화 중',
  done: '완료',
};

function Preview(props: { onError: (t: string) => void }) {
  const [url, setUrl] = useState<string | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    let busy = false;
    const tick = () => {
      if (busy || document.visibilityState !== 'visible') return;
      busy = true;
      invoke<{ seq: number; url: string } | null>('facecam_preview', { since: seq.current }).then(
        (p) => {
          busy = false;
          if (p === null) return;
          seq.current = p.seq;
          setUrl(p.url);
        },
        (e) => {
          busy = false;
          props.onError(errorText(e));
        },
      );
    };
    const id = setInterval(tick, 100);
    return () => clearInterval(id);
  }, []);
  return url === null ? (
    <p class="muted">미리보기가 없어요.</p>
  ) : (
    <img class="face-preview" data-testid="face-preview" src={url} alt="얼굴 미리보기" />
  );
}

function PersonRow(props: { p: Person; onDone: () => void; onError: (t: string) => void }) {
  const { p } = props;
  const [name, setName] = useState(p.name);
  const [slot, setSlot] = useState(String(p.slot ?? 0));
  // A name or slot typed and not registered or changed yet: leaving asks first.
  const [typed, setTyped] = useState(false);
  useUnsaved(typed && (name !== p.name || slot !== String(p.slot ?? 0)));
  const run = (cmd: string, args: Record<string, unknown>) =>
    invoke(cmd, args).then(props.onDone, (e) => props.onError(errorText(e)));
  return (
    <tr data-testid={`face-${p.person_id ?? p.track_id}`}>
      <td>{p.person_id ?? `#${p.track_id}`}</td>
      <td>
        <input
          class="input"
          aria-label="얼굴 이름"
          value={name}
          onInput={(e) => {
            setTyped(true);
            setName((e.target as HTMLInputElement).value);
          }}
        />
      </td>
      <td>
        <input
          class="input narrow"
          aria-label="슬롯"
          value={slot}
          onInput={(e) => {
            setTyped(true);
            setSlot((e.target as HTMLInputElement).value);
          }}
        />
      </td>
      <td>{p.tracked ? '보임' : '-'}</td>
      <td class="actions">
        {p.registered && p.person_id !== null ? (
          <>
            <button
              class="btn"
              onClick={() => run('facecam_update', { personId: p.person_id, name, slot: Number(slot) })}
            >
              바꾸기
            </button>
            <button class="btn danger" onClick={() => run('facecam_unregister', { personId: p.person_id })}>
              지우기
            </button>
          </>
        ) : (
          <button
            class="btn primary"
            onClick={() => run('facecam_register', { trackId: p.track_id, name, slot: Number(slot) })}
          >
            등록
          </button>
        )}
      </td>
    </tr>
  );
}

export function FacePage() {
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<FacecamStatus | null>(null);
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [cal, setCal] = useState<CalibrationStatus | null>(null);
  const [cameras, setCameras] = useState<string[] | null>(null);
  const [seconds, setSeconds] = useState('60');
  const [secondsError, setSecondsError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(errorText(e));
  // A failed refresh shows until a later refresh reads everything again; an action's refusal stays
  // until the next action.
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const refresh = () => {
    Promise.all([
      invoke<FacecamStatus>('facecam_status').then(setStatus),
      invoke<RuntimeStatus>('facecam_runtime_status').then(setRuntime),
      invoke<CalibrationStatus>('facecal_status').then(setCal),
    ]).then(
      () => setRefreshError(null),
      (e) => setRefreshError(errorText(e)),
    );
  };
  useEffect(() => {
    refresh();
    const id = setInterval(refresh, 1000);
    return () => clearInterval(id);
  }, []);
  return (
    <section class="page live-page" data-testid="face-page">
      <div class="page-head">
        <h1>얼굴</h1>
      </div>
      {(error ?? refreshError) !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error ?? refreshError}
        </p>
      )}
      <div class="stack">
        <div class="card" data-testid="face-status">
          <h2>추적</h2>
          {status !== null &&
            (status.running ? (
              <p>
                <span data-testid="face-running">켜짐</span> · 입력 {status.source || '알 수 없음'} · 계산 장치{' '}
                {status.provider || '알 수 없음'} · {status.fps === null ? '속도 재는 중' : `${num(status.fps)} fps`} ·{' '}
                {status.width}x{status.height} · 최대 {status.max_people}명
              </p>
            ) : (
              <p>
                <span data-testid="face-running">꺼짐</span>
                {status.error
                  ? ''
                  : ' · 웹캠 얼굴 추적이 꺼져 있어요. 씬을 열고 장치 페이지의 얼굴 카드에서 켜기를 켠 뒤 "얼굴을 받는 곳"을 웹캠으로 골라 주세요.'}
              </p>
            ))}
          {status?.error && <p class="page-error">{koText(status.error)}</p>}
          {status?.refine_error && <p class="muted">{koText(status.refine_error)}</p>}
          {runtime !== null && (
            <p data-testid="face-runtime">
              런타임: {phaseText[runtime.phase] ?? runtime.phase}
              {runtime.phase === 'downloading' && runtime.total > 0
                ? ` ${Math.floor((runtime.done * 100) / runtime.total)}%`
                : ''}
              {runtime.text ? ` · ${runtime.text}` : ''}
            </p>
          )}
          <div class="row">
            <button
              class="btn"
              data-testid="face-cameras"
              onClick={() => invoke<string[]>('facecam_cameras').then(setCameras, fail)}
            >
              카메라 찾기
            </button>
            {cameras !== null && <span data-testid="face-camera-list">{cameras.length === 0 ? '없음' : cameras.join(', ')}</span>}
          </div>
        </div>
        <div class="card">
          <h2>미리보기</h2>
          <Preview onError={setError} />
        </div>
        <div class="card">
          <h2>얼굴</h2>
          {(status?.people ?? []).length === 0 && (
            <p class="muted" data-testid="face-people-empty">
              {status?.running
                ? '아직 보이는 얼굴이 없어요. 카메라 앞에 얼굴이 보이게 서 주세요. 보이면 여기서 이름을 붙여 등록할 수 있어요.'
                : '추적이 꺼져 있어서 보이는 얼굴이 없어요. 추적이 켜지고 카메라에 얼굴이 보이면 여기서 등록할 수 있어요.'}
            </p>
          )}
          <table class="grid" data-testid="face-people">
            <tbody>
              {(status?.people ?? []).map((p) => (
                <PersonRow key={`${p.person_id ?? ''}-${p.track_id}`} p={p} onDone={refresh} onError={setError} />
              ))}
            </tbody>
          </table>
        </div>
        <div class="card" data-testid="face-calibration">
          <h2>보정</h2>
          {cal !== null && (
            <p>
              <span data-testid="facecal-phase">{phaseText[cal.phase] ?? cal.phase}</span> · {num(cal.elapsed, 0)}/
              {num(cal.seconds, 0)} 초 · 폰 {num(cal.phone_hz, 0)} Hz · 카메라 {num(cal.cam_hz, 0)} Hz · 저장된 세션{' '}
              {cal.sessions}
              {cal.error ? ` · ${koText(cal.error)}` : ''}
            </p>
          )}
          <div class="row">
            <label class="muted" for="facecal-seconds">
              보정 시간(초)
            </label>
            <input
              class={secondsError ? 'input narrow bad' : 'input narrow'}
              id="facecal-seconds"
              data-testid="facecal-seconds"
              inputMode="decimal"
              value={seconds}
              onInput={(e) => {
                setSecondsError(null);
                setSeconds((e.target as HTMLInputElement).value);
              }}
            />
            <button
              class="btn primary"
              data-testid="facecal-start"
              onClick={() => {
                const n = seconds.trim() === '' ? NaN : Number(seconds.trim());
                if (!Number.isFinite(n) || n < kCalMin || n > kCalMax) {
                  setSecondsError(`보정 시간은 ${kCalMin}부터 ${kCalMax} 사이의 초로 적어 주세요.`);
                  return;
                }
                setError(null);
                invoke('facecal_start', { seconds: n }).then(refresh, fail);
              }}
            >
              시작
            </button>
            <button class="btn" data-testid="facecal-cancel" onClick={() => invoke('facecal_cancel').then(refresh, fail)}>
              취소
            </button>
            <span class="field-error inline" role={secondsError ? 'alert' : undefined} data-testid="facecal-seconds-error">
              {secondsError ?? ''}
            </span>
          </div>
        </div>
      </div>
    </section>
  );
}
