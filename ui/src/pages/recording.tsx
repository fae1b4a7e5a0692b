// Recording: the take's name, the actors and the frame rate, then start and stop; the saved take
// as the program answers it. The running take shows through "telemetry".
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useRemote, Workspace } from './common';
import { num, useTelemetry } from './live';

interface SavedTake {
  folder: string;
  files: number;
  errors: string[];
}

export function RecordingPage() {
  const [error, setError] = useState<string | null>(null);
  const [workspace, setWorkspace] = useState<Workspace | null>(null);
  const [name, setName] = useState('');
  const [fps, setFps] = useState(60);
  const [chosen, setChosen] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<SavedTake | null>(null);
  const t = useTelemetry(setError);

  const reload = () =>
    invoke<Workspace>('workspace_get').then(
      (w) => {
        setWorkspace(w);
        setChosen(w.scene.actors.filter((a) => a.enabled).map((a) => a.id));
      },
      (e) => {
        setWorkspace(null);
        setError(errorText(e));
      },
    );
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), setError);

  const recording = t?.recording.active ?? false;
  const start = () => {
    setBusy(true);
    setError(null);
    setSaved(null);
    invoke('recording_start', { name, actors: chosen, fps })
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const stop = () => {
    setBusy(true);
    setError(null);
    invoke<SavedTake | null>('recording_stop')
      .then(setSaved, (e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };

  return (
    <section class="page live-page" data-testid="recording-page">
      <div class="page-head">
        <h1>녹화</h1>
        <span class="muted" data-testid="recording-state">
          {recording
            ? `녹화 중: ${t?.recording.take ?? ''} · ${num(t?.recording.elapsed_s)}초 · ${t?.recording.frames ?? 0} 프레임`
            : '녹화하고 있지 않아요'}
        </span>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {workspace === null ? (
        <p class="empty">열린 씬이 없어요.</p>
      ) : (
        <div class="stack">
          <div class="row">
            <input
              class="input"
              data-testid="take-name"
              placeholder="테이크 이름 (비우면 씬 이름과 시각)"
              value={name}
              disabled={recording}
              onInput={(e) => setName((e.target as HTMLInputElement).value)}
            />
            <input
              class="input narrow"
              data-testid="take-fps"
              type="number"
              min={1}
              max={240}
              value={fps}
              disabled={recording}
              onInput={(e) => setFps(Number((e.target as HTMLInputElement).value))}
            />
            <span class="muted">fps</span>
          </div>
          <div class="row" data-testid="take-actors">
            {workspace.scene.actors.map((a) => (
              <label key={a.id} class="check">
                <input
                  type="checkbox"
                  data-actor={a.id}
                  checked={chosen.includes(a.id)}
                  disabled={recording}
                  onChange={(e) =>
                    setChosen((e.target as HTMLInputElement).checked ? [...chosen, a.id] : chosen.filter((x) => x !== a.id))
                  }
                />
                {a.name}
              </label>
            ))}
          </div>
          <div class="row">
            <button class="btn primary" data-testid="record-start" disabled={busy || recording} onClick={start}>
              녹화 시작
            </button>
            <button class="btn danger" data-testid="record-stop" disabled={busy || !recording} onClick={stop}>
              녹화 멈추기
            </button>
          </div>
          {t?.recording.last_error && <p class="page-error">{t.recording.last_error}</p>}
          {saved !== null && (
            <div class="card" data-testid="saved-take">
              <h2>저장한 테이크</h2>
              <p>
                {saved.folder} · 파일 {saved.files}개
              </p>
              {saved.errors.map((e) => (
                <p class="page-error" key={e}>
                  {e}
                </p>
              ))}
            </div>
          )}
          <p class="muted">녹화 폴더: {workspace.recordings_dir}</p>
        </div>
      )}
    </section>
  );
}
