// What the pages share: the program's answers as types, and a reload on the event "remote"
// (a local API client changed something behind the page's back).
import { useEffect } from 'preact/hooks';
import { errorText, listen } from '../bridge';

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

export interface Actor {
  id: number;
  name: string;
  enabled: boolean;
  outputs: OutputTarget[];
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

export interface Workspace {
  scene_name: string | null;
  settings: unknown;
  scene: Scene;
  issues: SceneIssue[];
  recordings_dir: string;
}

export function useRemote(reload: () => void, onError: (text: string) => void) {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen('remote', () => reload()).then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      (e) => onError(errorText(e)),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}
