// Reads the local API's event stream with the `eventsource` package, as an outside client would.
//
//   node sse_client.mjs <url> <token> <wanted> <timeout-ms>
//
// <wanted> is "state=2,log=1,sources=1": the script ends once that many events of each name have
// come. Every event is printed as one JSON line {"event","id","data"}; the end is {"done":true},
// a refused or failed stream {"error":<status or null>,"message":...} (exit 3), a time-out
// {"timeout":true} (exit 2).
import { EventSource } from 'eventsource';

const [url, token, wantedText, timeoutText] = process.argv.slice(2);
const wanted = new Map();
for (const part of (wantedText ?? '').split(',').filter(Boolean)) {
  const [name, count] = part.split('=');
  wanted.set(name, Number(count));
}
const seen = new Map();

const es = new EventSource(url, {
  fetch: (input, init) =>
    fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${token}` } }),
});

function finish(line, code) {
  console.log(JSON.stringify(line));
  es.close();
  process.exit(code);
}

setTimeout(() => finish({ timeout: true }, 2), Number(timeoutText ?? 10000));

function done() {
  for (const [name, count] of wanted) {
    if ((seen.get(name) ?? 0) < count) return false;
  }
  return true;
}

for (const name of ['state', 'log', 'sources']) {
  es.addEventListener(name, (event) => {
    console.log(JSON.stringify({ event: name, id: event.lastEventId, data: JSON.parse(event.data) }));
    seen.set(name, (seen.get(name) ?? 0) + 1);
    if (done()) finish({ done: true }, 0);
  });
}

es.onerror = (err) => {
  // A refused stream (an error status) is not retried by the client; a dropped one would be.
  finish({ error: err.code ?? null, message: err.message ?? '' }, 3);
};
