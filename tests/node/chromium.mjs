// Starts Debian's chromium (headless, through playwright-core) for the page checks. A start that
// never answers on its pipe (seen on a loaded two-core machine: three minutes without a reply) is
// given up after 90 s and tried once more, so one stuck browser start does not fail a page check.
import { chromium } from 'playwright-core';

export async function launchChromium() {
  const executablePath = process.env.PLIMO_CHROMIUM ?? '/usr/bin/chromium';
  // Without a GPU, headless chromium emulates one in software (SwiftShader) for its drawing; on a
  // loaded two-core machine that starved its start, an element's stability check and screenshots
  // for 90 s at a time. The pages draw only 2D canvases, which Skia's own software path draws.
  const args = ['--disable-gpu', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])];
  for (let attempt = 1; ; attempt++) {
    try {
      return await chromium.launch({ executablePath, args, headless: true, timeout: 90000 });
    } catch (e) {
      if (attempt >= 2 || e?.name !== 'TimeoutError') throw e;
      console.error(`chromium did not start within 90 s; starting it once more`);
    }
  }
}
