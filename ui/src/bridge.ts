// The page's way to the program: commands answered as promises and the program's events. The
// window installs `__plimo` into our own top-level page only. Without it, a page that the
// program's browser bridge served (its address carries the run's token) talks to the program over
// HTTP: commands as POSTs, events as one server-sent event stream. Anywhere else there is no bridge.
import { koText } from './korean';

type Listener = (payload: unknown) => void;

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, listener: Listener): Promise<() => void>;
}

declare global {
  interface Window {
    __plimo?: Bridge;
  }
}

interface Answer {
  ok: boolean;
  value?: unknown;
  error?: string;
}

function httpBridge(): Bridge | undefined {
  if (location.protocol !== 'http:') return undefined;
  const token = new URLSearchParams(location.search).get('token');
  if (!token) return undefined;
  const listeners = new Map<string, Set<Listener>>();
  let source: EventSource | undefined;
  let opened: Promise<void> | undefined;
  const connect = (): Promise<void> => {
    if (!opened) {
      const s = new EventSource(`/events?token=${encodeURIComponent(token)}`);
      source = s;
      opened = new Promise((resolve) => s.addEventListener('open', () => resolve(), { once: true }));
    }
    return opened;
  };
  return {
    async invoke(cmd: string, args?: unknown): Promise<unknown> {
      const r = await fetch('/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-plimo-token': token },
        body: JSON.stringify({ cmd, args: args ?? {} }),
      });
      if (!r.ok) throw new Error(await r.text());
      // A command that answers raw bytes (a character's mesh) comes as they are.
      if (r.headers.get('content-type') === 'application/octet-stream') return r.arrayBuffer();
      const answer = (await r.json()) as Answer;
      if (!answer.ok) throw new Error(answer.error ?? '');
      return answer.value ?? null;
    },
    async listen(name: string, fn: Listener): Promise<() => void> {
      const ready = connect();
      let set = listeners.get(name);
      if (!set) {
        const fresh = new Set<Listener>();
        set = fresh;
        listeners.set(name, fresh);
        source?.addEventListener(name, (e) => {
          const payload: unknown = JSON.parse((e as MessageEvent<string>).data);
          fresh.forEach((f) => f(payload));
        });
      }
      set.add(fn);
      await ready;
      const mine = set;
      return () => mine.delete(fn);
    },
  };
}

let http: Bridge | undefined;
function bridge(): Bridge | undefined {
  if (window.__plimo) return window.__plimo;
  http ??= httpBridge();
  return http;
}

// The window's own page (not a browser through the bridge): its title bar moves and closes it.
export function inWindow(): boolean {
  return window.__plimo !== undefined;
}

export function hasBridge(): boolean {
  return bridge() !== undefined;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('프로그램과 연결되지 않았어요'));
  return b.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, listener: Listener): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('프로그램과 연결되지 않았어요'));
  return b.listen(event, listener);
}

export const windowControls = {
  minimize: () => invoke('plugin:window|minimize'),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
  close: () => invoke('plugin:window|close'),
  startDragging: () => invoke('plugin:window|start_dragging'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
};

// What went wrong, as the page shows it: in Korean, whatever layer said it.
export function errorText(e: unknown): string {
  return koText(e);
}

// The words as they came, for a tooltip.
export function rawText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
