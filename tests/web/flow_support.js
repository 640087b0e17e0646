// What the browser flows share: the browser driver, waiting for a condition, checks, and a
// headless chromium with a fresh profile folder that goes when the process ends.
"use strict";

const fs = require("fs");
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  console.error("playwright-core is missing: run scripts/install_deps.sh (npm ci in tests/web)");
  process.exit(2);
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Calls fn until it gives something true (or ms have passed: then throws with the last answer).
async function until(what, fn, ms, every) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + last + ")");
    await sleep(every);
  }
}

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

// Debian's chromium, headless, in a profile folder of its own (playwright passes it as
// --user-data-dir). Returns { context, userDir }.
async function launch() {
  const userDir = fs.mkdtempSync("/tmp/vt_chromium.");
  process.on("exit", () => fs.rmSync(userDir, { recursive: true, force: true }));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1200, height: 900 },
  });
  return { context, userDir };
}

module.exports = { sleep, until, check, launch };
