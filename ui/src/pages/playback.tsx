// Playback of a take: play, pause, seek, speed, loop and its range, filters, track mute and stop.
// The player's state shows through "telemetry"; each control is one player command.
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { ms, num, useTelemetry } from './live';
import { kPlayNeedsScene, TakeEntry } from './takes';
import { koText } from '../korean';
import { isNoScene, useRemote } from './common';

interface Fx {
  step: string;
  smooth: boolean;
  smooth_window: number;
  smooth_strength: number;
  denoise: boolean;
  denoise_min_cutoff: number;
  denoise_beta: number;
  denoise_first: boolean;
}

const fxDefault: Fx = {
  step: 'off',
  smooth: false,
  smooth_window: 5,
  smooth_strength: 1,
  denoise: false,
  denoise_min_cutoff: 1,
  denoise_beta: 0.05,
  denoise_first: false,
};

export function PlaybackPage() {
  const [error, setError] = useState<string | null>(null);
  const [takes, setTakes] = useState<TakeEntry[] | null>(null);
  // The takes are listed and played through the open scene: without one that is said, with what to do.
  const [noScene, setNoScene] = useState(false);
  const [choice, setChoice] = useState('');
  const [fx, setFx] = useState<Fx>(fxDefault);
  const [range, setRange] = useState<[string, string]>(['', '']);
  const [rangeError, setRangeError] = useState<string | null>(null);
  const t = useTelemetry(setError);
  const player = t?.player ?? null;

  const reload = () =>
    invoke<TakeEntry[]>('takes_list').then(
      (list) => {
        setTakes(list);
        setNoScene(false);
        if (list.length > 0) setChoice((c) => c || list[0].path);
      },
      (e) => {
        if (!isNoScene(e)) {
          setError(errorText(e));
          return;
        }
        setTakes(null);
        setNoScene(true);
      },
    );
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), (e) => setError(errorText(e)));

  const run = (cmd: string, args: Record<string, unknown> = {}) => {
    setError(null);
    return invoke(cmd, args).catch((e) => {
      if (isNoScene(e)) setNoScene(true);
      else setError(errorText(e));
    });
  };
  const player_cmd = (cmd: Record<string, unknown>) => run('player_cmd', { cmd });
  const applyFx = (next: Fx) => {
    setFx(next);
    void player_cmd({ cmd: 'fx', fx: next });
  };

  return (
    <section class="page live-page" data-testid="playback-page">
      <div class="page-head">
        <h1>재생</h1>
        <span class="muted" data-testid="player-state">
          {player === null
            ? '재생 중인 테이크가 없어요'
            : `${player.take} · ${player.playing ? '재생 중' : player.finished ? '끝남' : '일시 정지'}`}
        </span>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {noScene && player === null && (
        <p class="empty" data-testid="playback-no-scene">
          {kPlayNeedsScene}
        </p>
      )}
      {takes !== null && takes.length === 0 && player === null && (
        <p class="empty" data-testid="playback-no-takes">
          재생할 테이크가 없어요. "새 녹화" 탭에서 녹화하면 여기서 골라 재생할 수 있어요.
        </p>
      )}
      {((takes ?? []).length > 0 || player !== null) && (
        <div class="row">
          <select
            class="input"
            data-testid="playback-take"
            value={choice}
            onChange={(e) => setChoice((e.target as HTMLSelectElement).value)}
          >
            {(takes ?? []).map((tk) => (
              <option key={tk.path} value={tk.path}>
                {tk.name}
              </option>
            ))}
          </select>
          <button class="btn primary" data-testid="playback-start" disabled={choice === ''} onClick={() => run('take_play', { path: choice })}>
            재생
          </button>
          <button class="btn danger" data-testid="playback-stop" onClick={() => run('playback_stop')}>
            멈추기
          </button>
        </div>
      )}
      {player !== null && (
        <div class="stack">
          <div class="row">
            <button class="btn" data-testid="player-play" onClick={() => player_cmd({ cmd: player.playing ? 'pause' : 'play' })}>
              {player.playing ? '일시 정지' : '재생'}
            </button>
            <span data-testid="player-position">
              {ms(player.position_ms)} / {ms(player.end_ms)}
            </span>
            <input
              type="range"
              class="seek"
              data-testid="player-seek"
              min={player.start_ms ?? 0}
              max={player.end_ms ?? 0}
              value={player.position_ms ?? 0}
              onChange={(e) => player_cmd({ cmd: 'seek', ms: Number((e.target as HTMLInputElement).value) })}
            />
          </div>
          <div class="row">
            <span class="muted">속도</span>
            {[0.25, 0.5, 1, 2].map((s) => (
              <button
                key={s}
                class={player.speed === s ? 'btn primary' : 'btn'}
                data-testid={`speed-${s}`}
                onClick={() => player_cmd({ cmd: 'speed', speed: s })}
              >
                {s}x
              </button>
            ))}
            <label class="check">
              <input
                type="checkbox"
                data-testid="player-loop"
                checked={player.looping}
                onChange={(e) => player_cmd({ cmd: 'loop', on: (e.target as HTMLInputElement).checked })}
              />
              반복
            </label>
            <input
              class="input narrow"
              data-testid="loop-from"
              placeholder="시작(ms)"
              aria-label="구간 시작(ms)"
              value={range[0]}
              onInput={(e) => setRange([(e.target as HTMLInputElement).value, range[1]])}
            />
            <input
              class="input narrow"
              data-testid="loop-to"
              placeholder="끝(ms)"
              aria-label="구간 끝(ms)"
              value={range[1]}
              onInput={(e) => setRange([range[0], (e.target as HTMLInputElement).value])}
            />
            <button
              class="btn"
              data-testid="loop-range"
              onClick={() => {
                const [from, to] = range.map((r) => r.trim());
                if (from === '' && to === '') {
                  setRangeError(null);
                  void player_cmd({ cmd: 'loop_range', range: null });
                  return;
                }
                const a = Number(from);
                const b = Number(to);
                const end = player.end_ms ?? Infinity;
                const problem =
                  from === '' || to === ''
                    ? '시작과 끝을 모두 적거나 둘 다 비워 주세요.'
                    : !Number.isInteger(a) || !Number.isInteger(b) || a < 0 || b < 0
                      ? '시작과 끝은 0 이상의 정수(ms)로 적어 주세요.'
                      : a >= b
                        ? '끝은 시작보다 뒤여야 해요.'
                        : a > end
                          ? `시작이 테이크의 끝(${ms(end)})보다 뒤예요.`
                          : b > end + 1
                            ? `끝이 테이크의 끝(${ms(end)})보다 뒤예요.`
                            : null;
                setRangeError(problem);
                if (problem === null) void player_cmd({ cmd: 'loop_range', range: [a, b] });
              }}
            >
              구간 적용
            </button>
            <span class="muted">
              {player.loop_range ? `${ms(player.loop_range[0])}–${ms(player.loop_range[1])}` : '구간 없음'}
            </span>
            <span class="field-error inline" role={rangeError ? 'alert' : undefined} data-testid="loop-error">
              {rangeError ?? ''}
            </span>
          </div>
          <div class="card">
            <h2>필터</h2>
            <div class="row">
              <label class="check">
                <input
                  type="checkbox"
                  data-testid="fx-smooth"
                  checked={fx.smooth}
                  onChange={(e) => applyFx({ ...fx, smooth: (e.target as HTMLInputElement).checked })}
                />
                부드럽게
              </label>
              <input
                class="input narrow"
                type="number"
                min={1}
                max={61}
                value={fx.smooth_window}
                onChange={(e) => applyFx({ ...fx, smooth_window: Number((e.target as HTMLInputElement).value) })}
              />
              <span class="muted">프레임</span>
              <label class="check">
                <input
                  type="checkbox"
                  data-testid="fx-denoise"
                  checked={fx.denoise}
                  onChange={(e) => applyFx({ ...fx, denoise: (e.target as HTMLInputElement).checked })}
                />
                떨림 줄이기
              </label>
              <select
                class="input"
                value={fx.step}
                onChange={(e) => applyFx({ ...fx, step: (e.target as HTMLSelectElement).value })}
              >
                <option value="off">모든 프레임</option>
                <option value="two_three">2:3 스텝</option>
                <option value="three_four">3:4 스텝</option>
              </select>
            </div>
          </div>
          <table class="grid" data-testid="player-tracks">
            <thead>
              <tr>
                <th>트랙</th>
                <th>퍼포머</th>
                <th>프레임</th>
                <th>대상</th>
                <th>음소거</th>
              </tr>
            </thead>
            <tbody>
              {player.tracks.map((tr, i) => (
                <tr key={i} data-track={tr.name}>
                  <td>
                    {tr.name}
                    {tr.error !== null && <div class="scene-error">{koText(tr.error)}</div>}
                  </td>
                  <td>{tr.performer_id}</td>
                  <td>{tr.frames}</td>
                  <td>{tr.targets.join(', ')}</td>
                  <td>
                    <input
                      type="checkbox"
                      data-testid={`mute-${i}`}
                      checked={tr.muted}
                      onChange={(e) => player_cmd({ cmd: 'mute', track: i, muted: (e.target as HTMLInputElement).checked })}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <p class="muted">속도 {num(player.speed, 2)}x</p>
        </div>
      )}
    </section>
  );
}
