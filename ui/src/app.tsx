import { Fragment, type ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { hasBridge, inWindow, invoke, Link, listen, onLinkLost, probeLink, rawText, windowControls } from './bridge';
import { Confirm, hasUnsaved, useLeave, watchUnsaved } from './form';
import { koText } from './korean';
import { AccountPage } from './pages/account';
import { ActorsPage } from './pages/actors';
import { DevicesPage, PropsPage } from './pages/devices';
import { FacePage } from './pages/face';
import { ms, RecordingStatus, useTelemetry } from './pages/live';
import { OverviewGroup, RecordingGroup } from './pages/live_tabs';
import './pages/pages.css';
import { RigwisePage } from './pages/rigwise';
import { ScenesPage } from './pages/scenes';
import { SettingsPage } from './pages/settings';
import { AboutPage, LogsPage, MonitorPage } from './pages/tools';

export interface PageProps {
  onGo: (page: string) => void;
}

interface Page {
  id: string;
  label: string;
  group: string;
  view: ComponentType<PageProps>;
}

// The navigation and the page shown both come from this table, in the order a session is set up:
// the scene, then what feeds it (devices, faces), who performs (actors, Rigwise, props), then
// capture, the tools and the program's own pages.
const pages: Page[] = [
  { id: 'overview', label: '개요', group: '', view: OverviewGroup },
  { id: 'scenes', label: '씬', group: '준비', view: ScenesPage },
  { id: 'devices', label: '장치', group: '준비', view: DevicesPage },
  { id: 'face', label: '얼굴', group: '준비', view: FacePage },
  { id: 'actors', label: '액터', group: '준비', view: ActorsPage },
  { id: 'rigwise', label: 'Rigwise', group: '준비', view: RigwisePage },
  { id: 'props', label: '소품', group: '준비', view: PropsPage },
  { id: 'recording', label: '녹화', group: '촬영', view: RecordingGroup },
  { id: 'monitor', label: '모니터', group: '도구', view: MonitorPage },
  { id: 'logs', label: '로그', group: '도구', view: LogsPage },
  { id: 'settings', label: '설정', group: '프로그램', view: SettingsPage },
  { id: 'account', label: '계정', group: '프로그램', view: AccountPage },
  { id: 'about', label: '정보', group: '프로그램', view: AboutPage },
];

interface AppInfo {
  version: string;
}

// The running take, on every page: its name and how long it has been recording.
function RecordingBadge(props: { r: RecordingStatus | null; onGo: () => void }) {
  const r = props.r;
  if (!r?.active) return null;
  return (
    <button class="rec-badge" data-testid="recording-badge" title="녹화 페이지로" onClick={props.onGo}>
      <span class="rec-dot" aria-hidden="true" />
      녹화 중 {ms((r.elapsed_s ?? 0) * 1000).replace(/\.\d+$/, '')}
      {r.take ? ` · ${r.take}` : ''}
    </button>
  );
}

function TitleBar(props: { onError: (e: unknown) => void; onGo: (page: string) => void; recording: RecordingStatus | null }) {
  const [maximized, setMaximized] = useState(false);
  const [asking, setAsking] = useState<'recording' | 'unsaved' | null>(null);
  const run = (p: Promise<unknown>) => p.catch((e) => props.onError(e));
  const refresh = () => windowControls.isMaximized().then(setMaximized, () => undefined);
  // In a browser the page cannot move, resize or close its window: no controls that do nothing.
  const controls = inWindow();
  const recordingNow = useRef(false);
  recordingNow.current = props.recording?.active ?? false;
  // Closing while a take runs or with edits not saved asks first; otherwise the window closes.
  const close = (recording: boolean) => {
    if (recording || recordingNow.current) setAsking('recording');
    else if (hasUnsaved()) setAsking('unsaved');
    else run(windowControls.close());
  };
  // The window manager's close (Alt+F4, a task bar) while a take runs or with edits not saved: the
  // program keeps the window and asks here, as the close button does. The program knows of the
  // edits from the page.
  useEffect(() => {
    if (!controls) return;
    let stop: (() => void) | undefined;
    let gone = false;
    listen('close-requested', (p) => close((p as { recording?: boolean } | null)?.recording === true)).then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      (e) => props.onError(e),
    );
    const unwatch = watchUnsaved((on) => run(invoke('page_unsaved', { on })));
    return () => {
      gone = true;
      stop?.();
      unwatch();
    };
  }, []);
  return (
    <header class="titlebar">
      <div
        class="drag"
        data-testid="drag-region"
        onMouseDown={(e) => {
          if (controls && e.button === 0 && e.detail === 1) run(windowControls.startDragging());
        }}
        onDblClick={() => controls && run(windowControls.toggleMaximize().then(refresh))}
      >
        <span class="logo" aria-hidden="true" />
        <span class="title">Plimo Dozedide</span>
      </div>
      <RecordingBadge r={props.recording} onGo={() => props.onGo('recording')} />
      {controls && (
        <div class="controls" role="group" aria-label="창">
          <button class="control" title="최소화" aria-label="최소화" onClick={() => run(windowControls.minimize())}>
            <span class="glyph min" />
          </button>
          <button
            class="control"
            title={maximized ? '이전 크기로' : '최대화'}
            aria-label={maximized ? '이전 크기로' : '최대화'}
            onClick={() => run(windowControls.toggleMaximize().then(refresh))}
          >
            <span class={maximized ? 'glyph restore' : 'glyph max'} />
          </button>
          <button
            class="control close"
            title="닫기"
            aria-label="닫기"
            onClick={() => close(false)}
          >
            <span class="glyph x" />
          </button>
        </div>
      )}
      {asking === 'recording' && (
        <Confirm
          title="녹화 중에 닫기"
          yes="녹화 멈추고 닫기"
          onNo={() => setAsking(null)}
          onYes={() => {
            setAsking(null);
            run(windowControls.close());
          }}
        >
          <p>지금 녹화 중이에요. 닫으면 녹화를 멈추고 지금까지의 테이크를 저장한 뒤 프로그램이 끝나요.</p>
          {hasUnsaved() && <p>저장하지 않은 변경도 사라져요.</p>}
        </Confirm>
      )}
      {asking === 'unsaved' && (
        <Confirm
          title="저장하지 않은 변경"
          no="계속 편집"
          yes="버리고 닫기"
          onNo={() => setAsking(null)}
          onYes={() => {
            setAsking(null);
            run(windowControls.close());
          }}
        >
          <p>저장하지 않은 변경이 있어요. 닫으면 적은 값이 사라지고 프로그램이 끝나요.</p>
        </Confirm>
      )}
    </header>
  );
}

function ErrorBanner(props: { error: unknown; onClose: () => void }) {
  if (props.error === null) return null;
  return (
    <div class="banner" role="alert" title={rawText(props.error)}>
      <span class="banner-text">{koText(props.error)}</span>
      <button class="banner-close" title="닫기" onClick={props.onClose}>
        닫기
      </button>
    </div>
  );
}

// Without a way to the program the page shows nothing of the program: only what is wrong and
// what to do.
function NotConnected(props: { why: 'none' | 'refused' | 'down'; onRetry?: () => void }) {
  return (
    <div class="frame">
      <div class="not-connected" role="alert" data-testid="not-connected" data-why={props.why}>
        <h1>프로그램과 연결되지 않았어요</h1>
        {props.why === 'refused' && (
          <>
            <p>
              토큰이 맞지 않아요. 이 주소는 프로그램이 지금 쓰는 주소가 아니에요. 프로그램을 다시 시작했다면 주소의 토큰도
              바뀌어요.
            </p>
            <p>프로그램을 시작한 터미널에 새로 나온 주소(토큰이 붙은 주소)를 복사해서 열어 주세요.</p>
          </>
        )}
        {props.why === 'down' && (
          <p>
            이 주소에서 프로그램이 답하지 않아요. 프로그램이 실행 중인지 확인하고, 다시 시작했다면 터미널에 새로 나온 주소로 열어
            주세요. 프로그램이 다시 답하면 이 화면은 저절로 돌아가요.
          </p>
        )}
        {props.why === 'none' && (
          <p>이 화면은 Plimo Dozedide 창 안에서, 또는 프로그램이 알려 준 주소(토큰이 붙은 주소)로 열어야 해요.</p>
        )}
        {props.onRetry && (
          <button class="btn" data-testid="retry-link" onClick={props.onRetry}>
            다시 연결해 보기
          </button>
        )}
      </div>
    </div>
  );
}

function Main() {
  const [page, setPage] = useState('overview');
  const [error, setError] = useState<unknown>(null);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const t = useTelemetry(setError);
  // Another page, from the navigation, a page's own link or the recording badge: edits not saved
  // on this one are given up only when the user says so.
  const { leave, asking } = useLeave();
  const go = (id: string) => {
    if (id !== page) leave(() => setPage(id));
  };

  // Reloading or closing the browser's tab with edits not saved: the browser asks first.
  useEffect(() => {
    const ask = (e: BeforeUnloadEvent) => {
      if (!hasUnsaved()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, []);

  useEffect(() => {
    // The scene open last opens again with the program's own start, never with a page load.
    invoke<AppInfo>('app_info').then(setInfo, setError);
    let stop: (() => void) | undefined;
    listen('error', (payload) => setError(String(payload))).then((s) => (stop = s), setError);
    return () => stop?.();
  }, []);

  const current = pages.find((p) => p.id === page) ?? pages[0];
  const View = current.view;
  let group = '';
  return (
    <div class="frame">
      <TitleBar onError={setError} onGo={go} recording={t?.recording ?? null} />
      <ErrorBanner error={error} onClose={() => setError(null)} />
      <div class="body">
        <nav class="nav" aria-label="페이지">
          {pages.map((p) => {
            const head = p.group !== group && p.group !== '' ? p.group : null;
            group = p.group;
            return (
              <Fragment key={p.id}>
                {head && (
                  <div class="nav-group" key={`g-${head}`} aria-hidden="true">
                    {head}
                  </div>
                )}
                <button
                  class={p.id === page ? 'nav-item active' : 'nav-item'}
                  aria-current={p.id === page ? 'page' : undefined}
                  onClick={() => go(p.id)}
                >
                  {p.label}
                </button>
              </Fragment>
            );
          })}
          <div class="nav-foot">{info ? `Plimo Dozedide ${info.version}` : ''}</div>
        </nav>
        <main class="content">
          <View key={current.id} onGo={go} />
        </main>
      </div>
      {asking}
    </div>
  );
}

export function App() {
  const [link, setLink] = useState<Link | null>(null);
  // Once the program has answered, the pages stay mounted (hidden) while it does not: a moment
  // without an answer must not take the user's page and unsaved edits with it.
  const [answered, setAnswered] = useState(false);
  const check = () => {
    setLink(null);
    void probeLink().then(setLink);
  };
  useEffect(() => {
    if (!hasBridge()) return;
    check();
    return onLinkLost(setLink);
  }, []);
  useEffect(() => {
    if (link === 'ok') setAnswered(true);
  }, [link]);
  // A program that stopped answering is asked again every few seconds: the page comes back by
  // itself when it answers (or says so when the program that answers now refuses the page).
  useEffect(() => {
    if (link !== 'down') return;
    let asking = false;
    const again = setInterval(() => {
      if (asking) return;
      asking = true;
      void probeLink().then((l) => {
        asking = false;
        if (l !== 'down') setLink(l);
      });
    }, 2000);
    return () => clearInterval(again);
  }, [link]);
  if (!hasBridge()) return <NotConnected why="none" />;
  const waiting = link === null ? <div class="frame" data-testid="connecting" /> : null;
  const lost = link !== null && link !== 'ok' ? <NotConnected why={link} onRetry={check} /> : null;
  if (!answered && link !== 'ok') return waiting ?? lost;
  return (
    <Fragment>
      {waiting ?? lost}
      <div style={{ display: link === 'ok' ? 'contents' : 'none' }}>
        <Main />
      </div>
    </Fragment>
  );
}
