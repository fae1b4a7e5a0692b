// Checks the local API's OpenAPI document with outside tools, then calls every operation it
// describes against the running instance that served it.
//
//   node openapi-check.mjs <document.json> <base-url> <token> <capture-port>
//
// 1. Redocly's lint with redocly.yaml beside this script (the strict recommended rules).
// 2. swagger-parser's `validate` (the OpenAPI 3.1 schema and its own semantic checks).
// 3. Every operation over loopback: each request's path and query values and body are checked
//    with ajv (JSON Schema 2020-12) against the operation's parameters and requestBody before it
//    is sent, the token goes only where the operation asks for it, and each answer must have the
//    envelope its response description names. The operationIds must be the operations of
//    GET /v1/capabilities plus get_openapi and stream_events.
//
// The instance has the scene "Stage" open with actors 1 and 2 fed by VMC; the second actor sends
// to <capture-port>. Exit 0 when everything holds, else 1 with the tools' own output.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import SwaggerParser from '@apidevtools/swagger-parser';
import { getTotals, lint, loadConfig } from '@redocly/openapi-core';
import Ajv2020 from 'ajv/dist/2020.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const [docFile, baseUrl, token, capturePortText] = process.argv.slice(2);
const capturePort = Number(capturePortText);
const doc = JSON.parse(fs.readFileSync(docFile, 'utf8'));
const failures = [];

function fail(what, detail) {
  failures.push(`${what}: ${detail}`);
  console.error(`FAIL ${what}: ${detail}`);
}

// ---- 1. Redocly ------------------------------------------------------------------------------

// Redocly's lint engine as a library: its command line needs a newer Node.js than Debian 12's.
try {
  const config = await loadConfig({ configPath: path.join(here, 'redocly.yaml') });
  const problems = await lint({ ref: docFile, config });
  const totals = getTotals(problems);
  if (totals.errors > 0) {
    const listed = problems.map((p) => `${p.ruleId} at ${p.location[0]?.pointer ?? '?'}: ${p.message}`);
    fail('redocly lint', `${totals.errors} errors\n${listed.join('\n')}`);
  } else {
    console.log('redocly lint: ok');
  }
} catch (e) {
  fail('redocly lint', e.stack ?? e.message);
}

// ---- 2. swagger-parser -----------------------------------------------------------------------

try {
  await SwaggerParser.validate(structuredClone(doc));
  console.log('swagger-parser validate: ok');
} catch (e) {
  fail('swagger-parser validate', e.message);
}

// ---- 3. Every operation ----------------------------------------------------------------------

const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });

// The two envelopes the response descriptions name.
const envelopes = new Map([
  [
    '{ok:true, data, ts}',
    ajv.compile({
      type: 'object',
      properties: { ok: { const: true }, data: true, ts: { type: 'integer', minimum: 0 } },
      required: ['ok', 'data', 'ts'],
      additionalProperties: false,
    }),
  ],
  [
    '{ok:false, error:{code, message, details?}, ts}',
    ajv.compile({
      type: 'object',
      properties: {
        ok: { const: false },
        error: {
          type: 'object',
          properties: {
            code: { type: 'string', pattern: '^[A-Z][A-Z_]*$' },
            message: { type: 'string', minLength: 1 },
            details: true,
          },
          required: ['code', 'message'],
          additionalProperties: false,
        },
        ts: { type: 'integer', minimum: 0 },
      },
      required: ['ok', 'error', 'ts'],
      additionalProperties: false,
    }),
  ],
]);

const operations = new Map();
for (const [template, item] of Object.entries(doc.paths ?? {})) {
  for (const [method, op] of Object.entries(item)) {
    if (operations.has(op.operationId)) fail('operationId', `${op.operationId} appears twice`);
    operations.set(op.operationId, { template, method: method.toUpperCase(), op });
  }
}
const called = new Set();
// Seconds the server advertises per operation (from the capabilities answer).
const timeouts = new Map();

function check(schema, value, what) {
  let validate;
  try {
    validate = ajv.compile(schema);
  } catch (e) {
    fail(what, `schema does not compile: ${e.message}`);
    return;
  }
  if (!validate(value)) fail(what, `${JSON.stringify(value)} against ${JSON.stringify(schema)}: ${ajv.errorsText(validate.errors)}`);
}

function send(method, target, headers, body, timeoutMs) {
  return new Promise((resolve, reject) => {
    const url = new URL(target, baseUrl);
    const req = http.request(url, { method, headers, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The request as the document describes it: path values, query values and body, each checked
// against the operation's schemas before anything is sent.
function request(name, { path: pathValues = {}, query = {}, body } = {}) {
  const entry = operations.get(name);
  if (!entry) {
    fail(name, 'not in the document');
    return null;
  }
  called.add(name);
  const { template, method, op } = entry;
  const params = op.parameters ?? [];
  let target = template;
  for (const p of params.filter((p) => p.in === 'path')) {
    if (!(p.name in pathValues)) {
      fail(name, `path parameter ${p.name} not given`);
      continue;
    }
    check(p.schema, pathValues[p.name], `${name} path parameter ${p.name}`);
    target = target.replace(`{${p.name}}`, encodeURIComponent(String(pathValues[p.name])));
  }
  for (const key of Object.keys(pathValues)) {
    if (!params.some((p) => p.in === 'path' && p.name === key)) fail(name, `path value ${key} is not a parameter`);
  }
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    const p = params.find((p) => p.in === 'query' && p.name === key);
    if (!p) {
      fail(name, `query value ${key} is not a parameter`);
      continue;
    }
    check(p.schema, value, `${name} query parameter ${key}`);
    search.append(key, String(value));
  }
  for (const p of params.filter((p) => p.in === 'query' && p.required)) {
    if (!(p.name in query)) fail(name, `required query parameter ${p.name} not given`);
  }
  if (search.size > 0) target += `?${search}`;

  const headers = {};
  if (op.security?.some((s) => 'bearer' in s)) headers.Authorization = `Bearer ${token}`;
  let text;
  if (body !== undefined) {
    if (!op.requestBody) {
      fail(name, 'the operation takes no body');
    } else {
      const schema = op.requestBody.content['application/json'].schema;
      check(schema, body, `${name} body`);
      // The body schema leaves extra members open: only documented ones may be sent.
      for (const key of Object.keys(body ?? {})) {
        if (!(key in (schema.properties ?? {}))) fail(name, `body member ${key} is not a documented property`);
      }
    }
    text = JSON.stringify(body);
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = Buffer.byteLength(text);
  } else if (op.requestBody?.required) {
    fail(name, 'the operation needs a body');
  }
  return { method, target, headers, text, op };
}

// Calls an operation and gives the answer's envelope; `status` is the status expected.
async function call(name, args = {}, status = 200) {
  const r = request(name, args);
  if (!r) return null;
  const waitMs = ((timeouts.get(name) ?? 30) + 5) * 1000;
  let answer;
  try {
    answer = await send(r.method, r.target, r.headers, r.text, waitMs);
  } catch (e) {
    fail(name, `${r.method} ${r.target}: ${e.message}`);
    return null;
  }
  let value;
  try {
    value = JSON.parse(answer.text);
  } catch {
    fail(name, `${r.method} ${r.target}: answer is not JSON: ${answer.text}`);
    return null;
  }
  const response = r.op.responses[String(answer.status)] ?? (answer.status === 200 ? undefined : r.op.responses.default);
  const validate = response && envelopes.get(response.description);
  if (!validate) {
    fail(name, `no envelope described for status ${answer.status}: ${JSON.stringify(response)}`);
  } else if (!validate(value)) {
    fail(name, `${answer.text} is not "${response.description}": ${ajv.errorsText(validate.errors)}`);
  }
  if (answer.status !== status) fail(name, `${r.method} ${r.target}: status ${answer.status}, expected ${status}: ${answer.text}`);
  console.log(`${name}: ${answer.status}`);
  return value;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Public routes first: the document itself comes back bare and the same.
await call('get_health');
for (const r of [request('get_openapi')].filter(Boolean)) {
  const answer = await send(r.method, r.target, r.headers, undefined, 35000);
  if (answer.status !== 200 || !isDeepStrictEqual(JSON.parse(answer.text), doc)) {
    fail('get_openapi', `status ${answer.status}, not the same document: ${answer.text.slice(0, 200)}`);
  }
  if ('Authorization' in r.headers) fail('get_openapi', 'asks for the token');
  console.log(`get_openapi: ${answer.status}`);
}

await call('get_info');
await call('get_local_ips');
const caps = await call('get_capabilities');
{
  const served = (caps?.data?.operations ?? []).map((o) => o.name);
  for (const o of caps?.data?.operations ?? []) timeouts.set(o.name, o.timeout_s);
  const expected = [...served, 'get_openapi', 'stream_events'].sort();
  const documented = [...operations.keys()].sort();
  if (!isDeepStrictEqual(documented, expected)) {
    fail('operationIds', `document ${JSON.stringify(documented)} but capabilities ${JSON.stringify(expected)}`);
  }
}
await call('list_models');
await call('get_state', { query: { fields: 'actors,recording', skeleton: true } });
await call('get_metrics');
const settings = await call('get_settings');
await call('patch_settings', { body: { patch: { output: { mirror: true } }, revision: settings?.data?.revision } });
await call('set_output_paused', { body: { paused: true } });
await call('set_output_paused', { body: { paused: false } });
// The face tracker answers with its camera off; registering then needs a visible face.
await call('get_facecam');
await call('register_facecam', { body: { track_id: 1, name: 'A', slot: 0 } }, 400);

// Scenes: the open one rewritten as it is, a throw-away one made, copied and renamed.
await call('list_scenes');
const current = await call('get_current_scene');
await call('put_current_scene', { body: { scene: current?.data?.scene, revision: current?.data?.revision } });
await call('get_scene', { path: { name: 'Stage' } });
await call('create_scene', { body: { name: 'Spare' } });
const copy = await call('duplicate_scene', { path: { name: 'Spare' } });
await call('rename_scene', { path: { name: 'Spare' }, body: { new_name: 'Spare 2' } });

// Actors: a throw-away one, disabled, made and read.
await call('list_actors');
await call('get_actor', { path: { id: 1 } });
await call('put_actor', {
  path: { id: 9 },
  body: {
    name: 'Temp',
    enabled: false,
    body: { backend: 'vmc_in', id: 1 },
    face: null,
    fingers: null,
    finger_amplify: 1.0,
    face_amplify: 1.0,
    outputs: [{ host: '127.0.0.1', port: capturePort }],
    allow_conflict: true,
  },
});
await call('get_actor', { path: { id: 9 } });
// The Rigwise status of a scene without self-retargeted actors: no actors, the solver's versions.
const rigwise = await call('get_rigwise');
const noRigwise = { actors: [], solver: { solverAbi: 1, actorAbi: 1, cmControls: 4, limbRollGuard: 1 } };
if (JSON.stringify(rigwise?.data) !== JSON.stringify(noRigwise)) fail('get_rigwise', JSON.stringify(rigwise?.data));
// The Rigwise actor routes on a scene without self-retargeted actors: refused, no size fit.
await call('rigwise_prepare_mesh', { path: { id: 1 } }, 400);
await call('rigwise_finger_model', { path: { id: 1 } }, 400);
await call('rigwise_size_fit', { path: { id: 1 }, body: { seconds: 10, apply: false } }, 400);
await call('get_rigwise_size_fit', { path: { id: 1 } });
await call('rigwise_ai_map', { path: { id: 1 }, body: { roles: ['Toe.L'], apply: false } }, 400);

await call('list_sources');
await call('reconnect_source', { path: { key: 'vmc_in' } });
// The face calibration with the camera off: a start is refused, a cancel with nothing running succeeds.
await call('get_face_calibration');
await call('start_face_calibration', { body: { seconds: 30 } }, 409);
await call('cancel_face_calibration');

// A take of both actors, exported and played back with every playback control.
await call('get_recording');
await call('start_recording', { body: { name: 'openapi-take', actors: [1, 2], fps: 30 } });
// Some frames in the take before it stops, however slow the instance runs.
for (const until = Date.now() + 30000; Date.now() < until; await sleep(200)) {
  const r = await call('get_recording');
  if ((r?.data?.recording?.frames ?? 0) >= 15) break;
}
await call('stop_recording');
await call('list_takes');
await call('export_take', { body: { take: 'openapi-take', format: 'bvh' } });
await call('get_playback');
await call('start_playback', { body: { take: 'openapi-take', loop: true, speed: 1 } });
await call('pause_playback');
await call('resume_playback');
await call('seek_playback', { body: { ms: 0 } });
await call('set_playback_speed', { body: { speed: 1.5 } });
// Within the take: a loop that ends after it is refused.
await call('set_playback_loop', { body: { on: true, start_ms: 0, end_ms: 150 } });
await call('mute_track', { body: { track: 0, muted: true } });
await call('set_playback_fx', { body: { fx: { step: { every: 2 }, smooth: true, denoise: false } } });
await call('stop_playback');

await call('get_logs', { query: { since: 0, limit: 50, level: 'info' } });
await call('tail_log_file', { query: { tail: 20, grep: 'API', previous: false } });
await call('get_diag_summary');
await call('run_self_test');
await call('capture_vmc', { body: { port: capturePort, seconds: 0.5 } });

// The event stream: its head says text/event-stream, as its 200 response does.
for (const r of [
  request('stream_events', { query: { topics: 'state,log', interval_ms: 100, fields: 'scene', skeleton: false } }),
].filter(Boolean)) {
  const described = r.op.responses['200']?.description;
  try {
    const first = await new Promise((resolve, reject) => {
      const req = http.request(new URL(r.target, baseUrl), { method: r.method, headers: r.headers }, (res) => {
        let got = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          got += c;
          if (got.includes('event: state')) {
            req.destroy();
            resolve({ status: res.statusCode, type: res.headers['content-type'], got });
          }
        });
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], got }));
      });
      req.setTimeout(30000, () => req.destroy(new Error('no state event within 30 s')));
      req.on('error', reject);
      req.end();
    });
    if (first.status !== 200 || !first.type?.startsWith(described) || !first.got.includes('event: state')) {
      fail('stream_events', `status ${first.status}, type ${first.type}, described ${described}: ${first.got}`);
    }
    console.log(`stream_events: ${first.status}`);
  } catch (e) {
    fail('stream_events', e.message);
  }
}

// Last the calls that remove or close something, then refusals in the error envelope.
await call('delete_actor', { path: { id: 9 } });
await call('get_actor', { path: { id: 9 } }, 404);
if (typeof copy?.data?.name === 'string') await call('delete_scene', { path: { name: copy.data.name } });
else fail('duplicate_scene', `no name of the copy: ${JSON.stringify(copy)}`);
await call('delete_scene', { path: { name: 'Spare 2' } });
await call('get_scene', { path: { name: 'Spare 2' } }, 404);
await call('clear_logs');
await call('close_scene');
await call('get_state', {}, 409);
await call('open_scene', { path: { name: 'Stage' } });
await call('get_state', { query: { fields: 'scene' } });

for (const name of operations.keys()) {
  if (!called.has(name)) fail('coverage', `${name} was not called`);
}

if (failures.length > 0) {
  console.error(`${failures.length} failure(s)`);
  process.exit(1);
}
console.log('all checks passed');
