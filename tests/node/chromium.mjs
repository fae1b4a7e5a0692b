// Starts Debian's chromium (headless, through playwright-core) for the page checks. A start that
// never answers on its pipe (seen on a loaded two-core machine: three minutes without a reply) is
// given up after 90 s and tried once more, so one stuck browser start does not fail a page check.
import childProcess from 'node:child_process';
import { chromium } from 'playwright-core';

// playwright-core starts the browser in a session of its own (to end its process tree by group).
// The kernel schedules a session as a group of its own, and on a loaded machine whose tests were
// pinned to two cores it has left such a group runnable without a turn for minutes (the browser's
// start script waiting 81 s for 4 ms of processor time). So the browser stays in the check's session
// and process group: the check's caller ends it with the check, and the page checks end it
// themselves with browser.close().
function inThisSession(launch) {
  const spawn = childProcess.spawn;
  childProcess.spawn = (command, args, options) =>
    spawn(command, args, options?.detached ? { ...options, detached: false } : options);
  return launch().finally(() => {
    childProcess.spawn = spawn;
  });
}

export async function launchChromium() {
  const executablePath = process.env.PLIMO_CHROMIUM ?? '/usr/bin/chromium';
  // Without a GPU, headless chromium emulates one in software (SwiftShader) for its drawing; on a
  // loaded two-core machine that starved its start, an element's stability check and screenshots
  // for 90 s at a time. The pages draw only 2D canvases, which Skia's own software path draws.
  const args = ['--disable-gpu', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])];
  for (let attempt = 1; ; attempt++) {
    try {
      return await inThisSession(() => chromium.launch({ executablePath, args, headless: true, timeout: 90000 }));
    } catch (e) {
      if (attempt >= 2 || e?.name !== 'TimeoutError') throw e;
      console.error(`chromium did not start within 90 s; starting it once more`);
    }
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What `fn` answers once it answers something, asked every 100 ms; an error naming `what` when it
// has answered nothing for `ms`.
export async function until(what, fn, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}
