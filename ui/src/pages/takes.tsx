// The takes of the recordings folder: the list, a track's curves, BVH, FBX and Unity clip exports
// with one result per take file, and the import of a previous version's data folder.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { Confirm, useLeave, useUnsaved } from '../form';
import { isNoScene, useRemote } from './common';
import { koText } from '../korean';
import { useTelemetry } from './live';

// Playing sends the take's tracks to the open scene's actors' outputs: without a scene there is
// nowhere to play it.
export const kPlayNeedsScene =
  '열린 씬이 없어요. 테이크는 열린 씬의 액터 출력으로 재생해요. 씬 페이지에서 씬을 열면 여기서 골라 재생할 수 있어요.';

export interface TakeEntry {
  path: string;
  name: string;
  kind: string;
  modified: number;
  tracks: string[];
  duration_ms: number | null;
  // Stretches of a track that hold no data: their frames never reached the file.
  lost?: { track: string; from_ms: number; to_ms: number; frames: number }[];
}

function lostText(lost: NonNullable<TakeEntry['lost']>): string {
  const frames = lost.reduce((n, l) => n + l.frames, 0);
  const spans = lost.map(
    (l) => `${l.track} ${(l.from_ms / 1000).toFixed(3)}초${l.frames > 1 ? `~${(l.to_ms / 1000).toFixed(3)}초` : ''}`,
  );
  return `프레임 ${frames}개가 빠졌어요: ${spans.join(', ')}`;
}

interface CurveSeries {
  id: string;
  min: (number | null)[];
  max: (number | null)[];
}

interface TakeCurves {
  track: string;
  frames: number;
  start_ms: number | null;
  end_ms: number | null;
  bucket_ms: number | null;
  bones: string[];
  blendshapes: string[];
  fingers: string[];
  props: string[];
  series: CurveSeries[];
}

type ExportResult = { Ok: string | { path: string; frames: number; notes: string[] } } | { Err: string };

const kindText: Record<string, string> = { multi: '여러 트랙', single: '한 트랙', recovered: '복구한 녹화' };
const colours = ['#4f8cff', '#ff8a3d', '#3cc48a', '#d65cff', '#ffd23d', '#ff5c7a'];

function resultText(r: ExportResult): { ok: boolean; text: string } {
  if ('Err' in r) return { ok: false, text: koText(r.Err) };
  if (typeof r.Ok === 'string') return { ok: true, text: r.Ok };
  return { ok: true, text: `${r.Ok.path} (${r.Ok.frames} 프레임)${r.Ok.notes.length ? ' · ' + r.Ok.notes.join(' ') : ''}` };
}

function drawCurves(canvas: HTMLCanvasElement, curves: TakeCurves) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.fillStyle = '#14161a';
  ctx.fillRect(0, 0, w, h);
  curves.series.forEach((s, i) => {
    const values = [...s.min, ...s.max].filter((v): v is number => v !== null);
    if (values.length === 0) return;
    let lo = Math.min(...values);
    let hi = Math.max(...values);
    if (hi - lo < 1e-9) {
      lo -= 1;
      hi += 1;
    }
    const n = s.min.length;
    const x = (k: number) => (n <= 1 ? w / 2 : (k / (n - 1)) * (w - 8) + 4);
    const y = (v: number) => h - 4 - ((v - lo) / (hi - lo)) * (h - 8);
    ctx.strokeStyle = colours[i % colours.length];
    for (let k = 0; k < n; k++) {
      const a = s.min[k];
      const b = s.max[k];
      if (a === null || b === null) continue;
      ctx.beginPath();
      ctx.moveTo(x(k), y(a));
      ctx.lineTo(x(k), y(b) - 0.5);
      ctx.stroke();
    }
  });
}

export function TakesPage(props: { onPlay?: (path: string) => void }) {
  const [takes, setTakes] = useState<TakeEntry[] | null>(null);
  // Why the list is not there (no scene open is one reason): said in its place, never a wait.
  const [listFailure, setListFailure] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<TakeEntry | null>(null);
  const [track, setTrack] = useState(0);
  const [channels, setChannels] = useState('body:Hips:py, body:Hips:ey');
  const [curves, setCurves] = useState<TakeCurves | null>(null);
  const [results, setResults] = useState<{ ok: boolean; text: string }[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [legacy, setLegacy] = useState('');
  // The folder of the last import that went through: typed and not imported yet, leaving asks first.
  const [imported, setImported] = useState<string | null>(null);
  useUnsaved(legacy.trim() !== '' && legacy !== imported);
  const [report, setReport] = useState<string[] | null>(null);
  // An import that brings scenes opens the first of them, which ends a running take: asked first.
  const t = useTelemetry(setError);
  const [askingImport, setAskingImport] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);

  const reload = () =>
    invoke<TakeEntry[]>('takes_list').then(
      (list) => {
        setTakes(list);
        setListFailure(null);
      },
      (e) => {
        setTakes(null);
        setListFailure(e);
        if (isNoScene(e)) setSelected(null);
      },
    );
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), (e) => setError(errorText(e)));

  const loadCurves = (take: TakeEntry, index: number, text: string) => {
    setError(null);
    const list = text
      .split(',')
      .map((c) => c.trim())
      .filter((c) => c.length > 0);
    invoke<TakeCurves>('take_curves', { path: take.path, track: index, channels: list, maxPoints: 600 }).then(
      setCurves,
      (e) => {
        setCurves(null);
        setError(errorText(e));
      },
    );
  };
  useEffect(() => {
    if (canvas.current && curves) drawCurves(canvas.current, curves);
  }, [curves]);

  const exportTake = (cmd: string) => {
    if (!selected) return;
    setBusy(true);
    setError(null);
    setResults(null);
    invoke<ExportResult[]>(cmd, { path: selected.path })
      .then((r) => setResults(r.map(resultText)), (e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  // 재생 leaves the tab for 재생: typed text not imported yet asks first, as the tabs do.
  const { leave, asking } = useLeave();
  const play = () => {
    if (!selected) return;
    const take = selected;
    leave(() => {
      setError(null);
      invoke('take_play', { path: take.path }).then(
        () => props.onPlay?.(take.path),
        (e) => setError(isNoScene(e) ? kPlayNeedsScene : errorText(e)),
      );
    });
  };
  const importLegacy = () => {
    const dir = legacy;
    setBusy(true);
    setError(null);
    // The report under the field is of the folder it names: an earlier import's goes.
    setReport(null);
    invoke<string[]>('import_legacy', { dir })
      .then(
        (r) => {
          setReport(r);
          setImported(dir);
        },
        (e) => {
          setReport(null);
          setError(errorText(e));
        },
      )
      .finally(() => setBusy(false));
  };

  return (
    <section class="page live-page" data-testid="takes-page">
      <div class="page-head">
        <h1>테이크</h1>
        <button class="btn" data-testid="takes-reload" onClick={() => void reload()}>
          새로 고침
        </button>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {takes === null ? (
        listFailure === null ? (
          <p class="empty">불러오는 중이에요</p>
        ) : isNoScene(listFailure) ? (
          <p class="empty" data-testid="takes-no-scene">
            열린 씬이 없어요. 씬 페이지에서 씬을 열면 녹화한 테이크가 여기에 보여요.
          </p>
        ) : (
          <p class="empty" data-testid="takes-unread">{`테이크 목록을 읽지 못했어요: ${koText(listFailure)}`}</p>
        )
      ) : takes.length === 0 ? (
        <p class="empty" data-testid="no-takes">
          녹화한 테이크가 없어요.
        </p>
      ) : (
        <table class="grid" data-testid="take-list">
          <thead>
            <tr>
              <th>이름</th>
              <th>종류</th>
              <th>트랙</th>
              <th>길이</th>
              <th>녹화한 때</th>
            </tr>
          </thead>
          <tbody>
            {takes.map((t) => (
              <tr
                key={t.path}
                data-take={t.name}
                class={selected?.path === t.path ? 'current' : ''}
                onClick={() => {
                  setSelected(t);
                  setTrack(0);
                  setResults(null);
                  loadCurves(t, 0, channels);
                }}
              >
                <td class="scene-name">
                  {t.name}
                  {t.lost && t.lost.length > 0 && (
                    <span class="field-error" data-testid="take-lost">
                      {' '}
                      {lostText(t.lost)}
                    </span>
                  )}
                </td>
                <td>{kindText[t.kind] ?? t.kind}</td>
                <td>{t.tracks.join(', ')}</td>
                <td>{t.duration_ms ? `${(t.duration_ms / 1000).toFixed(1)}초` : '-'}</td>
                <td>{new Date(t.modified * 1000).toLocaleString('ko-KR')}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {selected !== null && (
        <div class="card" data-testid="take-detail">
          <h2>{selected.name}</h2>
          {selected.lost && selected.lost.length > 0 && (
            <p class="page-error" data-testid="take-detail-lost">
              {lostText(selected.lost)}. 내보내면 이 구간에는 데이터가 없어요.
            </p>
          )}
          <div class="row">
            <button class="btn primary" data-testid="take-play" onClick={play}>
              재생
            </button>
            <button class="btn" data-testid="export-bvh" disabled={busy} onClick={() => exportTake('export_bvh')}>
              BVH로 내보내기
            </button>
            <button class="btn" data-testid="export-fbx" disabled={busy} onClick={() => exportTake('export_fbx')}>
              FBX로 내보내기
            </button>
            <button class="btn" data-testid="export-anim" disabled={busy} onClick={() => exportTake('export_anim')}>
              Unity .anim으로 내보내기
            </button>
          </div>
          {results !== null && (
            <ul class="issues" data-testid="export-results">
              {results.map((r, i) => (
                <li key={i} class={r.ok ? '' : 'page-error'}>
                  {r.text}
                </li>
              ))}
            </ul>
          )}
          <div class="row">
            {selected.tracks.length > 1 && (
              <select
                class="input narrow"
                data-testid="curve-track"
                value={track}
                onChange={(e) => {
                  const i = Number((e.target as HTMLSelectElement).value);
                  setTrack(i);
                  loadCurves(selected, i, channels);
                }}
              >
                {selected.tracks.map((name, i) => (
                  <option key={i} value={i}>
                    {name}
                  </option>
                ))}
              </select>
            )}
            <input
              class="input"
              data-testid="curve-channels"
              value={channels}
              onInput={(e) => setChannels((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => e.key === 'Enter' && loadCurves(selected, track, channels)}
            />
            <button class="btn" data-testid="curve-load" onClick={() => loadCurves(selected, track, channels)}>
              곡선 보기
            </button>
          </div>
          {curves !== null && (
            <>
              <p class="muted" data-testid="curve-info">
                {curves.track} · {curves.frames} 프레임 · 곡선 {curves.series.length}개
              </p>
              <canvas class="curves" data-testid="curve-canvas" ref={canvas} width={900} height={220} />
              <div class="row">
                {curves.series.map((s, i) => (
                  <span key={s.id} style={{ color: colours[i % colours.length] }}>
                    {s.id}
                  </span>
                ))}
              </div>
            </>
          )}
        </div>
      )}
      <div class="card">
        <h2>이전 버전 가져오기</h2>
        <div class="row">
          <input
            class="input"
            data-testid="legacy-dir"
            placeholder="이전 버전의 데이터 폴더"
            aria-label="이전 버전의 데이터 폴더"
            value={legacy}
            onInput={(e) => setLegacy((e.target as HTMLInputElement).value)}
          />
          <button
            class="btn"
            data-testid="legacy-import"
            disabled={busy || legacy.trim() === ''}
            onClick={() => (t?.recording.active === true ? setAskingImport(true) : importLegacy())}
          >
            가져오기
          </button>
        </div>
        {askingImport && (
          <Confirm
            title="녹화 중에 가져오기"
            no="녹화 계속"
            yes="녹화 멈추고 가져오기"
            onNo={() => setAskingImport(false)}
            onYes={() => {
              setAskingImport(false);
              importLegacy();
            }}
          >
            <p>
              지금 녹화 중이에요. 가져올 폴더에 씬이 있으면 그 씬을 열면서 녹화를 멈추고 지금까지의 테이크를 저장해요.
            </p>
          </Confirm>
        )}
        {report !== null && (
          <ul class="issues" data-testid="legacy-report">
            {report.map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ul>
        )}
      </div>
      {asking}
    </section>
  );
}
