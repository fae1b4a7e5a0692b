// The input sources and the props: each source's settings section (edited as its JSON and
// stored with settings_set), its reconnect, its state and what it found, from the workspace and
// "telemetry". A setting that holds a path can be chosen with the native dialog; the browser
// bridge has none and answers null, which leaves the text as it is. A failure shows its text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useRemote, type Workspace } from './common';
import { num, useTelemetry } from './live';

type Settings = Record<string, unknown>;

const stateText: Record<string, string> = {
  stopped: '꺼짐',
  connecting: '연결 중',
  connected: '연결됨',
  retrying: '다시 연결 중',
  error: '오류',
};

const sources: { key: string; label: string; state: string }[] = [
  { key: 'chingmu', label: 'ChingMu', state: 'chingmu' },
  { key: 'optitrack', label: 'OptiTrack', state: 'optitrack' },
  { key: 'vicon', label: 'Vicon', state: 'vicon' },
  { key: 'vmc_in', label: 'VMC 입력', state: 'vmc_in' },
  { key: 'face', label: '얼굴', state: 'face' },
  { key: 'fingers', label: '장갑', state: 'fingers' },
];

// The settings of the open scene, kept in step with the program; null with no scene open.
function useSettings(onError: (t: string) => void) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const reload = () =>
    invoke<Workspace>('workspace_get').then(
      (w) => setSettings(w.settings as Settings),
      () => setSettings(null),
    );
  useEffect(() => {
    reload();
  }, []);
  useRemote(reload, onError);
  const save = (next: Settings) =>
    invoke('settings_set', { settings: next }).then(
      () => reload(),
      (e) => onError(errorText(e)),
    );
  return { settings, save };
}

// The settings of a section that hold a path, by the keys that lead to it.
interface PathField {
  at: string[];
  label: string;
  folder?: boolean;
  filter?: { name: string; extensions: string[] };
}

const pathFields: Record<string, PathField[]> = {
  chingmu: [{ at: ['dll_path'], label: 'SDK 파일', filter: { name: 'ChingMu SDK', extensions: ['so'] } }],
  vicon: [{ at: ['dll_dir'], label: 'SDK 폴더', folder: true }],
  face: [
    {
      at: ['camera', 'file'],
      label: '동영상 파일',
      filter: { name: '동영상', extensions: ['mp4', 'mkv', 'mov', 'avi', 'webm', 'nut'] },
    },
  ],
};

// The text with the value at `at` replaced; the text's own mistakes are thrown.
function withPath(text: string, at: string[], path: string): string {
  const root: unknown = JSON.parse(text);
  let o = root as Record<string, unknown>;
  for (const key of at.slice(0, -1)) {
    const next = o[key];
    if (next === null || typeof next !== 'object' || Array.isArray(next)) {
      o[key] = {};
    }
    o = o[key] as Record<string, unknown>;
  }
  o[at[at.length - 1]] = path;
  return JSON.stringify(root, null, 2);
}

function SectionEditor(props: {
  name: string;
  value: unknown;
  onSave: (v: unknown) => void;
  onError: (t: string) => void;
}) {
  const [text, setText] = useState(JSON.stringify(props.value, null, 2));
  useEffect(() => setText(JSON.stringify(props.value, null, 2)), [JSON.stringify(props.value)]);
  // The text as it is when a dialog answers, which may be long after the click.
  const shown = useRef(text);
  shown.current = text;
  const browse = (f: PathField) =>
    (f.folder
      ? invoke<string | null>('pick_folder')
      : invoke<string | null>('pick_file', { name: f.filter?.name ?? '', extensions: f.filter?.extensions ?? [] })
    ).then(
      (path) => {
        if (path === null) return;
        try {
          setText(withPath(shown.current, f.at, path));
        } catch (e) {
          props.onError(`JSON을 읽지 못했어요: ${errorText(e)}`);
        }
      },
      (e) => props.onError(errorText(e)),
    );
  return (
    <div>
      {(pathFields[props.name] ?? []).map((f) => (
        <div class="row" key={f.at.join('.')}>
          <span class="muted">{f.label}</span>
          <button class="btn" data-testid={`browse-${props.name}-${f.at.join('.')}`} onClick={() => browse(f)}>
            찾아보기
          </button>
        </div>
      ))}
      <textarea
        class="input section-json"
        data-testid={`section-${props.name}`}
        rows={8}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
      <div class="row">
        <button
          class="btn primary"
          data-testid={`save-${props.name}`}
          onClick={() => {
            try {
              props.onSave(JSON.parse(text));
            } catch (e) {
              props.onError(`JSON을 읽지 못했어요: ${errorText(e)}`);
            }
          }}
        >
          저장
        </button>
      </div>
    </div>
  );
}

export function DevicesPage() {
  const [error, setError] = useState<string | null>(null);
  const { settings, save } = useSettings(setError);
  const t = useTelemetry(setError);
  const reconnect = (key: string) => {
    setError(null);
    invoke('source_reconnect', { key }).catch((e) => setError(errorText(e)));
  };
  return (
    <section class="page live-page" data-testid="devices-page">
      <div class="page-head">
        <h1>장치</h1>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {settings === null ? (
        <p class="empty">열린 씬이 없어요.</p>
      ) : (
        <div class="stack">
          {sources.map((s) => {
            const state = t?.sources[s.state];
            const found = (t?.discovered ?? []).filter((d) => d.backend === s.key || d.kind === s.key);
            return (
              <div class="card" key={s.key} data-testid={`source-${s.key}`}>
                <div class="page-head">
                  <h2>{s.label}</h2>
                  <span data-testid={`state-${s.key}`}>{state ? (stateText[state.state] ?? state.state) : '-'}</span>
                  <button class="btn" data-testid={`reconnect-${s.key}`} onClick={() => reconnect(s.key)}>
                    다시 연결
                  </button>
                </div>
                {state?.error && <p class="page-error">{state.error}</p>}
                {found.map((d) => (
                  <table class="grid" data-testid={`found-${s.key}`} key={d.kind}>
                    <tbody>
                      {d.items.map((i) => (
                        <tr key={i.id}>
                          <td>{i.id}</td>
                          <td>{i.name}</td>
                          <td class="muted">{i.detail}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                ))}
                {s.key === 'fingers' && t && t.gloves.length > 0 && (
                  <table class="grid" data-testid="gloves">
                    <tbody>
                      {t.gloves.map((g) => (
                        <tr key={`${g.performer}-${g.left}`}>
                          <td>{g.name}</td>
                          <td>{g.left ? '왼손' : '오른손'}</td>
                          <td>{num(g.hz, 0)} Hz</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
                <SectionEditor
                  name={s.key}
                  value={settings[s.key]}
                  onError={setError}
                  onSave={(v) => {
                    setError(null);
                    save({ ...settings, [s.key]: v });
                  }}
                />
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function PropsPage() {
  const [error, setError] = useState<string | null>(null);
  const { settings, save } = useSettings(setError);
  const t = useTelemetry(setError);
  return (
    <section class="page live-page" data-testid="props-page">
      <div class="page-head">
        <h1>소품</h1>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {settings === null ? (
        <p class="empty">열린 씬이 없어요.</p>
      ) : (
        <div class="stack">
          <div class="card">
            <h2>실시간</h2>
            <table class="grid" data-testid="live-props">
              <tbody>
                {(t?.props ?? []).map((p) => (
                  <tr key={p.name}>
                    <td>{p.name}</td>
                    <td>{p.tracked ? '추적 중' : '놓침'}</td>
                    <td>{p.pos.map((v) => num(v, 3)).join(', ')}</td>
                    <td>{num(p.hz, 0)} Hz</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div class="card">
            <h2>설정</h2>
            <SectionEditor
              name="props"
              value={settings.props}
              onError={setError}
              onSave={(v) => {
                setError(null);
                save({ ...settings, props: v });
              }}
            />
          </div>
        </div>
      )}
    </section>
  );
}
