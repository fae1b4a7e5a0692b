// Stick figures of the open scene's actors on a canvas, from "skeletons". The live view counts
// as on while this page is shown and the window is visible.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { PageError } from '../form';
import { useNoScene } from './common';
import { Point, SkeletonEntry, useEvent, useTelemetry } from './live';

const colours = ['#4f8cff', '#ff8a3d', '#3cc48a', '#d65cff', '#ffd23d', '#ff5c7a', '#3dd6e0', '#a0a0a0'];

function finite(p: Point | null): p is [number, number, number] {
  return p !== null && p.every((v) => v !== null && Number.isFinite(v));
}

function draw(canvas: HTMLCanvasElement, entries: SkeletonEntry[], names: Map<number, string>) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.fillStyle = '#14161a';
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = '#2a2e36';
  ctx.beginPath();
  ctx.moveTo(0, h * 0.9);
  ctx.lineTo(w, h * 0.9);
  ctx.stroke();
  // Front view, metres: 2.4 m of height fill the canvas, the floor near its foot.
  const scale = (h * 0.85) / 2.2;
  const x = (p: [number, number, number]) => w / 2 + p[0] * scale;
  const y = (p: [number, number, number]) => h * 0.9 - p[1] * scale;
  entries.forEach((e, i) => {
    const colour = colours[i % colours.length];
    ctx.strokeStyle = colour;
    ctx.fillStyle = colour;
    for (const s of e.skeleton.segments) {
      if (!finite(s.from) || !finite(s.to)) continue;
      ctx.lineWidth = s.finger ? 1 : 3;
      ctx.beginPath();
      ctx.moveTo(x(s.from), y(s.from));
      ctx.lineTo(x(s.to), y(s.to));
      ctx.stroke();
    }
    for (const j of e.skeleton.joints) {
      if (!finite(j)) continue;
      ctx.beginPath();
      ctx.arc(x(j), y(j), 3, 0, Math.PI * 2);
      ctx.fill();
    }
    const head = e.skeleton.head;
    if (finite(head)) {
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(x(head), y(head), 0.1 * scale, 0, Math.PI * 2);
      ctx.stroke();
      ctx.font = '13px "Pretendard Variable", Pretendard, sans-serif';
      ctx.fillText(names.get(e.id) ?? `#${e.id}`, x(head) + 0.12 * scale, y(head));
    }
  });
}

export function ViewerPage() {
  const [error, setError] = useState<unknown>(null);
  const skeletons = useEvent<SkeletonEntry[]>('skeletons', setError);
  const t = useTelemetry(setError);
  const names = new Map((t?.actors ?? []).map((a) => [a.id, a.name]));
  const canvas = useRef<HTMLCanvasElement>(null);
  const noScene = useNoScene();
  // An empty canvas says why it is empty and what to do.
  const why =
    (skeletons?.length ?? 0) > 0
      ? null
      : // The last telemetry stays after the scene closes: no scene is said first.
        noScene
        ? '열린 씬이 없어요. 씬 페이지에서 씬을 열면 액터의 자세가 여기에 보여요.'
        : t !== null
          ? t.actors.length === 0
            ? '이 씬에 액터가 없어요. 액터 페이지에서 액터를 추가하고 몸 소스를 고르면 자세가 여기에 보여요.'
            : '받고 있는 자세가 없어요. 액터의 몸 소스가 데이터를 받는지 개요의 상태 탭이나 장치 페이지에서 확인해 주세요.'
          : null;

  useEffect(() => {
    let on = false;
    const set = (want: boolean) => {
      if (want === on) return;
      on = want;
      invoke('viewer_live', { on: want }).catch(setError);
    };
    const update = () => set(document.visibilityState === 'visible');
    update();
    document.addEventListener('visibilitychange', update);
    return () => {
      document.removeEventListener('visibilitychange', update);
      set(false);
    };
  }, []);

  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const box = c.getBoundingClientRect();
    if (box.width > 0 && c.width !== Math.round(box.width)) {
      c.width = Math.round(box.width);
      c.height = Math.round(box.height);
    }
    draw(c, skeletons ?? [], names);
  }, [skeletons, t]);

  return (
    <section class="page live-page" data-testid="viewer-page">
      <div class="page-head">
        <h1>뷰어</h1>
        <span class="muted" data-testid="viewer-count">
          {why !== null ? '' : skeletons === null ? '자세를 기다리는 중이에요' : `액터 ${skeletons.length}명`}
        </span>
      </div>
      <PageError error={error} />
      {why !== null && (
        <p class="empty" data-testid="viewer-empty">
          {why}
        </p>
      )}
      <canvas class="viewer" data-testid="viewer-canvas" ref={canvas} width={960} height={600} />
      {skeletons !== null && skeletons.length > 0 && (
        <p class="legend" data-testid="viewer-legend">
          {skeletons.map((e, i) => (
            <span key={e.id} class="legend-item">
              <span class="legend-swatch" style={{ background: colours[i % colours.length] }} />
              {names.get(e.id) ?? `#${e.id}`}
            </span>
          ))}
        </p>
      )}
    </section>
  );
}
