// What the editing pages share: typed fields checked before anything is sent (Korean messages
// beside the field), drafts that remember what the user saw when they started typing (sent as
// `base` with the patch, so the program can refuse a field changed meanwhile elsewhere), list
// editors, confirmations, the pages' error line and the state pills.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { inWindow, invoke } from './bridge';
import { koText } from './korean';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Obj = { [key: string]: Json };

export function getPath(o: unknown, path: string): Json | undefined {
  let at: unknown = o;
  for (const k of path.split('.')) {
    if (at === null || typeof at !== 'object') return undefined;
    at = (at as Record<string, unknown>)[k];
  }
  return at as Json | undefined;
}

export function setPath(o: Obj, path: string, value: Json) {
  const keys = path.split('.');
  let at = o;
  for (const k of keys.slice(0, -1)) {
    const next = at[k];
    if (next === null || typeof next !== 'object' || Array.isArray(next)) at[k] = {};
    at = at[k] as Obj;
  }
  at[keys[keys.length - 1]] = value;
}

export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === undefined || b === undefined) return (a ?? null) === (b ?? null);
  if (typeof a === 'number' && typeof b === 'number') return Math.fround(a) === Math.fround(b);
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((x, i) => sameJson(x, bb[i]));
  }
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  const keys = new Set([...ka, ...kb]);
  for (const k of keys) {
    if (!sameJson((a as Record<string, unknown>)[k] ?? null, (b as Record<string, unknown>)[k] ?? null)) return false;
  }
  return true;
}

export interface Choice {
  value: Json;
  label: string;
}

export type Kind =
  | 'text'
  | 'name'
  | 'host'
  | 'optHost'
  | 'port'
  | 'int'
  | 'float'
  | 'optFloat'
  | 'bool'
  | 'choice'
  | 'file'
  | 'folder'
  | 'list';

export interface FieldSpec {
  key: string; // dotted path inside the object being edited
  label: string;
  kind: Kind;
  choices?: Choice[];
  min?: number;
  max?: number;
  pick?: { name: string; extensions: string[] };
  columns?: FieldSpec[]; // a list's columns, each row an object
  newRow?: (rows: Obj[]) => Obj;
  // A list's row as the program takes it, from its columns' values.
  rowOut?: (row: Obj) => Json;
  // A map edited as a list of rows: the rows from the map, the map from the rows (a key left out
  // is sent as null, which removes it).
  rowsIn?: (value: Json | undefined) => Json[];
  listOut?: (rows: Json[]) => Obj;
  placeholder?: string;
  hint?: string;
  suggest?: Choice[]; // offered while typing, any other value allowed
  empty?: Json; // what a blank optional field stands for (null unless told)
  disabled?: boolean; // shown, not editable, never sent
  wide?: boolean; // takes a whole row of the form, for a long value or placeholder
  takeFileId?: number; // a name that also names this actor's take files (the id is in the file name)
  f32?: boolean; // kept as a 32-bit float: a number beyond its range cannot be stored
  rangeError?: string; // a number outside min..max, said in the field's own words
  unique?: string[]; // a list's columns whose values no two rows may share
}

// What a control holds: the text typed, a switch's state, a choice's JSON, a list's rows.
export type Raw = string | boolean | RawRow[];
export type RawRow = Record<string, Raw>;

export function toRaw(spec: FieldSpec, value: Json | undefined): Raw {
  switch (spec.kind) {
    case 'bool':
      return value === true;
    case 'choice':
      return JSON.stringify(value ?? null);
    case 'list':
      return (spec.rowsIn ? spec.rowsIn(value) : Array.isArray(value) ? value : []).map((row) => {
        const out: RawRow = {};
        for (const c of spec.columns ?? []) out[c.key] = toRaw(c, getPath(row, c.key));
        return out;
      });
    case 'float':
    case 'optFloat':
      return typeof value === 'number' ? floatText(value) : value === null || value === undefined ? '' : String(value);
    default:
      return value === null || value === undefined ? '' : String(value);
  }
}

// A 32-bit float of the settings reaches the page as the double nearest to it (0.4 comes as
// 0.4000000059604645): shown in the fewest digits that read back as the same 32-bit float.
function floatText(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  for (let digits = 1; digits <= 9; digits++) {
    const shorter = Number(n.toPrecision(digits));
    if (Math.fround(shorter) === Math.fround(n)) return String(shorter);
  }
  return String(n);
}

const kHostChars = /^[A-Za-z0-9.\-:_%[\]]+$/;

// Only digits and dots is an IPv4 address or nothing: four numbers of 0 to 255.
function badIpv4(host: string): boolean {
  if (!/^[0-9.]+$/.test(host)) return false;
  const parts = host.split('.');
  return parts.length !== 4 || parts.some((p) => p === '' || p.length > 3 || Number(p) > 255);
}

const utf8 = new TextEncoder();

// The bytes of the name as the program writes it into a file name: letters, digits, blanks,
// '-', '.' and '_' as they are, anything else as one '_'.
function fileStemBytes(name: string): number {
  let n = 0;
  for (const ch of name) n += /[\p{L}\p{N} ._-]/u.test(ch) ? utf8.encode(ch).length : 1;
  return n;
}

// A number whose nearest 32-bit float is infinite is refused by the program's reader.
const kF32Range = '너무 큰 숫자예요. -3.4e38부터 3.4e38 사이로 적어 주세요.';

export type Checked = { ok: true; value: Json } | { ok: false; error: string };

function integer(text: string): number | null {
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) return null;
  return Number(t);
}

// The value a control's text stands for, or what is wrong with it, in Korean.
export function check(spec: FieldSpec, raw: Raw): Checked {
  const text = typeof raw === 'string' ? raw : '';
  switch (spec.kind) {
    case 'bool':
      return { ok: true, value: raw === true };
    case 'choice':
      try {
        return { ok: true, value: JSON.parse(text) as Json };
      } catch {
        return { ok: false, error: '목록에서 골라 주세요.' };
      }
    case 'name': {
      const t = text.trim();
      if (t === '') return { ok: false, error: '이름을 적어 주세요.' };
      // The take's temporary track file "<name>_<id>.ptk.gztmp" must fit a file name (255 bytes).
      if (spec.takeFileId !== undefined && fileStemBytes(t) + `_${spec.takeFileId}.ptk.gztmp`.length > 255) {
        return { ok: false, error: '이름이 너무 길어서 녹화 파일을 만들 수 없어요.' };
      }
      return { ok: true, value: spec.takeFileId !== undefined ? t : text };
    }
    case 'host':
    case 'optHost': {
      const t = text.trim();
      if (t === '') {
        return spec.kind === 'optHost' ? { ok: true, value: spec.empty ?? null } : { ok: false, error: '주소를 적어 주세요.' };
      }
      if (!kHostChars.test(t)) return { ok: false, error: '주소에 쓸 수 없는 글자가 있어요.' };
      if (badIpv4(t)) return { ok: false, error: '쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요.' };
      return { ok: true, value: t };
    }
    case 'port': {
      const n = integer(text);
      if (n === null || n < 1 || n > 65535) return { ok: false, error: '포트는 1부터 65535 사이의 정수로 적어 주세요.' };
      return { ok: true, value: n };
    }
    case 'int': {
      if (text.trim() === '' && spec.empty !== undefined) return { ok: true, value: spec.empty };
      const n = integer(text);
      const min = spec.min ?? 0;
      const max = spec.max ?? 4294967295;
      if (n === null || n < min || n > max) {
        return { ok: false, error: `${min}부터 ${max} 사이의 정수로 적어 주세요.` };
      }
      return { ok: true, value: n };
    }
    case 'float':
    case 'optFloat': {
      if (text.trim() === '' && spec.kind === 'optFloat') return { ok: true, value: spec.empty ?? null };
      const n = text.trim() === '' ? NaN : Number(text.trim());
      if (!Number.isFinite(n)) return { ok: false, error: '숫자로 적어 주세요.' };
      if (spec.f32 && !Number.isFinite(Math.fround(n))) return { ok: false, error: kF32Range };
      if ((spec.min !== undefined && n < spec.min) || (spec.max !== undefined && n > spec.max)) {
        return { ok: false, error: spec.rangeError ?? `${spec.min ?? '-∞'}부터 ${spec.max ?? '∞'} 사이로 적어 주세요.` };
      }
      return { ok: true, value: n };
    }
    case 'list': {
      const rows = Array.isArray(raw) ? raw : [];
      const out: Json[] = [];
      for (let i = 0; i < rows.length; i++) {
        const row: Obj = {};
        for (const c of spec.columns ?? []) {
          const r = check(c, rows[i][c.key] ?? toRaw(c, undefined));
          if (!r.ok) return { ok: false, error: `${i + 1}번째 줄 ${c.label}: ${r.error}` };
          setPath(row, c.key, r.value);
        }
        for (const key of spec.unique ?? []) {
          const twin = out.findIndex((o) => sameJson(getPath(o, key), getPath(row, key)));
          if (twin >= 0) {
            const label = spec.columns?.find((c) => c.key === key)?.label ?? key;
            return { ok: false, error: `${i + 1}번째 줄 ${label}: ${twin + 1}번째 줄과 같아요. 줄마다 다르게 적어 주세요.` };
          }
        }
        out.push(spec.rowOut ? spec.rowOut(row) : row);
      }
      return { ok: true, value: spec.listOut ? spec.listOut(out) : out };
    }
    default:
      return { ok: true, value: text };
  }
}

// A list cell's own problem, for marking it.
function cellBad(spec: FieldSpec, raw: Raw): boolean {
  return !check(spec, raw).ok;
}

interface DraftEntry {
  raw: Raw;
  seen: Json; // the field as read when the user started on it
}

export interface Draft {
  raw(spec: FieldSpec): Raw;
  set(spec: FieldSpec, raw: Raw): void;
  error(spec: FieldSpec): string | null;
  edited(key: string): boolean;
  dirty: boolean;
  reset(): void;
  // Drops the user's edit of this one field: it shows what the program has now.
  drop(spec: FieldSpec): void;
  // An edited field whose value changed elsewhere since the user started on it: what it is now.
  changedUnder(spec: FieldSpec): { now: Json } | null;
  // Takes what the program has now as what the user saw, for the fields under this field's
  // top-level member: the next save writes the user's value over the change made elsewhere.
  keepMine(spec: FieldSpec): void;
  // The fields the user did not touch that changed elsewhere since they started editing.
  movedUnder(specs: FieldSpec[]): FieldSpec[];
  // The checked values of the edited fields that differ from what was read, and what was read
  // of their top-level members when the user started on them (the `base` the program checks);
  // the first problem instead when one is wrong.
  collect(specs: FieldSpec[]): { values: Record<string, Json>; base: Record<string, Json> } | { error: string };
}

const top = (key: string) => key.split('.')[0];

// The drafts and typed fields on screen that hold edits not saved yet.
const unsaved = new Set<object>();
const unsavedWatchers = new Set<(held: boolean) => void>();
let unsavedSaid = false;

// Whether anything on screen holds an edit not saved yet.
export function hasUnsaved(): boolean {
  return unsaved.size > 0;
}

// Calls `fn` when the page starts or stops holding unsaved edits; answers the way to stop.
export function watchUnsaved(fn: (held: boolean) => void): () => void {
  unsavedWatchers.add(fn);
  return () => unsavedWatchers.delete(fn);
}

function unsavedMoved() {
  // Said after the render that changed it, once per change.
  queueMicrotask(() => {
    const held = unsaved.size > 0;
    if (held === unsavedSaid) return;
    unsavedSaid = held;
    unsavedWatchers.forEach((f) => f(held));
  });
}

// Marks what this component holds as unsaved while `dirty`: leaving the page or tab, reloading it
// and closing the window ask first.
export function useUnsaved(dirty: boolean) {
  const me = useRef({});
  // Kept as it renders, so a click that follows a key press at once already sees the edit.
  if (dirty !== unsaved.has(me.current)) {
    if (dirty) unsaved.add(me.current);
    else unsaved.delete(me.current);
    unsavedMoved();
  }
  useEffect(
    () => () => {
      if (unsaved.delete(me.current)) unsavedMoved();
    },
    [],
  );
}

// The user's edits of one object the program gave, kept apart from it: a reload under the page
// changes the fields the user has not touched and leaves the typed ones alone. `group` holds the
// drafts of one part of a page (the cards of one scene) while they hold edits not saved.
export function useDraft(read: unknown, group?: Set<object>): Draft {
  const [draft, setDraft] = useState<{ fields: Record<string, DraftEntry>; tops: Record<string, Json>; start: unknown }>({
    fields: {},
    tops: {},
    start: null,
  });
  const readNow = useRef(read);
  readNow.current = read;
  const fields = draft.fields;
  const dirty = Object.keys(fields).length > 0;
  useUnsaved(dirty);
  // The cards of one scene that hold edits, for the page to hold them when the scene changes.
  const me = useRef({});
  if (dirty) group?.add(me.current);
  else group?.delete(me.current);
  useEffect(
    () => () => {
      group?.delete(me.current);
    },
    [],
  );
  const raw = (spec: FieldSpec): Raw =>
    spec.key in fields ? fields[spec.key].raw : toRaw(spec, getPath(readNow.current, spec.key));
  return {
    raw,
    set: (spec, value) =>
      setDraft((d) => {
        const t = top(spec.key);
        return {
          fields: {
            ...d.fields,
            [spec.key]: {
              raw: value,
              seen: spec.key in d.fields ? d.fields[spec.key].seen : (getPath(readNow.current, spec.key) ?? null),
            },
          },
          tops: t in d.tops ? d.tops : { ...d.tops, [t]: getPath(readNow.current, t) ?? null },
          start: Object.keys(d.fields).length === 0 ? readNow.current : d.start,
        };
      }),
    error: (spec) => {
      if (!(spec.key in fields)) return null;
      const r = check(spec, fields[spec.key].raw);
      return r.ok ? null : r.error;
    },
    edited: (key) => key in fields,
    dirty,
    reset: () => setDraft({ fields: {}, tops: {}, start: null }),
    drop: (spec) =>
      setDraft((d) => {
        const rest = { ...d.fields };
        delete rest[spec.key];
        const t = top(spec.key);
        const tops = { ...d.tops };
        if (!Object.keys(rest).some((k) => top(k) === t)) delete tops[t];
        return Object.keys(rest).length === 0 ? { fields: {}, tops: {}, start: null } : { ...d, fields: rest, tops };
      }),
    changedUnder: (spec) => {
      if (!(spec.key in fields)) return null;
      const now = getPath(readNow.current, spec.key) ?? null;
      return sameJson(fields[spec.key].seen, now) ? null : { now };
    },
    keepMine: (spec) =>
      setDraft((d) => {
        const t = top(spec.key);
        const next: Record<string, DraftEntry> = {};
        for (const [k, e] of Object.entries(d.fields)) {
          next[k] = top(k) === t ? { raw: e.raw, seen: getPath(readNow.current, k) ?? null } : e;
        }
        return { ...d, fields: next, tops: { ...d.tops, [t]: getPath(readNow.current, t) ?? null } };
      }),
    movedUnder: (specs) =>
      Object.keys(fields).length === 0
        ? []
        : specs.filter(
            (spec) =>
              !(spec.key in fields) &&
              !sameJson(getPath(draft.start, spec.key) ?? null, getPath(readNow.current, spec.key) ?? null),
          ),
    collect: (specs) => {
      const values: Record<string, Json> = {};
      const base: Record<string, Json> = {};
      for (const spec of specs) {
        if (!(spec.key in fields) || spec.disabled) continue;
        const r = check(spec, fields[spec.key].raw);
        if (!r.ok) return { error: `${spec.label}: ${r.error}` };
        const seen = fields[spec.key].seen;
        if (sameJson(r.value, seen)) continue;
        let value = r.value;
        if (spec.listOut && seen !== null && typeof seen === 'object' && !Array.isArray(seen)) {
          const map = { ...(value as Obj) };
          for (const k of Object.keys(seen)) if (!(k in map)) map[k] = null;
          value = map;
        }
        values[spec.key] = value;
        base[top(spec.key)] = draft.tops[top(spec.key)] ?? null;
      }
      return { values, base };
    },
  };
}

// The patch of the changed fields and what the page read of their top-level members, both
// nested under `prefix` when one is given.
export function patchOf(
  values: Record<string, Json>,
  base: Record<string, Json>,
  prefix?: string,
): { patch: Obj; base: Obj } {
  const at = (k: string) => (prefix ? `${prefix}.${k}` : k);
  const patch: Obj = {};
  const read: Obj = {};
  for (const [k, v] of Object.entries(values)) setPath(patch, at(k), v);
  for (const [k, v] of Object.entries(base)) setPath(read, at(k), v);
  return { patch, base: read };
}

// The program names the fields that changed meanwhile by their keys; the page says them by the
// labels the user sees.
export function withLabels(text: string, specs: FieldSpec[], prefix = ''): string {
  const head = '그사이 다른 곳에서 바뀌었어요: ';
  if (!text.startsWith(head)) return text;
  const end = text.indexOf('. ', head.length);
  if (end < 0) return text;
  const names = text
    .slice(head.length, end)
    .split(', ')
    .map((path) => {
      const key = prefix && path.startsWith(`${prefix}.`) ? path.slice(prefix.length + 1) : path;
      const spec =
        specs.find((s) => s.key === key) ?? specs.find((s) => s.key.split('.')[0] === key.split('.')[0]);
      return spec ? spec.label : path;
    });
  return `${head}${[...new Set(names)].join(', ')}${text.slice(end)}`;
}

// Asks for a path with the native dialog, titled with what the field holds; the browser bridge
// has none and answers null.
export function pickPath(spec: FieldSpec): Promise<string | null> {
  const title = `${spec.label} 고르기`;
  return spec.kind === 'folder'
    ? invoke<string | null>('pick_folder', { title })
    : invoke<string | null>('pick_file', { name: spec.pick?.name ?? '', extensions: spec.pick?.extensions ?? [], title });
}

function Control(props: {
  spec: FieldSpec;
  raw: Raw;
  bad: boolean;
  onRaw: (raw: Raw) => void;
  onError: (text: string) => void;
  id: string;
  compact?: boolean;
}) {
  const { spec, raw } = props;
  // A browser has no file dialog: after 찾아보기 the field says so, and that the path can be typed.
  const [noPicker, setNoPicker] = useState(false);
  const cls = `input${props.bad ? ' bad' : ''}${props.compact ? ' cell' : ''}`;
  const listId = spec.suggest ? `${props.id}-suggest` : undefined;
  switch (spec.kind) {
    case 'bool':
      return (
        <label class="switch">
          <input
            type="checkbox"
            id={props.id}
            role="switch"
            aria-label={spec.label}
            checked={raw === true}
            onChange={(e) => props.onRaw((e.target as HTMLInputElement).checked)}
          />
          <span class="switch-text">{raw === true ? '켜짐' : '꺼짐'}</span>
        </label>
      );
    case 'choice':
      return (
        <select
          class={cls}
          id={props.id}
          aria-label={spec.label}
          value={typeof raw === 'string' ? raw : 'null'}
          onChange={(e) => props.onRaw((e.target as HTMLSelectElement).value)}
        >
          {(spec.choices ?? []).map((c) => (
            <option key={JSON.stringify(c.value)} value={JSON.stringify(c.value)}>
              {c.label}
            </option>
          ))}
        </select>
      );
    case 'file':
    case 'folder':
      return (
        <>
          <span class="path-field">
            <input
              class={cls}
              id={props.id}
              aria-label={spec.label}
              value={typeof raw === 'string' ? raw : ''}
              placeholder={spec.placeholder}
              onInput={(e) => props.onRaw((e.target as HTMLInputElement).value)}
            />
            <button
              class="btn"
              type="button"
              aria-label={`${spec.label} 찾아보기`}
              onClick={() =>
                pickPath(spec).then(
                  (p) => {
                    if (p !== null) props.onRaw(p);
                    else if (!inWindow()) setNoPicker(true);
                  },
                  (e) => props.onError(koText(e)),
                )
              }
            >
              찾아보기
            </button>
          </span>
          {noPicker && (
            <span class="field-note" role="status" data-testid="no-picker">
              {`${spec.kind === 'folder' ? '폴더를' : '파일을'} 고르는 창은 프로그램 창에서만 열려요. 경로를 직접 적어 주세요.`}
            </span>
          )}
        </>
      );
    default: {
      const numeric = ['port', 'int', 'float', 'optFloat'].includes(spec.kind);
      // A number's field is narrow, unless it has a placeholder to show whole.
      const narrow = numeric && spec.placeholder === undefined;
      return (
        <>
          <input
            class={`${cls}${narrow ? ' narrow' : ''}`}
            id={props.id}
            aria-label={spec.label}
            inputMode={numeric ? 'numeric' : undefined}
            list={listId}
            disabled={spec.disabled}
            value={typeof raw === 'string' ? raw : ''}
            placeholder={spec.placeholder}
            onInput={(e) => props.onRaw((e.target as HTMLInputElement).value)}
          />
          {spec.suggest && (
            <datalist id={listId}>
              {spec.suggest.map((c) => (
                <option key={String(c.value)} value={String(c.value)}>
                  {c.label}
                </option>
              ))}
            </datalist>
          )}
        </>
      );
    }
  }
}

let nextId = 0;
function useId(prefix: string): string {
  const id = useRef<string | null>(null);
  if (id.current === null) id.current = `${prefix}-${++nextId}`;
  return id.current;
}

// A value as the user reads it beside its field.
export function shownValue(spec: FieldSpec, value: Json | undefined): string {
  if (spec.kind === 'choice') {
    const c = (spec.choices ?? []).find((x) => sameJson(x.value, value ?? null));
    if (c) return c.label;
  }
  if (value === null || value === undefined || value === '') return '빈 값';
  if (spec.kind === 'bool') return value === true ? '켜짐' : '꺼짐';
  if (Array.isArray(value)) return `${value.length}줄`;
  if (typeof value === 'object') return '다른 값';
  return String(value);
}

// Beside a field the user is editing whose value changed elsewhere meanwhile: what it is now,
// and the two ways on. Nothing the user typed is replaced without their word.
function ChangedUnder(props: { spec: FieldSpec; draft: Draft }) {
  const c = props.draft.changedUnder(props.spec);
  if (c === null) return null;
  return (
    <div class="field-conflict" role="alert" data-testid="field-conflict">
      <span>
        {`그사이 다른 곳에서 '${shownValue(props.spec, c.now)}'(으)로 바뀌었어요. 적은 값을 저장하려면 "내 값 유지"를, 새 값을 쓰려면 "새 값 받기"를 눌러 주세요.`}
      </span>
      <button class="btn small" type="button" onClick={() => props.draft.keepMine(props.spec)}>
        내 값 유지
      </button>
      <button class="btn small" type="button" onClick={() => props.draft.drop(props.spec)}>
        새 값 받기
      </button>
    </div>
  );
}

// The fields the user did not touch that changed elsewhere while they were editing, named.
export function MovedNote(props: { draft: Draft; specs: FieldSpec[] }) {
  const moved = props.draft.movedUnder(props.specs);
  if (moved.length === 0) return null;
  return (
    <p class="card-note" role="status" data-testid="moved-note">
      {`그사이 다른 곳에서 바뀌었어요: ${moved.map((m) => m.label).join(', ')}. 지금 값이 보이고 있어요. 저장하기 전에 확인해 주세요.`}
    </p>
  );
}

// One field: its label, its control and, beside it, what is wrong with it (a fixed place, so a
// message never moves the controls under the pointer).
export function Field(props: { spec: FieldSpec; draft: Draft; onError: (text: string) => void; testid?: string }) {
  const { spec, draft } = props;
  const id = useId('f');
  const error = draft.error(spec);
  if (spec.kind === 'list') return <ListField {...props} />;
  return (
    <div
      class={`field${spec.wide ? ' wide' : ''}${draft.edited(spec.key) ? ' edited' : ''}`}
      data-field={spec.key}
      data-testid={props.testid}
    >
      <label class="field-label" for={id}>
        {spec.label}
      </label>
      <div class="field-control">
        <Control
          spec={spec}
          raw={draft.raw(spec)}
          bad={error !== null}
          onRaw={(r) => draft.set(spec, r)}
          onError={props.onError}
          id={id}
        />
        {spec.hint && <span class="muted field-hint">{spec.hint}</span>}
      </div>
      <div class="field-error" role={error ? 'alert' : undefined}>
        {error ?? ''}
      </div>
      <ChangedUnder spec={spec} draft={draft} />
    </div>
  );
}

function ListField(props: { spec: FieldSpec; draft: Draft; onError: (text: string) => void }) {
  const { spec, draft } = props;
  const id = useId('l');
  const rows = (draft.raw(spec) as RawRow[]) ?? [];
  const columns = spec.columns ?? [];
  const error = draft.error(spec);
  const setRows = (next: RawRow[]) => draft.set(spec, next);
  return (
    <div class={`field list${draft.edited(spec.key) ? ' edited' : ''}`} data-field={spec.key}>
      <div class="field-label">{spec.label}</div>
      <div class="field-control">
        {rows.length === 0 ? (
          <p class="muted">없어요.</p>
        ) : (
          <table class="grid list-grid">
            <thead>
              <tr>
                {columns.map((c) => (
                  <th key={c.key}>{c.label}</th>
                ))}
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((row, i) => (
                <tr key={i} data-row={i}>
                  {columns.map((c) => {
                    const cell = row[c.key] ?? toRaw(c, undefined);
                    return (
                      <td key={c.key}>
                        <Control
                          spec={{ ...c, label: `${i + 1}번째 ${c.label}` }}
                          raw={cell}
                          bad={draft.edited(spec.key) && cellBad(c, cell)}
                          compact
                          id={`${id}-${i}-${c.key}`}
                          onRaw={(r) => setRows(rows.map((x, j) => (j === i ? { ...x, [c.key]: r } : x)))}
                          onError={props.onError}
                        />
                      </td>
                    );
                  })}
                  <td class="actions">
                    <button
                      class="btn"
                      type="button"
                      aria-label={`${i + 1}번째 ${spec.label} 빼기`}
                      onClick={() => setRows(rows.filter((_, j) => j !== i))}
                    >
                      빼기
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <button
          class="btn"
          type="button"
          onClick={() => {
            const made = spec.newRow ? spec.newRow(rows.map((r) => rowValues(columns, r))) : {};
            const row: RawRow = {};
            for (const c of columns) row[c.key] = toRaw(c, getPath(made, c.key));
            setRows([...rows, row]);
          }}
        >
          {spec.label} 추가
        </button>
      </div>
      <div class="field-error" role={error ? 'alert' : undefined}>
        {error ?? ''}
      </div>
      <ChangedUnder spec={spec} draft={draft} />
    </div>
  );
}

// A row's values as far as they read (for picking the next free id or port).
function rowValues(columns: FieldSpec[], row: RawRow): Obj {
  const out: Obj = {};
  for (const c of columns) {
    const r = check(c, row[c.key] ?? '');
    if (r.ok) setPath(out, c.key, r.value);
  }
  return out;
}

// The highest of a number column plus one, or `first`.
export function nextNumber(rows: Obj[], key: string, first: number): number {
  let best: number | null = null;
  for (const r of rows) {
    const v = getPath(r, key);
    if (typeof v === 'number') best = best === null ? v : Math.max(best, v);
  }
  return best === null ? first : Math.min(best + 1, key.endsWith('port') ? 65535 : 4294967295);
}

// The line under a page's head: the page's own problem, in Korean, the program's words kept in
// the tooltip.
export function PageError(props: { error: unknown }) {
  if (props.error === null || props.error === undefined) return null;
  const original = props.error instanceof Error ? props.error.message : String(props.error);
  return (
    <p class="page-error" role="alert" data-testid="page-error" title={original}>
      {koText(props.error)}
    </p>
  );
}

// The questions open, the newest last: only that one takes keys and keeps the focus.
const openQuestions: object[] = [];

// Asks before something that cannot be undone; the page stays as it is until an answer, and the
// focus stays in the question: Tab and Shift+Tab go round its buttons, never to the page behind.
export function Confirm(props: {
  title: string;
  children: ComponentChildren;
  yes: string;
  no?: string;
  onYes: () => void;
  onNo: () => void;
}) {
  // The focus starts on the safe answer: Enter or a stray key press never confirms.
  const no = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const me = {};
    openQuestions.push(me);
    const newest = () => openQuestions[openQuestions.length - 1] === me;
    no.current?.focus();
    const inside = (el: EventTarget | null) => el instanceof Node && box.current !== null && box.current.contains(el);
    const key = (e: KeyboardEvent) => {
      if (!newest()) return;
      if (e.key === 'Escape') props.onNo();
      if (e.key !== 'Tab' || box.current === null) return;
      const stops = Array.from(
        box.current.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'),
      ).filter((el) => !el.hasAttribute('disabled'));
      if (stops.length === 0) return;
      const first = stops[0];
      const last = stops[stops.length - 1];
      const at = document.activeElement;
      if (!inside(at) || (e.shiftKey && at === first) || (!e.shiftKey && at === last)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      }
    };
    // Focus that reaches the page behind some other way (a click, a script) comes back.
    const focus = (e: FocusEvent) => {
      if (newest() && !inside(e.target)) no.current?.focus();
    };
    window.addEventListener('keydown', key);
    document.addEventListener('focusin', focus);
    return () => {
      openQuestions.splice(openQuestions.indexOf(me), 1);
      window.removeEventListener('keydown', key);
      document.removeEventListener('focusin', focus);
    };
  }, []);
  return (
    <div class="modal-back">
      <div class="modal" role="dialog" aria-modal="true" aria-label={props.title} ref={box}>
        <h2>{props.title}</h2>
        <div class="modal-body">{props.children}</div>
        <div class="row modal-buttons">
          <button class="btn" ref={no} onClick={props.onNo}>
            {props.no ?? '취소'}
          </button>
          <button class="btn danger" onClick={props.onYes}>
            {props.yes}
          </button>
        </div>
      </div>
    </div>
  );
}

// Leaving what is shown (another page, another tab) while a form on it holds edits not saved
// asks first, with keeping on editing as the safe answer; otherwise it goes at once. The question
// is rendered where `asking` is put.
export function useLeave(): { leave: (go: () => void) => void; asking: ComponentChildren } {
  const [pending, setPending] = useState<(() => void) | null>(null);
  const leave = (go: () => void) => {
    if (unsaved.size === 0) go();
    else setPending(() => go);
  };
  const asking =
    pending === null ? null : (
      <Confirm
        title="저장하지 않은 변경"
        no="계속 편집"
        yes="버리고 나가기"
        onNo={() => setPending(null)}
        onYes={() => {
          setPending(null);
          pending();
        }}
      >
        <p>저장하지 않은 변경이 있어요. 나가면 적은 값이 사라져요.</p>
      </Confirm>
    );
  return { leave, asking };
}

export type Tone = 'good' | 'warn' | 'bad' | 'off';

export function Pill(props: { tone: Tone; children: ComponentChildren; testid?: string }) {
  return (
    <span class={`pill ${props.tone}`} data-testid={props.testid}>
      {props.children}
    </span>
  );
}

// Keeps only the answer of the newest call: a reload that started earlier never overwrites the
// answer of one that started later.
export function useLatest(): () => () => boolean {
  const seq = useRef(0);
  return () => {
    const mine = ++seq.current;
    return () => mine === seq.current;
  };
}
