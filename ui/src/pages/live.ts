// The live events of the open scene as the pages use them: "telemetry" (the status every 50 ms)
// and "skeletons" (stick figures while a live view is on). Only the newest payload is kept.
import { useEffect, useState } from 'preact/hooks';
import { errorText, listen } from '../bridge';

export type Point = [number | null, number | null, number | null];

export interface SkeletonLayout {
  segments: { from: Point; to: Point; finger: boolean; bone: number }[];
  joints: Point[];
  head: Point | null;
  hips: Point | null;
}

export interface SourceState {
  state: string;
  error: string | null;
  detail: string;
  // Its receivers that get nothing (also said in the error or the detail), when there are any.
  not_receiving?: string[];
}

export interface ActorLive {
  id: number;
  name: string;
  enabled: boolean;
  body_hz: number | null;
  face_hz: number | null;
  hand_hz: (number | null)[];
  body_age_ms: number | null;
  pose_age_ms: number | null;
  frames_sent: number;
  targets: string[];
  on_playback: boolean;
  // Why a Rigwise actor solves nothing now, in the program's words.
  rigwise_problem?: string | null;
  // Why inputs it takes from get nothing (another receiver holds their port), when they do.
  not_receiving?: string[];
  face: (number | null)[] | null;
  skeleton: SkeletonLayout | null;
}

export interface Glove {
  performer: number;
  left: boolean;
  name: string;
  battery: number | null;
  hz: number | null;
  bend: (number | null)[];
}

export interface Prop {
  name: string;
  tracked: boolean;
  pos: Point;
  hz: number | null;
}

export interface RecordingStatus {
  active: boolean;
  take: string | null;
  elapsed_s: number | null;
  // Of all the take's actors together; each actor's own in actor_frames, in the order of actors.
  frames: number;
  actors: number[];
  actor_frames?: number[];
  last_error: string | null;
}

export interface PlayerTrack {
  name: string;
  performer_id: number;
  frames: number;
  targets: string[];
  muted: boolean;
  error: string | null;
}

export interface PlayerStatus {
  take: string;
  path: string;
  playing: boolean;
  finished: boolean;
  position_ms: number | null;
  start_ms: number | null;
  end_ms: number | null;
  speed: number | null;
  looping: boolean;
  loop_range: [number, number] | null;
  tracks: PlayerTrack[];
}

export interface Telemetry {
  sources: Record<string, SourceState>;
  discovered: { kind: string; backend: string | null; items: { id: number; name: string; detail: string }[] }[];
  actors: ActorLive[];
  gloves: Glove[];
  props: Prop[];
  datagrams: number;
  pps: number | null;
  send_errors: number;
  last_send_error: string | null;
  output_paused: boolean;
  playback_active: boolean;
  recording: RecordingStatus;
  face_hz: Record<string, number | null>;
  subject_hz: { backend: string; id: number; hz: number | null }[];
  player: PlayerStatus | null;
}

export interface SkeletonEntry {
  id: number;
  skeleton: SkeletonLayout;
}

// The newest payload of an event, null until the first one.
export function useEvent<T>(name: string, onError: (text: string) => void): T | null {
  const [last, setLast] = useState<T | null>(null);
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen(name, (payload) => setLast(payload as T)).then(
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
  }, [name]);
  return last;
}

export function useTelemetry(onError: (text: string) => void): Telemetry | null {
  return useEvent<Telemetry>('telemetry', onError);
}

export function num(v: number | null | undefined, digits = 1): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '-';
  return v.toFixed(digits);
}

export function ms(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '-';
  const s = Math.max(0, v) / 1000;
  const m = Math.floor(s / 60);
  return `${m}:${(s - m * 60).toFixed(2).padStart(5, '0')}`;
}
