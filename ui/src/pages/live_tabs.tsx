// The live pages grouped under the navigation's Overview (status, viewer) and Recording
// (new take, takes, playback) items, each group with its own tabs.
import { useState } from 'preact/hooks';
import { useLeave } from '../form';
import { OverviewPage } from './overview';
import { PlaybackPage } from './playback';
import { RecordingPage } from './recording';
import { TakesPage } from './takes';
import { ViewerPage } from './viewer';

// Another tab with edits not saved on this one asks first, as another page does.
function Tabs<T extends string>(props: { tabs: [T, string][]; current: T; onPick: (t: T) => void }) {
  const { leave, asking } = useLeave();
  return (
    <>
      <div class="tabs" role="tablist">
      {props.tabs.map(([id, label]) => (
        <button
          key={id}
          role="tab"
          aria-selected={id === props.current}
          class={id === props.current ? 'tab active' : 'tab'}
          data-testid={`tab-${id}`}
          onClick={() => {
            if (id !== props.current) leave(() => props.onPick(id));
          }}
        >
          {label}
        </button>
      ))}
      </div>
      {asking}
    </>
  );
}

export function OverviewGroup() {
  const [tab, setTab] = useState<'status' | 'viewer'>('status');
  return (
    <>
      <Tabs
        tabs={[
          ['status', '상태'],
          ['viewer', '뷰어'],
        ]}
        current={tab}
        onPick={setTab}
      />
      {tab === 'viewer' ? <ViewerPage /> : <OverviewPage />}
    </>
  );
}

export function RecordingGroup() {
  const [tab, setTab] = useState<'record' | 'takes' | 'playback'>('record');
  return (
    <>
      <Tabs
        tabs={[
          ['record', '새 녹화'],
          ['takes', '테이크'],
          ['playback', '재생'],
        ]}
        current={tab}
        onPick={setTab}
      />
      {tab === 'takes' ? (
        <TakesPage onPlay={() => setTab('playback')} />
      ) : tab === 'playback' ? (
        <PlaybackPage />
      ) : (
        <RecordingPage />
      )}
    </>
  );
}
