// The tool pages: the VMC receive monitor with the test signal, the log view (following
// logs_since, with clear) and the program's information (version, folders, addresses, finger
// models). Polls only while shown; a failure shows its text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { koTail, koText } from '../korean';
import { sourceWord } from './common';
import { num } from './live';

interface PacketInfo {
  t: number;
  from: string;
  size: number;
  messages: number;
  first: string;
}

interface MonitorReport {
  port: number;
  error: string | null;
  datagrams: number;
  bytes: number;
  max_datagram: number;
  malformed: number;
  pps: number | null;
  frame_gap_ms: number | null;
  frame_gap_max_ms: number | null;
  stutters: number;
  bones: Record<string, unknown>;
  blends: Record<string, number>;
  trackers: Record<string, unknown>;
  addresses: Record<string, number>;
  last_packet_ms: number | null;
  packets: PacketInfo[];
}

interface LogLine {
  seq: number;
  at: number;
  level: string;
  target: string;
  message: string;
}

interface AppInfo {
  version: string;
  data_dir: string;
  scenes_dir: string;
  logs_dir: string;
  portable: boolean;
}

// Runs `tick` now and every `ms` while the page is shown.
function usePoll(tick: () => void, ms: number) {
  useEffect(() => {
    tick();
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
  }, []);
}

function PageError(props: { text: string | null }) {
  if (props.text === null) return null;
  return (
    <p class="page-error" role="alert" data-testid="page-error">
      {props.text}
    </p>
  );
}

export function MonitorPage() {
  const [error, setError] = useState<string | null>(null);
  const [port, setPort] = useState('39539');
  const [to, setTo] = useState('127.0.0.1:39539');
  const [report, setReport] = useState<MonitorReport | null>(null);
  const [signal, setSignal] = useState(false);
  const [portError, setPortError] = useState<string | null>(null);
  const [toError, setToError] = useState<string | null>(null);
  const fail = (e: unknown) => setError(errorText(e));
  const refresh = () => {
    invoke<MonitorReport | null>('monitor_stats').then(setReport, fail);
    invoke<boolean>('test_signal_running').then(setSignal, fail);
  };
  usePoll(refresh, 250);
  const run = (cmd: string, args: Record<string, unknown> = {}) => {
    setError(null);
    invoke(cmd, args).then(refresh, fail);
  };
  return (
    <section class="page live-page" data-testid="monitor-page">
      <div class="page-head">
        <h1>모니터</h1>
      </div>
      <PageError text={error} />
      <div class="stack">
        <div class="card">
          <h2>VMC 수신</h2>
          <div class="row">
            <input
              class={portError ? 'input narrow bad' : 'input narrow'}
              data-testid="monitor-port"
              aria-label="받을 포트"
              inputMode="numeric"
              value={port}
              onInput={(e) => setPort((e.target as HTMLInputElement).value)}
            />
            <button
              class="btn primary"
              data-testid="monitor-start"
              onClick={() => {
                const n = /^\s*\d+\s*$/.test(port) ? Number(port) : NaN;
                if (!(n >= 1 && n <= 65535)) {
                  setPortError('포트는 1부터 65535 사이의 정수로 적어 주세요.');
                  return;
                }
                setPortError(null);
                run('monitor_start', { port: n });
              }}
            >
              시작
            </button>
            <button class="btn" data-testid="monitor-reset" onClick={() => run('monitor_reset')}>
              초기화
            </button>
            <button class="btn" data-testid="monitor-stop" onClick={() => run('monitor_stop')}>
              멈춤
            </button>
            <span class="field-error inline" role={portError ? 'alert' : undefined}>
              {portError ?? ''}
            </span>
          </div>
          {report === null ? (
            <p class="muted" data-testid="monitor-off">
              꺼져 있어요. 받을 포트를 적고 "시작"을 누르면 그 포트로 오는 VMC를 여기에 보여 줘요.
            </p>
          ) : (
            <>
              {report.error !== null && <p class="page-error">{koText(report.error)}</p>}
              <p data-testid="monitor-summary">
                포트 {report.port} · 패킷 <span data-testid="monitor-datagrams">{report.datagrams}</span> · 바이트{' '}
                {report.bytes} · 최대 {report.max_datagram} · 깨진 패킷{' '}
                <span data-testid="monitor-malformed">{report.malformed}</span> · 초당 {num(report.pps, 0)} · 프레임 간격{' '}
                {num(report.frame_gap_ms)} ms (최대 {num(report.frame_gap_max_ms)}) · 끊김 {report.stutters}
              </p>
              <table class="grid" data-testid="monitor-addresses">
                <tbody>
                  {Object.entries(report.addresses).map(([a, n]) => (
                    <tr key={a}>
                      <td>{a}</td>
                      <td>{n}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <table class="grid" data-testid="monitor-packets">
                <tbody>
                  {report.packets.slice(-20).map((p, i) => (
                    <tr key={i}>
                      <td>{num(p.t, 3)}</td>
                      <td>{p.from}</td>
                      <td>{p.size}</td>
                      <td>{p.messages}</td>
                      <td>{p.first}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </>
          )}
        </div>
        <div class="card">
          <h2>테스트 신호</h2>
          <div class="row">
            <input
              class={toError ? 'input bad' : 'input'}
              data-testid="signal-to"
              aria-label="보낼 곳 (주소:포트)"
              value={to}
              onInput={(e) => setTo((e.target as HTMLInputElement).value)}
            />
            <button
              class="btn primary"
              data-testid="signal-start"
              onClick={() => {
                const m = /^\s*([^\s:]+):(\d+)\s*$/.exec(to);
                const n = m ? Number(m[2]) : NaN;
                if (!m || !(n >= 1 && n <= 65535)) {
                  setToError('주소:포트 형식으로 적어 주세요. 예: 127.0.0.1:39539');
                  return;
                }
                setToError(null);
                run('test_signal_start', { to: to.trim() });
              }}
            >
              보내기
            </button>
            <button class="btn" data-testid="signal-stop" onClick={() => run('test_signal_stop')}>
              멈춤
            </button>
            <span data-testid="signal-running">{signal ? '보내는 중' : '꺼짐'}</span>
            <span class="field-error inline" role={toError ? 'alert' : undefined}>
              {toError ?? ''}
            </span>
          </div>
        </div>
      </div>
    </section>
  );
}

const kLogKeep = 2000;

const levelText: Record<string, string> = {
  error: '오류',
  warn: '경고',
  warning: '경고',
  info: '정보',
  debug: '자세히',
  trace: '추적',
};

// Where a line comes from, in the pages' words; the program's own name for it stays in the tooltip.
const partWords: Record<string, string> = {
  plimo: '프로그램',
  plimo_app: '프로그램',
  plimo_base: '프로그램',
  plimo_core: '엔진',
  plimo_sources: '입력 소스',
  plimo_facecam: '얼굴 추적',
  plimo_vmc: 'VMC 출력',
  plimo_osc: 'VMC 출력',
  plimo_rig: 'Rigwise',
  plimo_rigwise: 'Rigwise',
  plimo_fbx: 'FBX',
};

function partWord(target: string): string {
  if (target === '') return '';
  if (/^(gtk|gdk|glib|gio|webkit|pango|cairo)/i.test(target)) return '창';
  return partWords[target] ?? '프로그램';
}

// The details the program appends to a line (" (source=vmc_in actor=1)"), in the pages' words;
// details without words for a user stay in the tooltip only.
const detailWords: Record<string, string> = {
  source: '소스',
  actor: '액터',
  take: '테이크',
  scene: '씬',
  name: '이름',
  id: '번호',
  port: '포트',
  path: '파일',
  error: '원인',
  command: '명령',
  seconds: '초',
  email: '이메일',
};

function logText(message: string): string {
  const m = /^(.*?) \(([A-Za-z_.]+=.*)\)$/s.exec(message);
  if (!m) return koTail(message);
  const details: string[] = [];
  for (const part of m[2].split(/ (?=[A-Za-z_.]+=)/)) {
    const at = part.indexOf('=');
    const key = part.slice(0, at);
    const value = part.slice(at + 1).replace(/^"(.*)"$/s, '$1');
    const word = detailWords[key];
    if (word === undefined) continue;
    details.push(`${word}: ${key === 'source' ? sourceWord(value) : value}`);
  }
  const head = koTail(m[1]);
  return details.length === 0 ? head : `${head} (${details.join(', ')})`;
}

export function LogsPage() {
  const [error, setError] = useState<string | null>(null);
  const [lines, setLines] = useState<LogLine[]>([]);
  const last = useRef(0);
  const busy = useRef(false);
  const follow = () => {
    if (busy.current) return;
    busy.current = true;
    invoke<LogLine[]>('logs_since', { seq: last.current }).then(
      (fresh) => {
        busy.current = false;
        if (fresh.length === 0) return;
        last.current = fresh[fresh.length - 1].seq;
        setLines((old) => old.concat(fresh).slice(-kLogKeep));
      },
      (e) => {
        busy.current = false;
        setError(errorText(e));
      },
    );
  };
  usePoll(follow, 500);
  const clear = () => {
    setError(null);
    invoke('logs_clear').then(
      () => setLines([]),
      (e) => setError(errorText(e)),
    );
  };
  return (
    <section class="page" data-testid="logs-page">
      <div class="page-head">
        <h1>로그</h1>
        <button class="btn" data-testid="logs-clear" onClick={clear}>
          지우기
        </button>
      </div>
      <PageError text={error} />
      {lines.length === 0 && (
        <p class="muted" data-testid="logs-empty">
          아직 보여 줄 로그가 없어요. 프로그램이 일하는 동안 새 줄이 여기에 나타나요.
        </p>
      )}
      <table class="grid" data-testid="logs" role="table" aria-label="로그 줄">
        <tbody>
          {lines.map((l) => {
            const part = partWord(l.target);
            const text = logText(l.message);
            const time = new Date(l.at * 1000).toLocaleTimeString('ko-KR');
            const level = levelText[l.level.toLowerCase()] ?? l.level;
            // Screen readers name a cell with a tooltip by the tooltip, and the window's toolkit
            // names a cell by nothing but its label: every cell is named by what is shown.
            return (
              <tr key={l.seq} data-seq={l.seq}>
                <td class="muted log-short" aria-label={time}>
                  {time}
                </td>
                <td class="log-short" aria-label={level}>
                  {level}
                </td>
                <td class="muted log-short log-part" title={l.target} aria-label={part}>
                  {part}
                </td>
                <td class="log-message" title={l.message} aria-label={text}>
                  {text}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

export function AboutPage() {
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [ips, setIps] = useState<string[]>([]);
  const [models, setModels] = useState<string[]>([]);
  const fail = (e: unknown) => setError(errorText(e));
  useEffect(() => {
    invoke<AppInfo>('app_info').then(setInfo, fail);
    invoke<string[]>('local_ips').then(setIps, fail);
    invoke<string[]>('list_models').then(setModels, fail);
  }, []);
  const open = (path: string) => {
    setError(null);
    invoke('open_path', { path }).catch(fail);
  };
  return (
    <section class="page" data-testid="about-page">
      <div class="page-head">
        <h1>정보</h1>
      </div>
      <PageError text={error} />
      {info !== null && (
        <div class="stack">
          <p data-testid="about-version">
            Plimo Dozedide {info.version}
            {info.portable ? ' (포터블)' : ''}
          </p>
          <table class="grid" data-testid="about-folders">
            <tbody>
              {(
                [
                  ['데이터', info.data_dir],
                  ['씬', info.scenes_dir],
                  ['로그', info.logs_dir],
                ] as const
              ).map(([label, path]) => (
                <tr key={label}>
                  <td>{label}</td>
                  <td>{path}</td>
                  <td class="actions">
                    <button class="btn" data-testid={`open-${label}`} onClick={() => open(path)}>
                      열기
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="card">
            <h2>이 컴퓨터의 주소</h2>
            <p data-testid="about-ips">
              {ips.length === 0 ? '이 컴퓨터의 네트워크 주소를 찾지 못했어요. 네트워크 연결을 확인해 주세요.' : ips.join(', ')}
            </p>
          </div>
          <div class="card">
            <h2>손가락 모델</h2>
            {models.length === 0 ? (
              <p class="muted" data-testid="about-models-empty">
                저장된 손가락 모델이 없어요. Rigwise 페이지에서 캐릭터를 불러온 액터의 "손가락 모델 저장"으로 만들 수 있어요.
              </p>
            ) : (
              <ul data-testid="about-models">
                {models.map((m) => (
                  <li key={m}>{m}</li>
                ))}
              </ul>
            )}
          </div>
        </div>
      )}
    </section>
  );
}
