// The status panel's summary in Debian's headless chromium, state by state: the real web
// server and CGI, a signed-in NAS user, and a stand-in serving the summary document at the
// user's summary socket (the test writes what it serves). In sync; syncing with progress
// bars; problems with what to do (hostile names shown as text, a conflict copy with both
// names); held deletions and a halted sync folder with the buttons that answer them; off;
// on but not running; signed out. Run by tests/e2e/test_webpage.py:
//   node summary_flow.js CONFIG.json
// CONFIG: base, sid, doc_file, ctl, user, auth_file, shot_dir. Exits 0 when every step held.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const support = require("./flow_support");
const { sleep, check } = support;

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const STEP_MS = 30000;

function until(what, fn, ms = STEP_MS, every = 200) { return support.until(what, fn, ms, every); }

// What the stand-in serves from now on (read again for every client).
function serve(doc) {
  const tmp = cfg.doc_file + ".tmp";
  fs.writeFileSync(tmp, typeof doc === "string" ? doc : JSON.stringify(doc), { mode: 0o644 });
  fs.chmodSync(tmp, 0o644);
  fs.renameSync(tmp, cfg.doc_file);
}

function ctl(...args) {
  execFileSync(cfg.ctl, args, { stdio: ["ignore", "ignore", "pipe"] });
}

async function text(page, sel) { return (await page.locator(sel).textContent()) || ""; }

async function shot(page, name) {
  if (cfg.shot_dir) await page.locator("#status-card").screenshot({ path: path.join(cfg.shot_dir, name) });
}

const NOW = Math.floor(Date.now() / 1000);
const HOSTILE = "/<img src=x onerror=\"document.title='owned'\">.txt";

async function main() {
  const { context, userDir } = await support.launch();
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  let step = "start";
  try {
    step = "in sync: \"Up to date\" and how many files";
    serve({ state: "in_sync", files_in_sync: 1234, last_in_sync: NOW, updated: NOW });
    await page.goto(cfg.base + "/#sid=" + cfg.sid);
    await page.locator("#app").waitFor({ state: "visible" });
    await until("Up to date", async () => (await text(page, "#sum-state")) === "Up to date");
    check((await text(page, "#sum-left")) === "1234 files in sync.", "files in sync: " + await text(page, "#sum-left"));
    check(!(await page.locator("#sum-progress").isVisible()), "no progress bar when in sync");
    check(!(await page.locator("#sum-problems").isVisible()), "no problems listed");
    check(!(await page.locator("#guard").isVisible()), "no guard answers");
    check((await text(page, "#status-msg")) === "", "no 'not running' line beside the summary");
    await shot(page, "status-in-sync.png");

    step = "a long first sync: what is left, when it was last up to date, progress bars";
    serve({ state: "syncing", files_in_sync: 40, pending_upload: 12, pending_download: 3, bytes_pending: 3400000,
            last_in_sync: NOW - 3600, progress: { files_done: 40, files_total: 120, bytes_done: 2500000000,
                                                   bytes_total: 10000000000 } });
    await until("Syncing", async () => (await text(page, "#sum-state")) === "Syncing");
    check((await text(page, "#sum-left")) === "12 files to upload, 3 files to download, 3.4 MB left.",
          "what is left: " + await text(page, "#sum-left"));
    check(/^Last up to date: /.test(await text(page, "#sum-last")), "last up to date shown");
    check(await page.locator("#sum-progress").isVisible(), "progress bars shown");
    check((await text(page, "#sum-files-text")) === "40 of 120", "files progress");
    check((await text(page, "#sum-bytes-text")) === "2.5 GB of 10 GB", "bytes progress: " + await text(page, "#sum-bytes-text"));
    check(await page.locator("#sum-files-bar").getAttribute("aria-valuenow") === "33", "files bar at 33 %");
    check(await page.locator("#sum-bytes-bar").getAttribute("aria-valuenow") === "25", "bytes bar at 25 %");
    await shot(page, "status-syncing.png");

    step = "problems: each path with what is wrong and what to do; names are text, never markup";
    serve({ state: "in_sync", files_in_sync: 80, last_in_sync: NOW, problems_more: 5, problems: [
      { path: "/videos/holiday.mkv", side: "nas", kind: "too_large", text: "6.2 GB, the limit is 5 GB", since: NOW },
      { path: HOSTILE, side: "cloud", kind: "name_not_allowed", text: "<b>bold</b>", since: NOW },
      { path: "/report.docx", side: "nas", kind: "conflict_copy", text: "",
        copy: "/report (conflict 2026-12-18).docx", since: NOW },
      { path: "/projects/current", side: "nas", kind: "link_skipped", text: "", since: NOW },
      { path: "/backup.tar", side: "cloud", kind: "no_space", text: "", since: NOW },
    ] });
    await until("the problems list", async () => (await page.locator("#sum-problem-list li").count()) === 5);
    const items = page.locator("#sum-problem-list li");
    check((await items.nth(0).locator(".p-path").textContent()) === "/videos/holiday.mkv", "first path");
    check(/Too large to sync\./.test(await items.nth(0).textContent()), "too large in words");
    check(/What to do: Raise the largest file size/.test(await items.nth(0).textContent()), "what to do");
    check((await items.nth(1).locator(".p-path").textContent()) === HOSTILE, "a hostile name shown as it is");
    check(/\(<b>bold<\/b>\)/.test(await items.nth(1).textContent()), "the daemon's text shown as text");
    check((await page.locator("#sum-problems img, #sum-problems b").count()) === 0, "no markup from the document");
    check(await page.title() !== "owned", "nothing from the document ran");
    const conflict = items.nth(2);
    check((await conflict.locator(".p-path").allTextContents()).join("|") ===
          "/report.docx|/report (conflict 2026-12-18).docx", "a conflict copy shows both names");
    check(/Free some space in your cloud account/.test(await items.nth(4).textContent()), "no space in the cloud");
    check((await text(page, "#sum-problems-more")) === "And 5 more not listed here.", "the rest counted");
    await shot(page, "status-problems.png");

    step = "phone width: long names wrap, nothing wider than the screen";
    serve({ state: "in_sync", problems: [{ path: "/" + "a-very-long-folder-name/".repeat(12) + "file.txt",
                                           side: "nas", kind: "unreadable", text: "" }] });
    await until("the long name", async () => /a-very-long/.test(await text(page, "#sum-problem-list")));
    await page.setViewportSize({ width: 360, height: 780 });
    await sleep(300);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 360, "page width " + wide + " at 360 px");
    await page.setViewportSize({ width: 1200, height: 900 });

    step = "held deletions: said in words, with the buttons that answer them";
    serve({ state: "held", files_in_sync: 3, last_in_sync: NOW - 60, held_deletions: [{ side: "cloud", count: 3 }] });
    await until("the held answer", async () => await page.locator("#restore-btn").isVisible());
    check((await text(page, "#sum-state")) === "Waiting for you", "held in words");
    check((await text(page, "#held-what")) === "3 files were deleted on the NAS; deleting them in the cloud too waits for you.",
          "held deletions: " + await text(page, "#held-what"));
    check(await page.locator("#carry-btn").isVisible(), "carry out offered");
    check(!(await page.locator("#guard-halted").isVisible()), "not halted");
    await shot(page, "status-held.png");

    step = "a halted sync folder: the reason and the button that confirms the folder";
    serve({ state: "halted", halt_reason: "The sync folder's marker is missing.", last_in_sync: NOW - 60 });
    await until("the halted answer", async () => await page.locator("#adopt-btn").isVisible());
    check((await text(page, "#sum-state")) === "Sync halted", "halted in words");
    check((await text(page, "#halt-reason")) === "The sync folder's marker is missing.", "the halt reason");
    check(!(await page.locator("#guard-held").isVisible()), "nothing held");
    await shot(page, "status-halted.png");

    step = "no daemon serves: off, then on but not running";
    serve("<table><tr><td>Idle</td></tr></table>");
    await until("off", async () => (await text(page, "#sum-state")) === "The sync is off");
    check(!(await page.locator("#guard").isVisible()), "the guard answers went with the halt");
    check(!(await page.locator("#sum-last").isVisible()), "no last time without a daemon");
    await shot(page, "status-stopped.png");
    ctl("enable", cfg.user);
    await until("on but not running", async () => (await text(page, "#sum-state")) === "The sync stopped unexpectedly");
    check(/Turn it off and on again/.test(await text(page, "#sum-left")), "what to do when it died");
    ctl("disable", cfg.user);

    step = "signed out: the page offers the sign-in";
    fs.unlinkSync(cfg.auth_file);
    await page.locator("#signin-btn").waitFor({ state: "visible", timeout: STEP_MS });
    check(!(await page.locator("#summary").isVisible()), "no summary while signed out");

    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
  } catch (e) {
    console.error("FAILED at step: " + step + "\n" + (e && e.stack ? e.stack : e));
    try { await page.screenshot({ path: path.join(cfg.shot_dir || "/tmp", "summary-failure.png"), fullPage: true }); } catch (e2) { /* reported above */ }
    await context.close();
    process.exit(1);
  }
  await context.close();
  console.log("summary panel flow passed");
}

main().catch((e) => { console.error(e); process.exit(1); });
