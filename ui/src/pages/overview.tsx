// The open scene's live status from "telemetry": sources, actors with their rates, ages and
// targets, gloves, props, the output's packets and errors, and the output pause.
import { useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { PageError, Pill } from '../form';
import { koText } from '../korean';
import { ActorNotes } from './actor_notes';
import { actorState, sourceState, sourceWord } from './common';
import { num, useTelemetry } from './live';

export function OverviewPage() {
  const [error, setError] = useState<unknown>(null);
  const t = useTelemetry(setError);
  const pause = (paused: boolean) => {
    setError(null);
    invoke('output_set_paused', { paused }).catch(setError);
  };
  const enabled = t?.actors.filter((a) => a.enabled) ?? [];
  const targets = enabled.reduce((n, a) => n + a.targets.length, 0);
  const sending = t === null ? '' : t.output_paused ? '일시 정지됨' : targets === 0 ? '보낼 곳 없음' : '보내는 중';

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
      <PageError error={error} />
      {t === null ? (
        <p class="empty">열린 씬이 없어요. 씬 페이지에서 씬을 열면 상태가 여기에 보여요.</p>
      ) : (
        <div class="stack">
          {t.actors.length > 0 && (
            <div class="tiles" data-testid="actor-tiles">
              {t.actors.map((a) => {
                const state = actorState(a, t.output_paused);
                return (
                  <div key={a.id} class={`tile ${state.tone}`} data-actor={a.id}>
                    <div class="tile-name">{a.name}</div>
                    <div class="tile-state">{state.text}</div>
                  </div>
                );
              })}
            </div>
          )}
          <div class="card" data-testid="output">
            <h2>출력</h2>
            <p>
              <Pill tone={t.output_paused || targets === 0 ? 'warn' : 'good'} testid="output-state">
                {sending}
              </Pill>{' '}
              패킷 <span data-testid="datagrams">{t.datagrams}</span> ·
              초당 <span data-testid="pps">{num(t.pps, 0)}</span> · 보내기 오류 {t.send_errors}
              {t.playback_active ? ' · 재생 중' : ''}
              {t.recording.active ? ` · 녹화 중 (${t.recording.take ?? ''})` : ''}
            </p>
            {!t.output_paused && targets === 0 && enabled.length > 0 && (
              <p class="muted">켜진 액터에 출력 포트가 없어요. 액터 페이지에서 출력을 정해 주세요.</p>
            )}
            {t.last_send_error !== null && <p class="page-error">{koText(t.last_send_error)}</p>}
          </div>
          <div class="card">
            <h2>소스</h2>
            {Object.keys(t.sources).length === 0 ? (
              <p class="muted">켜진 소스가 없어요. 장치 페이지에서 켜 주세요.</p>
            ) : (
              <table class="grid" data-testid="sources">
                <thead>
                  <tr>
                    <th>소스</th>
                    <th>상태</th>
                    <th>내용</th>
                  </tr>
                </thead>
                <tbody>
                  {Object.entries(t.sources).map(([name, s]) => {
                    const state = sourceState(t, name);
                    return (
                      <tr key={name} data-source={name}>
                        <td>{sourceWord(name)}</td>
                        <td>
                          <Pill tone={state.tone}>
                            {state.text}
                            {state.hz !== null ? ` · ${num(state.hz, 0)} Hz` : ''}
                          </Pill>
                        </td>
                        <td>{s.error !== null ? koText(s.error) : s.detail}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            )}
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
                    <th>상태</th>
                    <th>몸 Hz</th>
                    <th>얼굴 Hz</th>
                    <th>손 Hz</th>
                    <th>입력 나이(ms)</th>
                    <th>보낸 프레임</th>
                    <th>대상</th>
                  </tr>
                </thead>
                <tbody>
                  {t.actors.map((a) => {
                    const state = actorState(a, t.output_paused);
                    return (
                    <tr key={a.id} data-actor={a.id} class={a.enabled ? '' : 'muted'}>
                      <td>{a.id}</td>
                      <td>
                        {a.name}
                        {a.on_playback ? ' (재생)' : ''}
                      </td>
                      <td>
                        <Pill tone={state.tone} testid={`actor-state-${a.id}`}>
                          {state.text}
                        </Pill>
                        <ActorNotes actor={a} />
                      </td>
                      <td data-testid="body-hz">{num(a.body_hz)}</td>
                      <td>{num(a.face_hz)}</td>
                      <td>
                        {num(a.hand_hz[0])} / {num(a.hand_hz[1])}
                      </td>
                      <td>{a.body_age_ms ?? '-'}</td>
                      <td>{a.frames_sent}</td>
                      <td>{a.targets.length === 0 ? '-' : a.targets.join(', ')}</td>
                    </tr>
                    );
                  })}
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
