// The input sources and the props as forms of typed fields (switches, ports, addresses, paths
// with the native pickers, choices as lists), each source with its state and rate beside its
// name, what it found and its reconnect. A save sends only the fields the user changed, with
// what the page read of them (`settings_update`), so a change made meanwhile through the API or
// the command line is kept, or refused by name when it touched the same field.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Choice, Field, FieldSpec, MovedNote, nextNumber, Obj, PageError, patchOf, Pill, useDraft, withLabels } from '../form';
import { koText } from '../korean';
import { Settings, sourceState, useNoScene, useSettings } from './common';
import { num, Telemetry, useTelemetry } from './live';

const yes = (key: string, label: string): FieldSpec => ({ key, label, kind: 'bool' });

const videoFiles = { name: '동영상', extensions: ['mp4', 'mkv', 'mov', 'avi', 'webm', 'nut'] };

function sourceSpecs(key: string, models: string[]): FieldSpec[] {
  switch (key) {
    case 'chingmu':
      return [
        yes('enabled', '켜기'),
        {
          key: 'server',
          label: '서버 종류',
          kind: 'choice',
          choices: [
            { value: 'cm_avatar', label: 'CMAvatar' },
            { value: 'cm_tracker', label: 'CMTracker' },
          ],
        },
        { key: 'server_ip', label: '서버 주소', kind: 'host' },
        { key: 'port', label: '포트', kind: 'port' },
        { key: 'skeleton_port', label: '스켈레톤 포트', kind: 'port' },
        { key: 'fps', label: '받는 속도(fps)', kind: 'float', min: 1, max: 1000 },
        {
          key: 'dll_path',
          label: 'SDK 파일',
          kind: 'file',
          pick: { name: 'ChingMu SDK', extensions: ['so'] },
          placeholder: '비우면 기본 위치',
        },
        { key: 'local_scale', label: '크기 배율', kind: 'optFloat', min: 0.0001, placeholder: '비우면 자동' },
        { key: 'discover_max_human', label: '찾을 사람 수', kind: 'int', min: 1, max: 1000 },
        yes('fingers', '손가락 받기'),
        yes('isolated', '별도 프로세스로 실행'),
        yes('dll_log', 'SDK 로그 남기기'),
        ...goldilocksSpecs,
      ];
    case 'optitrack':
      return [
        yes('enabled', '켜기'),
        { key: 'server_ip', label: '서버 주소', kind: 'host' },
        { key: 'local_ip', label: '이 컴퓨터 주소', kind: 'optHost', empty: '', placeholder: '비우면 자동' },
        { key: 'command_port', label: '명령 포트', kind: 'port' },
        { key: 'data_port', label: '데이터 포트', kind: 'port' },
        yes('multicast', '멀티캐스트'),
        { key: 'multicast_group', label: '멀티캐스트 주소', kind: 'host' },
        yes('fingers', '손가락 받기'),
      ];
    case 'vicon':
      return [
        yes('enabled', '켜기'),
        { key: 'server_ip', label: '서버 주소', kind: 'host' },
        { key: 'port', label: '포트', kind: 'port' },
        { key: 'dll_dir', label: 'SDK 폴더', kind: 'folder', placeholder: '비우면 기본 위치' },
        {
          key: 'stream_mode',
          label: '받는 방식',
          kind: 'choice',
          choices: [
            { value: 'client_pull', label: '요청할 때마다' },
            { value: 'client_pull_pre_fetch', label: '요청하고 미리 받기' },
            { value: 'server_push', label: '서버가 보내 줌' },
          ],
        },
        { key: 'subject_filter', label: '대상 이름 거르기', kind: 'text', placeholder: '비우면 모두' },
        yes('fingers', '손가락 받기'),
      ];
    case 'vmc_in':
      return [
        yes('enabled', '켜기'),
        {
          key: 'listeners',
          label: '받는 포트',
          kind: 'list',
          unique: ['id', 'port'],
          columns: [
            { key: 'id', label: '번호', kind: 'int' },
            { key: 'name', label: '이름', kind: 'name' },
            { key: 'port', label: '포트', kind: 'port' },
          ],
          newRow: (rows) => ({
            id: nextNumber(rows, 'id', 1),
            name: `VMC 입력 ${nextNumber(rows, 'id', 1)}`,
            port: nextNumber(rows, 'port', 39540),
          }),
        },
      ];
    case 'face':
      return [
        yes('enabled', '켜기'),
        {
          key: 'source',
          label: '얼굴을 받는 곳',
          kind: 'choice',
          choices: [
            { value: 'camera', label: '웹캠 (이 컴퓨터에서 추적)' },
            { value: 'phone', label: '휴대폰 앱' },
          ],
        },
        { key: 'camera.camera', label: '카메라', kind: 'text', placeholder: '비우면 첫 카메라' },
        { key: 'camera.file', label: '동영상 파일', kind: 'file', pick: videoFiles, placeholder: '카메라 대신 쓸 파일' },
        { key: 'camera.height', label: '카메라 세로 크기', kind: 'int', min: 120, max: 4320 },
        { key: 'camera.preview', label: '미리보기 방식', kind: 'int', min: 0, max: 255, hint: '0: 기본' },
        yes('camera.refine', '개인 보정 모델 쓰기'),
        {
          key: 'camera.gains',
          label: '표정별 배율',
          kind: 'list',
          columns: [
            { key: 'name', label: '표정 이름 (ARKit)', kind: 'name', suggest: arkitNames },
            { key: 'gain', label: '배율', kind: 'float', min: 0 },
          ],
          rowsIn: (v) =>
            v !== null && typeof v === 'object' && !Array.isArray(v)
              ? Object.entries(v).map(([name, gain]) => ({ name, gain }))
              : [],
          listOut: (rows) => Object.fromEntries(rows.map((r) => [String((r as Obj).name), (r as Obj).gain])),
          newRow: () => ({ name: '', gain: 1 }),
        },
        { key: 'listen_port', label: '휴대폰 앱 받는 포트', kind: 'port' },
        {
          key: 'devices',
          label: '휴대폰',
          kind: 'list',
          columns: [
            { key: 'id', label: '번호', kind: 'int' },
            { key: 'alias', label: '이름', kind: 'name' },
            { key: 'ip', label: '주소', kind: 'optHost', empty: '', placeholder: '비우면 아무 곳' },
            {
              key: 'app',
              label: '앱',
              kind: 'choice',
              choices: [
                { value: 'facemotion3d', label: 'Facemotion3d' },
                { value: 'ifacialmocap', label: 'iFacialMocap' },
                { value: 'passive', label: '받기만' },
              ],
            },
            { key: 'control_port', label: '제어 포트', kind: 'port' },
            { key: 'enabled', label: '켜기', kind: 'bool' },
          ],
          newRow: (rows) => ({
            id: nextNumber(rows, 'id', 1),
            alias: 'iPhone',
            ip: '',
            app: 'facemotion3d',
            control_port: 49993,
            enabled: true,
          }),
        },
        ...faceProcessingSpecs,
      ];
    case 'fingers':
      return [
        yes('enabled', '켜기'),
        { key: 'listen_port', label: '받는 포트', kind: 'port' },
        {
          key: 'default_model',
          label: '기본 손가락 모델',
          kind: 'text',
          suggest: models.map((m): Choice => ({ value: m, label: m })),
        },
      ];
    case 'output':
      return [
        { key: 'target_host', label: '기본 보낼 주소', kind: 'host', hint: '주소를 비운 액터 출력이 보내는 곳' },
        { key: 'max_datagram', label: '패킷 최대 크기(바이트)', kind: 'int', min: 1, max: 65507 },
        yes('send_status', '상태 메시지 보내기 (/VMC/Ext/OK, /T)'),
        yes('send_root', '루트 위치 보내기'),
        yes('mirror', '좌우 반전'),
        { key: 'max_body_rate', label: '몸 최대 전송 속도(초당)', kind: 'float', min: 0, hint: '0: 제한 없음' },
        { key: 'max_face_rate', label: '얼굴 최대 전송 속도(초당)', kind: 'float', min: 0, hint: '0: 제한 없음' },
        yes('hold_last_pose', '입력이 끊기면 마지막 자세 계속 보내기'),
      ];
    case 'vrchat':
      return [
        yes('enabled', '켜기'),
        { key: 'host', label: 'VRChat 주소', kind: 'host' },
        { key: 'port', label: 'VRChat OSC 포트', kind: 'port' },
        { key: 'actor', label: '트래커를 움직일 액터 번호', kind: 'int', empty: null, placeholder: '비우면 보내지 않음' },
      ];
    default:
      return [];
  }
}

// The face values the webcam tracker gives, by their ARKit names.
const arkitNames: Choice[] = [
  'eyeBlinkLeft', 'eyeLookDownLeft', 'eyeLookInLeft', 'eyeLookOutLeft', 'eyeLookUpLeft', 'eyeSquintLeft',
  'eyeWideLeft', 'eyeBlinkRight', 'eyeLookDownRight', 'eyeLookInRight', 'eyeLookOutRight', 'eyeLookUpRight',
  'eyeSquintRight', 'eyeWideRight', 'jawForward', 'jawLeft', 'jawRight', 'jawOpen', 'mouthClose', 'mouthFunnel',
  'mouthPucker', 'mouthLeft', 'mouthRight', 'mouthSmileLeft', 'mouthSmileRight', 'mouthFrownLeft',
  'mouthFrownRight', 'mouthDimpleLeft', 'mouthDimpleRight', 'mouthStretchLeft', 'mouthStretchRight',
  'mouthRollLower', 'mouthRollUpper', 'mouthShrugLower', 'mouthShrugUpper', 'mouthPressLeft', 'mouthPressRight',
  'mouthLowerDownLeft', 'mouthLowerDownRight', 'mouthUpperUpLeft', 'mouthUpperUpRight', 'browDownLeft',
  'browDownRight', 'browInnerUp', 'browOuterUpLeft', 'browOuterUpRight', 'cheekPuff', 'cheekSquintLeft',
  'cheekSquintRight', 'noseSneerLeft', 'noseSneerRight', 'tongueOut',
].map((n) => ({ value: n, label: n }));

// The ChingMu source's arm blending (distances in centimetres, weights 0 to 1).
const goldilocksSpecs: FieldSpec[] = [
  yes('goldilocks.enabled', '팔 섞기 (Goldilocks)'),
  {
    key: 'goldilocks.mode',
    label: '팔 섞기 방식',
    kind: 'choice',
    choices: [
      { value: 'auto', label: '자동 (거리로)' },
      { value: 'manual', label: '직접 (정한 비율)' },
    ],
  },
  yes('goldilocks.auto_left_arm', '왼팔 자동'),
  yes('goldilocks.auto_right_arm', '오른팔 자동'),
  { key: 'goldilocks.near_cm', label: '가까운 거리(cm)', kind: 'float', min: 0 },
  { key: 'goldilocks.far_cm', label: '먼 거리(cm)', kind: 'float', min: 0 },
  { key: 'goldilocks.hysteresis_cm', label: '흔들림 여유(cm)', kind: 'float', min: 0 },
  { key: 'goldilocks.smooth_speed', label: '바뀌는 속도', kind: 'float', min: 0 },
  { key: 'goldilocks.manual_left', label: '왼팔 비율(직접)', kind: 'float', min: 0, max: 1 },
  { key: 'goldilocks.manual_right', label: '오른팔 비율(직접)', kind: 'float', min: 0, max: 1 },
  yes('goldilocks.cross_human', '다른 사람과도 섞기'),
  yes('goldilocks.snap_enabled', '붙이기 켜기'),
  { key: 'goldilocks.snap_enter_cm', label: '붙기 시작 거리(cm)', kind: 'float', min: 0 },
  { key: 'goldilocks.snap_exit_cm', label: '떨어지는 거리(cm)', kind: 'float', min: 0 },
  { key: 'goldilocks.snap_strength', label: '붙이는 세기', kind: 'float', min: 0, max: 1 },
];

// How the 52 face values are cleaned before they are sent (phone apps).
const faceProcessingSpecs: FieldSpec[] = [
  yes('processing.clamp01', '값을 0–1로 자르기'),
  yes('processing.smoothing', '부드럽게'),
  { key: 'processing.smoothing_factor', label: '부드럽게 하는 정도', kind: 'float', min: 0, max: 1 },
  yes('processing.spike_clamp', '튀는 값 막기'),
  { key: 'processing.max_delta_per_frame', label: '프레임당 최대 변화', kind: 'float', min: 0, max: 1 },
  { key: 'processing.deadzone', label: '무시할 작은 값', kind: 'float', min: 0, max: 1 },
  { key: 'processing.mouth_deadzone', label: '입: 무시할 작은 값', kind: 'float', min: 0, max: 1 },
  { key: 'processing.brow_deadzone', label: '눈썹: 무시할 작은 값', kind: 'float', min: 0, max: 1 },
  { key: 'processing.eye_deadzone', label: '눈: 무시할 작은 값', kind: 'float', min: 0, max: 1 },
  yes('processing.send_all', '52개 값 모두 보내기'),
];

const propSpecs: FieldSpec[] = [
  yes('enabled', '소품 보내기'),
  {
    key: 'outputs',
    label: '출력',
    kind: 'list',
    columns: [
      { key: 'host', label: '주소', kind: 'optHost', placeholder: '기본 대상 주소' },
      { key: 'port', label: '포트', kind: 'port' },
    ],
    rowOut: (row) => (row.host === null ? { port: row.port } : row),
    newRow: (rows) => ({ host: null, port: nextNumber(rows, 'port', 39550) }),
  },
  {
    key: 'props',
    label: '소품',
    kind: 'list',
    columns: [
      { key: 'id', label: '번호', kind: 'int' },
      { key: 'name', label: '이름', kind: 'name' },
      {
        key: 'source.backend',
        label: '추적 소스',
        kind: 'choice',
        choices: [
          { value: null, label: '없음' },
          { value: 'chingmu', label: 'ChingMu' },
          { value: 'optitrack', label: 'OptiTrack' },
          { value: 'vicon', label: 'Vicon' },
          { value: 'vmc_in', label: 'VMC 입력' },
        ],
      },
      { key: 'source.id', label: '소스 번호', kind: 'int', empty: 0 },
      { key: 'enabled', label: '켜기', kind: 'bool' },
    ],
    rowOut: (row) => {
      const source = row.source as Obj | null;
      return { ...row, source: source === null || source.backend === null ? null : source };
    },
    newRow: (rows) => ({ id: nextNumber(rows, 'id', 1), name: `소품 ${nextNumber(rows, 'id', 1)}`, source: null, enabled: true }),
  },
];

// The sections of the settings that are not an input: how the program sends.
const outputs: { key: string; label: string }[] = [
  { key: 'output', label: 'VMC 출력' },
  { key: 'vrchat', label: 'VRChat OSC 트래커' },
];

const sources: { key: string; label: string }[] = [
  { key: 'chingmu', label: 'ChingMu' },
  { key: 'optitrack', label: 'OptiTrack' },
  { key: 'vicon', label: 'Vicon' },
  { key: 'vmc_in', label: 'VMC 입력' },
  { key: 'face', label: '얼굴' },
  { key: 'fingers', label: '장갑' },
];

// One section of the settings as a form; a save sends only what changed in it.
export function SettingsCard(props: {
  section: string;
  title: string;
  specs: FieldSpec[];
  settings: Settings;
  onSaved: (settings: Settings) => void;
  head?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const read = props.settings[props.section];
  const draft = useDraft(read);
  // A source that is off shows its switch only, until asked for the rest.
  const onSpec = props.specs.find((s) => s.key === 'enabled');
  const on = onSpec ? draft.raw(onSpec) === true : true;
  const [open, setOpen] = useState(false);
  // A card the user is editing stays open whatever the switch does meanwhile.
  const shown = on || open || !onSpec || draft.dirty ? props.specs : [onSpec];
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = () => {
    const got = draft.collect(props.specs);
    if ('error' in got) {
      setError(got.error);
      return;
    }
    const { patch, base } = patchOf(got.values, got.base, props.section);
    if (Object.keys(patch).length === 0) {
      draft.reset();
      setError(null);
      return;
    }
    setBusy(true);
    setNote(null);
    invoke<Settings>('settings_update', { patch, base })
      .then(
        (now) => {
          draft.reset();
          setError(null);
          setNote('저장했어요.');
          props.onSaved(now);
        },
        (e) => setError(withLabels(koText(e), props.specs, props.section)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <div class="card" data-testid={`source-${props.section}`} data-section={props.section}>
      <div class="card-head">
        <h2>{props.title}</h2>
        {props.head}
      </div>
      {props.children}
      <div class="form-grid">
        {shown.map((s) => (
          <Field key={s.key} spec={s} draft={draft} onError={setError} />
        ))}
      </div>
      <MovedNote draft={draft} specs={props.specs} />
      {!on && onSpec && !draft.dirty && (
        <button class="btn link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? '설정 접기' : '꺼진 채로 설정 보기'}
        </button>
      )}
      {(shown.length > 1 || draft.dirty || error !== null) && (
      <div class="card-foot">
        <button
          class="btn primary"
          data-testid={`save-${props.section}`}
          aria-label={`${props.title} 저장`}
          disabled={busy || !draft.dirty}
          onClick={save}
        >
          저장
        </button>
        <button
          class="btn"
          disabled={busy || !draft.dirty}
          onClick={() => {
            draft.reset();
            setError(null);
          }}
        >
          되돌리기
        </button>
        <span class={error ? 'card-message bad' : 'card-message'} role={error ? 'alert' : undefined}>
          {error ?? (draft.dirty ? '저장하지 않은 변경이 있어요.' : (note ?? ''))}
        </span>
      </div>
      )}
    </div>
  );
}

function Found(props: { t: Telemetry | null; source: string }) {
  const items = (props.t?.discovered ?? [])
    .filter((d) => d.backend === props.source || (d.backend === null && d.kind === props.source))
    .flatMap((d) => d.items.map((i) => ({ ...i, kind: d.kind })));
  const gloves = props.source === 'fingers' ? (props.t?.gloves ?? []) : [];
  if (items.length === 0 && gloves.length === 0) return null;
  return (
    <div class="found">
      {items.length > 0 && (
        <table class="grid" data-testid={`found-${props.source}`}>
          <thead>
            <tr>
              <th>찾은 것</th>
              <th>번호</th>
              <th>이름</th>
              <th>설명</th>
            </tr>
          </thead>
          <tbody>
            {items.map((i) => (
              <tr key={`${i.kind}-${i.id}`}>
                <td>{i.kind === 'subjects' ? '사람' : i.kind === 'props' ? '소품' : i.kind === 'face' ? '얼굴' : '장갑'}</td>
                <td>{i.id}</td>
                <td>{i.name}</td>
                <td class="muted">{i.detail}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {gloves.length > 0 && (
        <table class="grid" data-testid="gloves">
          <thead>
            <tr>
              <th>장갑</th>
              <th>손</th>
              <th>배터리</th>
              <th>속도</th>
            </tr>
          </thead>
          <tbody>
            {gloves.map((g) => (
              <tr key={`${g.performer}-${g.left}`}>
                <td>{g.name}</td>
                <td>{g.left ? '왼손' : '오른손'}</td>
                <td>{g.battery === null ? '-' : `${num(g.battery, 0)}%`}</td>
                <td>{num(g.hz, 0)} Hz</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function NoSettings(props: { failure: unknown; loaded: boolean }) {
  if (!props.loaded) return <p class="empty">불러오는 중이에요.</p>;
  return (
    <p class="empty" data-testid="no-settings">
      {`설정을 읽지 못했어요: ${koText(props.failure)} 설정 파일(settings.json)을 확인하고 이 페이지를 다시 열어 주세요.`}
    </p>
  );
}

export function DevicesPage() {
  const [error, setError] = useState<unknown>(null);
  const { settings, failure, loaded, reload, replace } = useSettings();
  const [models, setModels] = useState<string[]>([]);
  const saved = (now: Settings) => {
    replace(now);
    void reload();
  };
  const t = useTelemetry(setError);
  useEffect(() => {
    invoke<string[]>('list_models').then(setModels, () => undefined);
  }, []);
  const reconnect = (key: string) => {
    setError(null);
    invoke('source_reconnect', { key }).catch(setError);
  };
  return (
    <section class="page live-page" data-testid="devices-page">
      <div class="page-head">
        <h1>장치</h1>
      </div>
      <PageError error={error ?? (settings !== null ? failure : null)} />
      {settings === null && <NoSettings failure={failure} loaded={loaded} />}
      {settings !== null && (
        <div class="stack">
          {sources.map((s) => {
            const state = sourceState(t, s.key);
            // The source's error, else what its receivers that get nothing say (a VMC listener
            // whose port another holds, while the input's other listeners receive).
            const entry = t?.sources[s.key];
            const problems = !entry ? [] : entry.error !== null ? [entry.error] : (entry.not_receiving ?? []);
            return (
              <SettingsCard
                key={s.key}
                section={s.key}
                title={s.label}
                specs={sourceSpecs(s.key, models)}
                settings={settings}
                onSaved={saved}
                head={
                  <>
                    <Pill tone={state.tone} testid={`state-${s.key}`}>
                      {state.text}
                      {state.hz !== null ? ` · ${num(state.hz, 0)} Hz` : ''}
                    </Pill>
                    <span class="spacer" />
                    <button
                      class="btn"
                      data-testid={`reconnect-${s.key}`}
                      aria-label={`${s.label} 다시 연결`}
                      onClick={() => reconnect(s.key)}
                    >
                      다시 연결
                    </button>
                  </>
                }
              >
                {problems.map((p, n) => (
                  <p key={n} class="page-error">
                    {koText(p)}
                  </p>
                ))}
                <Found t={t} source={s.key} />
              </SettingsCard>
            );
          })}
          {outputs.map((o) => (
            <SettingsCard
              key={o.key}
              section={o.key}
              title={o.label}
              specs={sourceSpecs(o.key, models)}
              settings={settings}
              onSaved={saved}
            />
          ))}
        </div>
      )}
    </section>
  );
}

export function PropsPage() {
  const [error, setError] = useState<unknown>(null);
  const { settings, failure, loaded, reload, replace } = useSettings();
  const t = useTelemetry(setError);
  const noScene = useNoScene();
  const live = t?.props ?? [];
  const saved = (now: Settings) => {
    replace(now);
    void reload();
  };
  return (
    <section class="page live-page" data-testid="props-page">
      <div class="page-head">
        <h1>소품</h1>
      </div>
      <PageError error={error ?? (settings !== null ? failure : null)} />
      {settings === null && <NoSettings failure={failure} loaded={loaded} />}
      {settings !== null && (
        <div class="stack">
          <div class="card">
            <h2>실시간</h2>
            {live.length === 0 ? (
              <p class="muted" data-testid="live-props-empty">
                {noScene
                  ? '열린 씬이 없어요. 씬 페이지에서 씬을 열면 추적 중인 소품이 여기에 보여요. 아래 설정은 씬 없이도 바꿀 수 있어요.'
                  : t !== null
                    ? '지금 추적 중인 소품이 없어요. 아래에서 소품과 추적 소스를 정해 주세요.'
                    : '상태를 기다리는 중이에요.'}
              </p>
            ) : (
              <table class="grid" data-testid="live-props">
                <thead>
                  <tr>
                    <th>이름</th>
                    <th>상태</th>
                    <th>위치 (x, y, z)</th>
                    <th>속도</th>
                  </tr>
                </thead>
                <tbody>
                  {live.map((p) => (
                    <tr key={p.name}>
                      <td>{p.name}</td>
                      <td>
                        <Pill tone={p.tracked ? 'good' : 'warn'}>{p.tracked ? '추적 중' : '놓침'}</Pill>
                      </td>
                      <td>{p.pos.map((v) => num(v, 3)).join(', ')}</td>
                      <td>{num(p.hz, 0)} Hz</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
          <SettingsCard section="props" title="설정" specs={propSpecs} settings={settings} onSaved={saved} />
        </div>
      )}
    </section>
  );
}
