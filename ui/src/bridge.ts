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

// Whether the page can reach the program: "refused" when the bridge does not take the page's
// token (a wrong one, or an address from before the program started again), "down" when nothing
// answers at the page's address (or not within a few seconds).
export type Link = 'ok' | 'refused' | 'down';
type LinkListener = (link: Link) => void;
const linkListeners = new Set<LinkListener>();
function linkSeen(link: Link) {
  linkListeners.forEach((f) => f(link));
}

// Calls `fn` when the page loses the program while it is shown, and when a program that did not
// answer answers again; answers the way to stop.
export function onLinkLost(fn: LinkListener): () => void {
  linkListeners.add(fn);
  return () => linkListeners.delete(fn);
}

const kRefused = '토큰이 맞지 않아요';
// How long the program's stream may stay quiet (it speaks every second) before the page asks
// whether the program is still there.
const kQuiet = 3000;

function httpBridge(): Bridge | undefined {
  if (location.protocol !== 'http:') return undefined;
  const token = new URLSearchParams(location.search).get('token');
  if (!token) return undefined;
  const listeners = new Map<string, Set<Listener>>();
  let source: EventSource | undefined;
  let opened: Promise<void> | undefined;
  // The program is watched while the page follows it: its stream carries a sign of life every
  // second, so a stream quiet for a few seconds is asked about, a program that does not answer
  // (stopped, or hanging) is a lost program, and the first word after it brings the page back.
  let heard = Date.now();
  let lost = false;
  const hear = () => {
    heard = Date.now();
    if (lost) {
      lost = false;
      linkSeen('ok');
    }
  };
  const lose = (l: Link) => {
    lost = true;
    linkSeen(l);
  };
  let asking = false;
  const check = () => {
    if (asking) return;
    asking = true;
    void probeLink().then((l) => {
      asking = false;
      if (l === 'ok') heard = Date.now();
      else lose(l);
    });
  };
  const connect = (): Promise<void> => {
    if (!opened) {
      const s = new EventSource(`/events?token=${encodeURIComponent(token)}`);
      source = s;
      heard = Date.now();
      s.addEventListener('open', hear);
      s.addEventListener('message', hear);
      // A stream the bridge refused closes for good; one whose program stopped is tried again by
      // the browser: ask why either way, so the page can say it.
      // The program's own "error" events come as messages and say nothing of the link.
      s.addEventListener('error', (e) => {
        if (!(e instanceof MessageEvent)) check();
      });
      const watch = setInterval(() => {
        if (s.readyState === EventSource.CLOSED) clearInterval(watch);
        else if (!lost && Date.now() - heard > kQuiet) check();
      }, 500);
      opened = new Promise((resolve) => s.addEventListener('open', () => resolve(), { once: true }));
    }
    return opened;
  };
  return {
    async invoke(cmd: string, args?: unknown): Promise<unknown> {
      let r: Response;
      try {
        r = await fetch('/invoke', {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-plimo-token': token },
          body: JSON.stringify({ cmd, args: args ?? {} }),
        });
      } catch (e) {
        check();
        throw e;
      }
      if (!r.ok) {
        const text = await r.text();
        if (r.status === 401) lose('refused');
        throw new Error(text);
      }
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
          // The stream's own "error" (a lost connection) shares its name with the program's
          // "error" event and carries no data: only the program's events are passed on.
          if (!(e instanceof MessageEvent) || typeof e.data !== 'string') return;
          hear();
          let payload: unknown;
          try {
            payload = JSON.parse(e.data);
          } catch {
            return;
          }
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

// How long a question to the program may take before the page takes it as not answering.
const kProbeWait = 2500;

// Asks the bridge once whether it takes the page's token; a program that does not answer within
// a few seconds (stopped, or hanging) is "down". The question is the event stream's head, which
// the bridge answers itself, so a long command of the page's never makes the program look gone.
export async function probeLink(): Promise<Link> {
  if (window.__plimo) return 'ok';
  const token = new URLSearchParams(location.search).get('token');
  if (location.protocol !== 'http:' || !token) return 'refused';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), kProbeWait);
  try {
    const r = await fetch(`/events?token=${encodeURIComponent(token)}`, { signal: abort.signal });
    if (r.status === 401) return 'refused';
    if (!r.ok && (await r.text()).startsWith(kRefused)) return 'refused';
    return r.ok ? 'ok' : 'down';
  } catch {
    return 'down';
  } finally {
    clearTimeout(timer);
    abort.abort();
  }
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
