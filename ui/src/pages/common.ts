// What the pages share: the program's answers as types, the workspace kept in step with the
// program (newest answer only, reloaded on "remote"), and the words for sources and states.
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import { Tone, useLatest } from '../form';
import type { ActorLive, Telemetry } from './live';

export interface SceneEntry {
  name: string;
  actors: string[];
  ports: number[];
  modified: number | null;
  error: string | null;
}

export interface OutputTarget {
  host?: string | null;
  port: number;
}

export interface BodySource {
  backend: string;
  id: number;
  name?: string;
}

export interface RigwiseBlock {
  human: number;
  character: string;
  [key: string]: unknown;
}

export interface Actor {
  id: number;
  name: string;
  enabled: boolean;
  body: BodySource | null;
  face: number | null;
  fingers: number | null;
  fingers_left: number | null;
  fingers_right: number | null;
  outputs: OutputTarget[];
  rigwise: RigwiseBlock | null;
  [key: string]: unknown;
}

export interface Scene {
  version: number;
  name: string;
  actors: Actor[];
  [key: string]: unknown;
}

export interface SceneIssue {
  actor: number | null;
  message: string;
}

export type Settings = Record<string, Record<string, unknown>>;

export interface Workspace {
  scene_name: string | null;
  // The open scene's identity: the same after the scene is renamed, another for another scene
  // that took its name.
  scene_id?: string;
  settings: Settings;
  scene: Scene;
  issues: SceneIssue[];
  recordings_dir: string;
}

// The scene a workspace is: its file's name, else the name the scene holds (one from no file),
// as the program compares a change's scene with the open one.
export function sceneOf(w: Workspace): string {
  return w.scene_name ?? w.scene.name;
}

// Which scene a workspace is, for telling one scene from another: its identity, else its name.
export function sceneKey(w: Workspace): string {
  return w.scene_id !== undefined ? `id:${w.scene_id}` : `name:${sceneOf(w)}`;
}

// What a change names of the scene it was read from.
export function sceneRead(w: Workspace): { scene: string; sceneId?: string } {
  return w.scene_id !== undefined ? { scene: sceneOf(w), sceneId: w.scene_id } : { scene: sceneOf(w) };
}

export function useRemote(reload: () => void, onError: (e: unknown) => void) {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen('remote', () => reload()).then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      (e) => onError(e),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}

// The open scene's workspace: null until read, and null with the reason when it cannot be read
// (no scene open is one reason among others). Only the newest reload's answer is taken.
export function useWorkspace() {
  const [ws, setWs] = useState<Workspace | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [loaded, setLoaded] = useState(false);
  const latest = useLatest();
  const reload = () => {
    const mine = latest();
    return invoke<Workspace>('workspace_get').then(
      (w) => {
        if (!mine()) return;
        setWs(w);
        setFailure(null);
        setLoaded(true);
      },
      (e) => {
        if (!mine()) return;
        setWs(null);
        setFailure(e);
        setLoaded(true);
      },
    );
  };
  // What a command answered, shown at once; a reload that started before it is dropped.
  const replace = (f: (w: Workspace) => Workspace) => {
    latest();
    setWs((w) => (w ? f(w) : w));
  };
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), setFailure);
  return { ws, failure, loaded, reload, replace };
}

// The program's settings, which are there with or without an open scene; reloaded on "remote",
// only the newest answer taken. A failed reload keeps what was shown and says why.
export function useSettings() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [loaded, setLoaded] = useState(false);
  const latest = useLatest();
  const reload = () => {
    const mine = latest();
    return invoke<Settings>('settings_get').then(
      (got) => {
        if (!mine()) return;
        setSettings(got);
        setFailure(null);
        setLoaded(true);
      },
      (e) => {
        if (!mine()) return;
        setFailure(e);
        setLoaded(true);
      },
    );
  };
  const replace = (got: Settings) => {
    latest();
    setSettings(got);
  };
  useEffect(() => void reload(), []);
  useRemote(() => void reload(), setFailure);
  return { settings, failure, loaded, reload, replace };
}

export const kNoScene = '열린 씬이 없습니다.';

export function isNoScene(e: unknown): boolean {
  const text = e instanceof Error ? e.message : String(e);
  return text.startsWith('열린 씬이 없');
}

// Whether the program answered that no scene is open (false until it answered); a scene opened
// later is seen on the next "remote".
export function useNoScene(): boolean {
  const { failure, loaded } = useWorkspace();
  return loaded && isNoScene(failure);
}

export const backendText: Record<string, string> = {
  chingmu: 'ChingMu',
  optitrack: 'OptiTrack',
  vicon: 'Vicon',
  vmc_in: 'VMC 입력',
  rigwise: 'Rigwise',
  face: '얼굴',
  fingers: '장갑',
};

export function sourceWord(key: string): string {
  return backendText[key] ?? key;
}

// What a source is doing, in one word, and how fast it receives.
export function sourceState(t: Telemetry | null, key: string): { tone: Tone; text: string; hz: number | null } {
  const s = t?.sources[key];
  if (!s) return { tone: 'off', text: '꺼짐', hz: null };
  const rates: (number | null)[] =
    key === 'face'
      ? Object.values(t?.face_hz ?? {})
      : key === 'fingers'
        ? (t?.gloves ?? []).map((g) => g.hz)
        : (t?.subject_hz ?? []).filter((r) => r.backend === key).map((r) => r.hz);
  const hz = rates.reduce<number | null>((m, r) => (r !== null && r > 0 ? Math.max(m ?? 0, r) : m), null);
  switch (s.state) {
    case 'stopped':
      return { tone: 'off', text: '꺼짐', hz };
    case 'connecting':
      return { tone: 'warn', text: '연결 중', hz };
    case 'retrying':
      return { tone: 'warn', text: '다시 연결 중', hz };
    case 'error':
      return { tone: 'bad', text: '오류', hz };
    default:
      return hz !== null ? { tone: 'good', text: '받는 중', hz } : { tone: 'warn', text: '연결됨 · 받는 것 없음', hz };
  }
}

// An actor's state as a performer reads it from across the room.
export function actorState(a: ActorLive | undefined, paused: boolean): { tone: Tone; text: string } {
  if (!a) return { tone: 'off', text: '상태 없음' };
  if (!a.enabled) return { tone: 'off', text: '꺼짐' };
  if (a.targets.length === 0) return { tone: 'bad', text: '보낼 곳 없음' };
  if (paused) return { tone: 'warn', text: '출력 멈춤' };
  const fresh = a.body_hz !== null && a.body_hz > 0 && (a.body_age_ms === null || a.body_age_ms < 1000);
  if (!fresh && !a.on_playback) return { tone: 'warn', text: '입력 없음' };
  return { tone: 'good', text: a.on_playback ? '재생 보내는 중' : '받는 중' };
}
