// Recording: the take's name, the actors and the frame rate, then start and stop; the saved take
// as the program answers it. The running take shows through "telemetry".
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { PageError, useLatest, useUnsaved } from '../form';
import { koText } from '../korean';
import type { FieldSpec } from '../form';
import { isNoScene, Settings, useRemote, useSettings, Workspace } from './common';
import { SettingsCard } from './devices';
import { ms, useTelemetry } from './live';

interface SavedTake {
  folder: string;
  files: number;
  errors: string[];
  // Present when frames never reached a file (a full disk).
  lost_frames?: number;
  // Present when the take had not a single frame: nothing was saved.
  message?: string;
}

const recordingSpecs: FieldSpec[] = [
  // The rates the recorder takes, checked and said as the take's own rate field does.
  {
    key: 'fps',
    label: '기본 프레임 수(fps)',
    kind: 'float',
    min: 1,
    max: 240,
    rangeError: '프레임 수는 1부터 240 사이로 적어 주세요.',
    hint: '새 테이크의 프레임 수로 먼저 들어가요',
  },
  { key: 'dir', label: '녹화 폴더', kind: 'folder', placeholder: '비우면 데이터 폴더의 recordings', wide: true },
];

// What every take starts from, kept in the settings (there with or without an open scene).
function RecordingDefaults(props: { onSaved: () => void }) {
  const { settings, failure, reload, replace } = useSettings();
  if (settings === null) {
    return failure === null ? null : <p class="page-error">{`녹화 설정을 읽지 못했어요: ${koText(failure)}`}</p>;
  }
  return (
    <SettingsCard
      section="recording"
      title="녹화 기본값"
      specs={recordingSpecs}
      settings={settings}
      onSaved={(now: Settings) => {
        replace(now);
        void reload();
        props.onSaved();
      }}
    />
  );
}

const kOffActor = '꺼진 액터는 녹화하지 않아요. 액터 페이지에서 켜면 고를 수 있어요.';

export function RecordingPage() {
  const [error, setError] = useState<unknown>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [workspace, setWorkspace] = useState<Workspace | null>(null);
  const [name, setName] = useState('');
  const [fps, setFps] = useState('60');
  const [fpsTouched, setFpsTouched] = useState(false);
  const fpsTyped = useRef(false);
  // What the last take started here was given: typed text that started a take is not lost.
  const [used, setUsed] = useState<{ name: string; fps: string } | null>(null);
  // The take's actors as the program keeps them for the open scene: every page, a reload and the
  // window show the same choice, and an actor switched off is never in it.
  const [chosen, setChosen] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<SavedTake | null>(null);
  const t = useTelemetry(setError);

  const latest = useLatest();
  const reload = () => {
    const mine = latest();
    return Promise.all([invoke<Workspace>('workspace_get'), invoke<number[]>('take_actors')]).then(
      ([w, ids]) => {
        if (!mine()) return;
        setWorkspace(w);
        setFailure(null);
        // The settings' rate until the user types one.
        if (!fpsTyped.current) setFps(String(w.settings.recording?.fps ?? 60));
        setChosen(ids);
      },
      (e) => {
        if (!mine()) return;
        setWorkspace(null);
        setFailure(e);
      },
    );
  };
  const choose = (id: number, on: boolean) => {
    const next = on ? [...chosen.filter((x) => x !== id), id] : chosen.filter((x) => x !== id);
    const mine = latest();
    setChosen(next);
    invoke<number[]>('take_actors_set', { actors: next }).then(
      (ids) => mine() && setChosen(ids),
      (e) => {
        setError(e);
        void reload();
      },
    );
  };
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), setError);

  const recording = t?.recording.active ?? false;
  // A take name or rate typed and not used yet: leaving asks first.
  useUnsaved(
    (name.trim() !== '' && name !== used?.name) ||
      (fpsTyped.current && fps !== String(workspace?.settings.recording?.fps ?? 60) && fps !== used?.fps),
  );
  const fpsValue = Number(fps.trim());
  const fpsError =
    fps.trim() === '' || !Number.isFinite(fpsValue) || fpsValue < 1 || fpsValue > 240
      ? '프레임 수는 1부터 240 사이로 적어 주세요.'
      : null;
  const actorsError = chosen.length === 0 ? '녹화할 액터를 하나 이상 골라 주세요.' : null;
  const start = () => {
    if (fpsError !== null || actorsError !== null) {
      setFpsTouched(true);
      setError(fpsError ?? actorsError);
      return;
    }
    setBusy(true);
    setError(null);
    setSaved(null);
    invoke('recording_start', { name, actors: chosen, fps: fpsValue })
      .then(() => setUsed({ name, fps }), setError)
      .finally(() => setBusy(false));
  };
  const stop = () => {
    setBusy(true);
    setError(null);
    invoke<SavedTake | null>('recording_stop')
      .then(setSaved, setError)
      .finally(() => setBusy(false));
  };

  return (
    <section class="page live-page" data-testid="recording-page">
      <div class="page-head">
        <h1>녹화</h1>
        <span class="muted" data-testid="recording-state">
          {recording
            ? `녹화 중: ${t?.recording.take ?? ''} · ${ms((t?.recording.elapsed_s ?? 0) * 1000)} · ${t?.recording.frames ?? 0} 프레임${
                (t?.recording.actors.length ?? 0) > 1 ? ` (액터 ${t?.recording.actors.length}명 합계)` : ''
              }`
            : '녹화하고 있지 않아요'}
        </span>
      </div>
      <PageError error={error} />
      {workspace === null ? (
        <p class="empty">
          {failure === null
            ? '불러오는 중이에요.'
            : isNoScene(failure)
              ? '열린 씬이 없어요. 씬 페이지에서 씬을 열어 주세요.'
              : `씬을 읽지 못했어요: ${koText(failure)}`}
        </p>
      ) : (
        <div class="stack">
          <div class="row">
            <input
              class="input"
              data-testid="take-name"
              aria-label="테이크 이름"
              placeholder="테이크 이름 (비우면 씬 이름과 시각)"
              value={name}
              disabled={recording}
              onInput={(e) => setName((e.target as HTMLInputElement).value)}
            />
            <input
              class={fpsTouched && fpsError ? 'input narrow bad' : 'input narrow'}
              data-testid="take-fps"
              aria-label="초당 프레임"
              inputMode="decimal"
              value={fps}
              disabled={recording}
              onInput={(e) => {
                setFpsTouched(true);
                fpsTyped.current = true;
                setFps((e.target as HTMLInputElement).value);
              }}
            />
            <span class="muted">fps</span>
            <span class="field-error inline" role={fpsTouched && fpsError ? 'alert' : undefined} data-testid="fps-error">
              {fpsTouched ? (fpsError ?? '') : ''}
            </span>
          </div>
          <div class="row" data-testid="take-actors">
            {workspace.scene.actors.map((a) => (
              <label key={a.id} class="check" title={a.enabled ? undefined : kOffActor}>
                <input
                  type="checkbox"
                  data-actor={a.id}
                  checked={a.enabled && chosen.includes(a.id)}
                  disabled={recording || !a.enabled}
                  onChange={(e) => choose(a.id, (e.target as HTMLInputElement).checked)}
                />
                {a.name}
                {!a.enabled && <span class="muted"> (꺼짐)</span>}
              </label>
            ))}
          </div>
          {workspace.scene.actors.some((a) => !a.enabled) && (
            <p class="muted" data-testid="actors-off">
              {kOffActor}
            </p>
          )}
          {actorsError !== null && workspace.scene.actors.length > 0 && <p class="muted">{actorsError}</p>}
          {workspace.scene.actors.length === 0 && <p class="muted">녹화할 액터가 없어요. 액터 페이지에서 만들어 주세요.</p>}
          <div class="row">
            <button class="btn primary" data-testid="record-start" disabled={busy || recording} onClick={start}>
              녹화 시작
            </button>
            <button class="btn danger" data-testid="record-stop" disabled={busy || !recording} onClick={stop}>
              녹화 멈추기
            </button>
          </div>
          {t?.recording.last_error && <p class="page-error">{koText(t.recording.last_error)}</p>}
          {saved !== null && saved.message !== undefined && (
            <p class="page-error" role="alert" data-testid="nothing-recorded">
              {saved.message}
            </p>
          )}
          {saved !== null && saved.message === undefined && (
            <div class="card" data-testid="saved-take">
              <h2>{saved.errors.length === 0 ? '저장한 테이크' : '일부만 저장한 테이크'}</h2>
              {saved.errors.length > 0 && (
                <p class="page-error" role="alert" data-testid="take-incomplete">
                  녹화를 일부만 저장했어요. 빠진 것은 아래 오류에 적혀 있어요.
                  {saved.lost_frames ? ` (빠진 프레임 ${saved.lost_frames}개)` : ''}
                </p>
              )}
              <p>
                {saved.folder} · 파일 {saved.files}개
              </p>
              {saved.errors.map((e) => (
                <p class="page-error" key={e}>
                  {koText(e)}
                </p>
              ))}
            </div>
          )}
          <p class="muted">녹화 폴더: {workspace.recordings_dir}</p>
        </div>
      )}
      <RecordingDefaults onSaved={() => void reload()} />
    </section>
  );
}
