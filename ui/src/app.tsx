import { useEffect, useState } from 'preact/hooks';
import { errorText, hasBridge, invoke, listen, windowControls } from './bridge';
import { AccountPage } from './pages/account';
import { ActorsPage } from './pages/actors';
import { OverviewGroup, RecordingGroup } from './pages/live_tabs';
import './pages/pages.css';
import { ScenesPage } from './pages/scenes';
import { SettingsPage } from './pages/settings';
import { DevicesPage, PropsPage } from './pages/devices';
import { FacePage } from './pages/face';
import { RigwisePage } from './pages/rigwise';
import { AboutPage, LogsPage, MonitorPage } from './pages/tools';

interface Page {
  id: string;
  label: string;
}

const pages: Page[] = [
  { id: 'overview', label: '개요' },
  { id: 'scenes', label: '씬' },
  { id: 'devices', label: '장치' },
  { id: 'actors', label: '배우' },
  { id: 'props', label: '소품' },
  { id: 'recording', label: '녹화' },
  { id: 'monitor', label: '모니터' },
  { id: 'logs', label: '로그' },
  { id: 'account', label: '계정' },
  { id: 'settings', label: '설정' },
  // Appended after the others so the places of the items above stay where the window tests click them.
  { id: 'face', label: '얼굴' },
  { id: 'rigwise', label: 'Rigwise' },
  { id: 'about', label: '정보' },
];

interface AppInfo {
  version: string;
}

function TitleBar(props: { onError: (text: string) => void }) {
  const [maximized, setMaximized] = useState(false);
  const run = (p: Promise<unknown>) => p.catch((e) => props.onError(errorText(e)));
  const refresh = () => windowControls.isMaximized().then(setMaximized, () => undefined);
  return (
    <header class="titlebar">
      <div
        class="drag"
        data-testid="drag-region"
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1) run(windowControls.startDragging());
        }}
        onDblClick={() => run(windowControls.toggleMaximize().then(refresh))}
      >
        <span class="logo" aria-hidden="true" />
        <span class="title">Plimo Dozedide</span>
      </div>
      <div class="controls">
        <button class="control" title="최소화" onClick={() => run(windowControls.minimize())}>
          <span class="glyph min" />
        </button>
        <button
          class="control"
          title={maximized ? '이전 크기로' : '최대화'}
          onClick={() => run(windowControls.toggleMaximize().then(refresh))}
        >
          <span class={maximized ? 'glyph restore' : 'glyph max'} />
        </button>
        <button class="control close" title="닫기" onClick={() => run(windowControls.close())}>
          <span class="glyph x" />
        </button>
      </div>
    </header>
  );
}

function ErrorBanner(props: { text: string | null; onClose: () => void }) {
  if (props.text === null) return null;
  return (
    <div class="banner" role="alert">
      <span class="banner-text">{props.text}</span>
      <button class="banner-close" title="닫기" onClick={props.onClose}>
        닫기
      </button>
    </div>
  );
}

export function App() {
  const [page, setPage] = useState('overview');
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<AppInfo | null>(null);

  useEffect(() => {
    if (!hasBridge()) {
      setError('프로그램과 연결되지 않았어요');
      return;
    }
    invoke<AppInfo>('app_info').then(setInfo, (e) => setError(errorText(e)));
    // The scene that was open last opens again at start, unless one is open already.
    invoke<string | null>('scene_last').then(
      (last) => {
        if (last === null) return;
        invoke('workspace_get').catch(() => invoke('scene_open', { name: last }).catch((e) => setError(errorText(e))));
      },
      (e) => setError(errorText(e)),
    );
    let stop: (() => void) | undefined;
    listen('error', (payload) => setError(String(payload))).then(
      (s) => (stop = s),
      (e) => setError(errorText(e)),
    );
    return () => stop?.();
  }, []);

  const current = pages.find((p) => p.id === page) ?? pages[0];
  return (
    <div class="frame">
      <TitleBar onError={setError} />
      <ErrorBanner text={error} onClose={() => setError(null)} />
      <div class="body">
        <nav class="nav">
          {pages.map((p) => (
            <button key={p.id} class={p.id === page ? 'nav-item active' : 'nav-item'} onClick={() => setPage(p.id)}>
              {p.label}
            </button>
          ))}
          <div class="nav-foot">{info ? `Plimo Dozedide ${info.version}` : ''}</div>
        </nav>
        <main class="content">
          {current.id === 'overview' ? (
            <OverviewGroup />
          ) : current.id === 'recording' ? (
            <RecordingGroup />
          ) : current.id === 'scenes' ? (
            <ScenesPage />
          ) : current.id === 'actors' ? (
            <ActorsPage />
          ) : current.id === 'account' ? (
            <AccountPage />
          ) : current.id === 'settings' ? (
            <SettingsPage />
          ) : current.id === 'devices' ? (
            <DevicesPage />
          ) : current.id === 'props' ? (
            <PropsPage />
          ) : current.id === 'monitor' ? (
            <MonitorPage />
          ) : current.id === 'logs' ? (
            <LogsPage />
          ) : current.id === 'face' ? (
            <FacePage />
          ) : current.id === 'rigwise' ? (
            <RigwisePage />
          ) : current.id === 'about' ? (
            <AboutPage />
          ) : (
            <>
              <h1>{current.label}</h1>
              <p class="empty">아직 열린 씬이 없어요.</p>
            </>
          )}
        </main>
      </div>
    </div>
  );
}
