// The page's way to the program: commands answered as promises and the program's events. The
// window installs `__plimo` into our own top-level page only; anywhere else there is no bridge.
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

export function hasBridge(): boolean {
  return window.__plimo !== undefined;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__plimo;
  if (!bridge) return Promise.reject(new Error('프로그램과 연결되지 않았어요'));
  return bridge.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, listener: Listener): Promise<() => void> {
  const bridge = window.__plimo;
  if (!bridge) return Promise.reject(new Error('프로그램과 연결되지 않았어요'));
  return bridge.listen(event, listener);
}

export const windowControls = {
  minimize: () => invoke('plugin:window|minimize'),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
  close: () => invoke('plugin:window|close'),
  startDragging: () => invoke('plugin:window|start_dragging'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
};

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
