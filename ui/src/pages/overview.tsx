// The open scene's live status from "telemetry": sources, actors with their rates, ages and
// targets, gloves, props, the output's packets and errors, and the output pause.
import { useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { num, useTelemetry } from './live';

const stateText: Record<string, string> = {
  stopped: '꺼짐',
  connecting: '연결 중',
  connected: '연결됨',
  retrying: '다시 연결 중',
  error: '오류',
};

export function OverviewPage() {
  const [error, setError] = useState<string | null>(null);
  const t = useTelemetry(setError);
  const pause = (paused: boolean) => {
    setError(null);
    invoke('output_set_paused', { paused }).catch((e) => setError(errorText(e)));
  };

  return (
    <section class="page live-page" data-testid="overview-page">
      <div class="page-head">
        <h1>개요</h1>
        {t !== null && (
          <button
            class={t.output_paused ? 'btn primary' : 'btn'}
            data-testid="output-pause"
            onClick={() => pause(!t.output_paused)}
          >
            {t.output_paused ? '출력 다시 시작' : '출력 일시 정지'}
          </button>
        )}
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {t === null ? (
        <p class="empty">열린 씬이 없어요.</p>
      ) : (
        <div class="stack">
          <div class="card" data-testid="output">
            <h2>출력</h2>
            <p>
              {t.output_paused ? '일시 정지됨' : '보내는 중'} · 패킷 <span data-testid="datagrams">{t.datagrams}</span> ·
              초당 <span data-testid="pps">{num(t.pps, 0)}</span> · 보내기 오류 {t.send_errors}
              {t.playback_active ? ' · 재생 중' : ''}
              {t.recording.active ? ` · 녹화 중 (${t.recording.take ?? ''})` : ''}
            </p>
            {t.last_send_error !== null && <p class="page-error">{t.last_send_error}</p>}
          </div>
          <div class="card">
            <h2>소스</h2>
            <table class="grid" data-testid="sources">
              <tbody>
                {Object.entries(t.sources).map(([name, s]) => (
                  <tr key={name} data-source={name}>
                    <td>{name}</td>
                    <td>{stateText[s.state] ?? s.state}</td>
                    <td>{s.error ?? s.detail}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div class="card">
            <h2>액터</h2>
            {t.actors.length === 0 ? (
              <p class="muted">액터가 없어요.</p>
            ) : (
              <table class="grid" data-testid="actors">
                <thead>
                  <tr>
                    <th>ID</th>
                    <th>이름</th>
                    <th>몸 Hz</th>
                    <th>얼굴 Hz</th>
                    <th>손 Hz</th>
                    <th>입력 나이(ms)</th>
                    <th>보낸 프레임</th>
                    <th>대상</th>
                  </tr>
                </thead>
                <tbody>
                  {t.actors.map((a) => (
                    <tr key={a.id} data-actor={a.id} class={a.enabled ? '' : 'muted'}>
                      <td>{a.id}</td>
                      <td>
                        {a.name}
                        {a.on_playback ? ' (재생)' : ''}
                      </td>
                      <td data-testid="body-hz">{num(a.body_hz)}</td>
                      <td>{num(a.face_hz)}</td>
                      <td>
                        {num(a.hand_hz[0])} / {num(a.hand_hz[1])}
                      </td>
                      <td>{a.body_age_ms ?? '-'}</td>
                      <td>{a.frames_sent}</td>
                      <td>{a.targets.join(', ')}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
          {t.gloves.length > 0 && (
            <div class="card">
              <h2>장갑</h2>
              <table class="grid" data-testid="gloves">
                <tbody>
                  {t.gloves.map((g) => (
                    <tr key={`${g.performer}-${g.left}`}>
                      <td>
                        {g.performer} {g.left ? '왼손' : '오른손'}
                      </td>
                      <td>{g.name}</td>
                      <td>{g.battery === null ? '-' : `${num(g.battery, 0)}%`}</td>
                      <td>{num(g.hz)} Hz</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {t.props.length > 0 && (
            <div class="card">
              <h2>소품</h2>
              <table class="grid" data-testid="props">
                <tbody>
                  {t.props.map((p) => (
                    <tr key={p.name}>
                      <td>{p.name}</td>
                      <td>{p.tracked ? '추적 중' : '놓침'}</td>
                      <td>{p.pos.map((v) => num(v, 3)).join(', ')}</td>
                      <td>{num(p.hz)} Hz</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
