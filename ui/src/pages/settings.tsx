// Program settings: the local API (status, token, rotation), the PATH link, the code agents,
// the decision-model keys and updates with their progress. Shows only what the commands and
// the events "update" and "update-progress" give; a failure shows its text. A stored key never
// comes back to the page.
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../bridge';
import { useUnsaved } from '../form';
import type { FieldSpec } from '../form';
import { koText } from '../korean';
import { Settings, useSettings } from './common';
import { SettingsCard } from './devices';

interface ApiStatus {
  enabled: boolean;
  port: number;
  running: boolean;
  url: string | null;
  error: string | null;
  token_file: string;
}

interface CliPathStatus {
  dir: string;
  installed: boolean;
  shadowed_by: string | null;
  link: string | null;
  on_path: boolean;
}

interface AgentStatus {
  id: string;
  name: string;
  installed: boolean;
  connected: boolean;
  outdated: boolean;
  config_path: string | null;
  snippet: string;
  restart_hint: string;
  error: string | null;
}

interface Release {
  version: string;
  url: string;
  notes: string;
  published_at: string | null;
  download_url: string | null;
}

interface UpdateStatus {
  current: string;
  latest: Release | null;
  available: boolean;
  skipped: boolean;
  checked_at: number | null;
  checking: boolean;
  error: string | null;
}

const providers = ['openai', 'jev', 'typesafe'];

// Subscribes to a window event while the page is shown.
function useEvent(name: string, on: (payload: unknown) => void, onError: (text: string) => void) {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen(name, on).then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      (e) => onError(errorText(e)),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}

function ApiSection(props: { onError: (t: string) => void }) {
  const [status, setStatus] = useState<ApiStatus | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const reload = () => invoke<ApiStatus>('api_status').then(setStatus, (e) => props.onError(errorText(e)));
  useEffect(() => {
    reload();
  }, []);
  return (
    <div class="card" data-testid="api-section">
      <h2>로컬 API</h2>
      {status && (
        <p data-testid="api-state">
          {status.running ? `${status.url}에서 받고 있어요` : status.enabled ? '열지 못했어요' : '꺼져 있어요'}
          {status.error !== null && <span class="page-error"> · {koText(status.error)}</span>}
        </p>
      )}
      {status && <p class="muted">토큰 파일: {status.token_file}</p>}
      <div class="row">
        <button
          class="btn"
          data-testid="api-token-show"
          onClick={() => {
            if (shown) {
              setShown(false);
              setToken(null);
            } else {
              invoke<string | null>('api_token').then(
                (t) => {
                  setToken(t);
                  setShown(true);
                },
                (e) => props.onError(errorText(e)),
              );
            }
          }}
        >
          {shown ? '토큰 숨기기' : '토큰 보기'}
        </button>
        <button
          class="btn"
          data-testid="api-token-rotate"
          onClick={() =>
            invoke<string>('api_token_rotate').then(
              (t) => {
                setToken(t);
                setShown(true);
                reload();
              },
              (e) => props.onError(errorText(e)),
            )
          }
        >
          토큰 새로 만들기
        </button>
      </div>
      {shown && (
        <code class="token" data-testid="api-token">
          {token ?? '토큰이 없어요'}
        </code>
      )}
    </div>
  );
}

function PathSection(props: { onError: (t: string) => void }) {
  const [status, setStatus] = useState<CliPathStatus | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    invoke<CliPathStatus>('cli_path_status').then(setStatus, (e) => props.onError(errorText(e)));
  }, []);
  const set = (on: boolean) => {
    setBusy(true);
    invoke<CliPathStatus>('cli_path_set', { on })
      .then(setStatus, (e) => props.onError(errorText(e)))
      .finally(() => setBusy(false));
  };
  return (
    <div class="card" data-testid="path-section">
      <h2>명령줄에서 plimo 쓰기</h2>
      {status && (
        <>
          <p data-testid="path-state">
            {status.installed
              ? status.on_path
                ? '터미널에서 plimo로 실행할 수 있어요.'
                : '다음 로그인부터 터미널에서 plimo로 실행할 수 있어요.'
              : '아직 PATH에 없어요.'}
          </p>
          <p class="muted">
            프로그램 폴더: {status.dir}
            {status.link !== null && ` · 링크: ${status.link}`}
          </p>
          {status.shadowed_by !== null && (
            <p class="page-error" data-testid="path-shadowed">
              {status.shadowed_by}에 있는 다른 plimo가 먼저 실행돼요.
            </p>
          )}
          <button class="btn" data-testid="path-toggle" disabled={busy} onClick={() => set(!status.installed)}>
            {status.installed ? 'PATH에서 빼기' : 'PATH에 추가'}
          </button>
        </>
      )}
    </div>
  );
}

function AgentsSection(props: { onError: (t: string) => void }) {
  const [agents, setAgents] = useState<AgentStatus[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    invoke<AgentStatus[]>('agents_list').then(setAgents, (e) => props.onError(errorText(e)));
  }, []);
  const toggle = (a: AgentStatus) => {
    setBusy(a.id);
    invoke<AgentStatus>(a.connected ? 'agent_disconnect' : 'agent_connect', { id: a.id })
      .then(
        (row) => setAgents((list) => (list ?? []).map((x) => (x.id === row.id ? row : x))),
        (e) => props.onError(errorText(e)),
      )
      .finally(() => setBusy(null));
  };
  return (
    <div class="card" data-testid="agents-section">
      <h2>코드 에이전트</h2>
      <table class="grid">
        <tbody>
          {(agents ?? []).map((a) => (
            <tr key={a.id} data-testid={`agent-${a.id}`}>
              <td>{a.name}</td>
              <td class="muted">
                {a.error ?? (a.connected ? (a.outdated ? '연결됨 (갱신 필요)' : '연결됨') : a.installed ? '설치됨' : '없음')}
              </td>
              <td>
                <button class="btn" disabled={busy !== null} onClick={() => toggle(a)}>
                  {a.connected ? '연결 끊기' : '연결'}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DecisionSection(props: { onError: (t: string) => void }) {
  const [provider, setProvider] = useState(providers[0]);
  const [stored, setStored] = useState<boolean | null>(null);
  const [key, setKey] = useState('');
  // A key typed and not saved yet: leaving asks first.
  useUnsaved(key !== '');
  const reload = (p: string) =>
    invoke<boolean>('decision_key_status', { provider: p }).then(setStored, (e) => props.onError(errorText(e)));
  useEffect(() => {
    reload(provider);
  }, [provider]);
  const save = (value: string) =>
    invoke('decision_set_key', { provider, key: value }).then(
      () => {
        setKey('');
        reload(provider);
      },
      (e) => props.onError(errorText(e)),
    );
  return (
    <div class="card" data-testid="decision-section">
      <h2>판단 모델 키</h2>
      <div class="row">
        <select
          class="input narrow"
          data-testid="decision-provider"
          value={provider}
          onChange={(e) => setProvider((e.target as HTMLSelectElement).value)}
        >
          {providers.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
        <span class="muted" data-testid="decision-state">
          {stored === null ? '' : stored ? '키가 저장돼 있어요' : '저장된 키가 없어요'}
        </span>
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          save(key);
        }}
      >
        <input
          class="input"
          data-testid="decision-key"
          type="password"
          autoComplete="off"
          placeholder="API 키"
          aria-label="API 키"
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <button class="btn primary" data-testid="decision-save" type="submit">
          저장
        </button>
        <button class="btn danger" data-testid="decision-delete" type="button" onClick={() => save('')}>
          삭제
        </button>
      </form>
    </div>
  );
}

function UpdateSection(props: { onError: (t: string) => void }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [progress, setProgress] = useState<[number, number | null] | null>(null);
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    invoke<UpdateStatus>('update_status').then(setStatus, (e) => props.onError(errorText(e)));
  }, []);
  useEvent('update', (s) => setStatus(s as UpdateStatus), props.onError);
  useEvent('update-progress', (p) => setProgress(p as [number, number | null]), props.onError);
  const percent = progress && progress[1] ? Math.floor((progress[0] * 100) / progress[1]) : null;
  return (
    <div class="card" data-testid="update-section">
      <h2>업데이트</h2>
      {status && (
        <>
          <p data-testid="update-state">
            지금 버전 {status.current}
            {status.latest && status.available && ` · 새 버전 ${status.latest.version}`}
            {status.skipped && ' (건너뜀)'}
            {status.checking && ' · 확인하고 있어요'}
          </p>
          {status.error !== null && <p class="page-error">{koText(status.error)}</p>}
          {status.checked_at !== null && (
            <p class="muted">마지막 확인: {new Date(status.checked_at * 1000).toLocaleString('ko-KR')}</p>
          )}
        </>
      )}
      <div class="row">
        <button
          class="btn"
          data-testid="update-check"
          disabled={installing}
          onClick={() => invoke<UpdateStatus>('update_check').then(setStatus, (e) => props.onError(errorText(e)))}
        >
          지금 확인
        </button>
        {status?.available && (
          <button
            class="btn"
            data-testid="update-skip"
            disabled={installing}
            onClick={() =>
              invoke<UpdateStatus>('update_skip', { version: status.skipped ? null : status.latest?.version }).then(
                setStatus,
                (e) => props.onError(errorText(e)),
              )
            }
          >
            {status.skipped ? '건너뛰지 않기' : '이 버전 건너뛰기'}
          </button>
        )}
        {status?.available && status.error === null && (
        <button
          class="btn primary"
          data-testid="update-install"
          disabled={installing}
          onClick={() => {
            setInstalling(true);
            setProgress(null);
            invoke('update_install')
              .catch((e) => props.onError(errorText(e)))
              .finally(() => setInstalling(false));
          }}
        >
          업데이트 설치
        </button>
        )}
      </div>
      {progress && (
        <p data-testid="update-progress">
          <progress max={100} value={percent ?? undefined} /> {percent !== null ? `${percent}%` : `${progress[0]} 바이트`}
        </p>
      )}
    </div>
  );
}

const flag = (key: string, label: string): FieldSpec => ({ key, label, kind: 'bool' });

// The program's own sections of the settings file, each a form of its fields.
const programSections: { key: string; title: string; specs: FieldSpec[] }[] = [
  {
    key: 'api',
    title: '로컬 API 설정',
    specs: [flag('enabled', '로컬 API 켜기'), { key: 'port', label: '포트 (127.0.0.1)', kind: 'port' }],
  },
  {
    key: 'update',
    title: '업데이트 설정',
    specs: [
      flag('auto_check', '자동으로 확인'),
      { key: 'feed_url', label: '업데이트 주소', kind: 'text', placeholder: '비우면 기본 주소' },
    ],
  },
  {
    key: 'decision',
    title: '판단 모델 설정',
    specs: [
      { key: 'provider', label: '제공자', kind: 'text', suggest: providers.map((p) => ({ value: p, label: p })) },
      { key: 'model', label: '모델 이름', kind: 'text', placeholder: '비우면 제공자의 기본 모델' },
      { key: 'base_url', label: '서비스 주소', kind: 'text', placeholder: '비우면 제공자의 기본 주소' },
      { key: 'auto_apply', label: '바로 적용할 확신도', kind: 'float', min: 0, max: 1, hint: '0부터 1 사이' },
    ],
  },
  {
    key: 'preview',
    title: '미리보기',
    specs: [
      flag('overview_closeups', '개요에 가까이 보기 표시'),
      {
        key: 'closeup_shading',
        label: '가까이 보기 음영',
        kind: 'text',
        suggest: [{ value: 'submesh', label: 'submesh' }],
      },
    ],
  },
  {
    key: 'lab',
    title: '실험 기능',
    specs: [flag('contact_blend', '접촉 섞기'), flag('uniform_size', '같은 크기로 맞추기')],
  },
];

function ProgramSettings(props: { onSaved: () => void }) {
  const { settings, failure, loaded, reload, replace } = useSettings();
  const saved = (now: Settings) => {
    replace(now);
    void reload();
    props.onSaved();
  };
  if (settings === null) {
    return (
      <p class="empty" data-testid="program-settings-missing">
        {loaded ? `설정을 읽지 못했어요: ${koText(failure)} 설정 파일(settings.json)을 확인해 주세요.` : '불러오는 중이에요.'}
      </p>
    );
  }
  return (
    <>
      {programSections.map((p) => (
        <SettingsCard key={p.key} section={p.key} title={p.title} specs={p.specs} settings={settings} onSaved={saved} />
      ))}
    </>
  );
}

export function SettingsPage() {
  const [error, setError] = useState<string | null>(null);
  // The API's state is read again after a save (its port or switch may have changed).
  const [apiSeen, setApiSeen] = useState(0);
  return (
    <section class="page" data-testid="settings-page">
      <div class="page-head">
        <h1>설정</h1>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      <ApiSection key={`api-${apiSeen}`} onError={setError} />
      <PathSection onError={setError} />
      <UpdateSection onError={setError} />
      <AgentsSection onError={setError} />
      <DecisionSection onError={setError} />
      <ProgramSettings onSaved={() => setApiSeen((n) => n + 1)} />
    </section>
  );
}
