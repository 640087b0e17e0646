// Drives the management page in Debian's headless chromium against the real web server, CGI,
// test cloud and the daemon the page starts: sign in through the emulator's authorisation
// page, enable the sync, set a folder and a speed limit, watch an upload in the status
// panel, leave a folder out in the tree and see it stop syncing, answer a held mass deletion
// and a halted sync folder from the status panel, sign out. Also the phone width and the
// keyboard. Run by tests/e2e/test_webpage.py:
//   node webpage_flow.js CONFIG.json
// CONFIG: base, sid, cloud_user, storage_url, swift_token, sync_dir, settings_file,
// auth_file, db_file, shot_dir. Exits 0 when every step held; a failed step names itself.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const support = require("./flow_support");
const { sleep, check } = support;

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const STEP_MS = 90000;

function until(what, fn, ms = STEP_MS, every = 250) { return support.until(what, fn, ms, every); }

async function swiftNames() {
  const r = await fetch(cfg.storage_url + "/default?format=json",
                        { headers: { "X-Auth-Token": cfg.swift_token } });
  if (!r.ok) throw new Error("Swift listing answered " + r.status);
  return (await r.json()).map((e) => e.name);
}

// Paths the daemon has recorded as synced (its SyncFiles table, read through Python's sqlite3).
function syncedPaths() {
  const out = execFileSync("/usr/bin/python3", ["-c",
    "import sqlite3,sys\n" +
    "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True,timeout=5)\n" +
    "print('\\n'.join(r[0] for r in c.execute('SELECT PATH FROM SyncFiles')))", cfg.db_file]);
  return out.toString().split("\n").filter(Boolean);
}

function writeLocal(rel, data) {
  const p = path.join(cfg.sync_dir, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p + ".part", data);
  fs.renameSync(p + ".part", p);
}

async function shot(page, name) {
  if (cfg.shot_dir) await page.screenshot({ path: path.join(cfg.shot_dir, name), fullPage: true });
}

async function main() {
  const { context, userDir } = await support.launch();
  const browser = { close: () => context.close() };
  // Which cloud account signs in: the emulator approves the one named by login_hint (a
  // person would type their credentials on the real page). Only the test adds it.
  await context.route((u) => u.pathname === "/oauth/auth/", (route) => {
    const u = new URL(route.request().url());
    u.searchParams.set("login_hint", cfg.cloud_user);
    route.continue({ url: u.toString() });
  });
  const external = [];
  context.on("request", (req) => {
    const u = new URL(req.url());
    if (!["127.0.0.1", "localhost"].includes(u.hostname) && u.protocol !== "data:") external.push(req.url());
  });
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  let step = "start";
  try {
    step = "not signed in: the sign-in button, reachable by keyboard";
    await page.goto(cfg.base + "/#sid=" + cfg.sid);
    await page.locator("#signin-btn").waitFor({ state: "visible" });
    check(!(await page.locator("#app").isVisible()), "nothing of the signed-in page shows");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement && document.activeElement.id) === "signin-btn",
          "the first Tab reaches the sign-in button");
    await shot(page, "signin.png");

    step = "a stale session is answered in words";
    const stale = await context.newPage();
    await stale.goto(cfg.base + "/#sid=0000000000000000deadbeef");
    await until("the session message", async () =>
      (await stale.locator("#page-msg").textContent()).includes("NAS session"));
    await stale.close();

    step = "a sign-in the cloud refuses: the window says so and closes, the page offers it again";
    // The test set the token endpoint to refuse this account's first code exchange.
    const refusedSeen = page.waitForEvent("popup");
    await page.keyboard.press("Enter");
    const refused = await refusedSeen;
    let alertText = "";
    refused.on("dialog", (d) => { alertText = d.message(); d.dismiss().catch(() => {}); });
    await until("the refused sign-in window to close", async () => refused.isClosed());
    await until("the page to report it", async () =>
      /closed before the sign-in finished/.test(await page.locator("#signin-msg").textContent()));
    check(/Please try again later/.test(alertText), "the login window's alert: " + alertText);
    check(!fs.existsSync(cfg.auth_file), "no auth.json after a refused code");
    check(!(await page.locator("#signin-btn").isDisabled()), "the sign-in button is offered again");

    step = "sign in through the authorisation page, the relay page and the login window";
    const popupSeen = page.waitForEvent("popup");
    await page.locator("#signin-btn").click();
    const popup = await popupSeen;
    await until("the sign-in window to close", async () => popup.isClosed());
    await page.locator("#app").waitFor({ state: "visible" });
    check(fs.existsSync(cfg.auth_file), "auth.json written by the login window");
    await until("the account card", async () =>
      /available of/.test(await page.locator("#space-text").textContent()));
    check((await page.locator("#acct-mail").textContent()).length > 0, "account name shown");

    step = "enable the sync";
    await until("the switch state", async () => (await page.locator("#sync-state").textContent()) !== "");
    check(await page.locator("#sync-switch").getAttribute("aria-checked") === "false", "sync starts off");
    await page.locator("#sync-switch").click();
    await until("the switch to show on", async () =>
      await page.locator("#sync-switch").getAttribute("aria-checked") === "true");

    step = "settings: sync folder, deletion switches follow their direction, a speed limit";
    await until("the settings form", async () => (await page.locator("#upload_limit").inputValue()) !== "");
    await page.locator("#download").uncheck();
    check(await page.locator("#delete_local").isDisabled(), "delete_local disabled without download");
    await page.locator("#download").check();
    check(!(await page.locator("#delete_local").isDisabled()), "delete_local usable with download");
    await page.locator("#upload_limit").fill("-3");
    await page.locator("#save-btn").click();
    await until("the limit refused in words", async () =>
      /whole number/.test(await page.locator("#settings-msg").textContent()));
    await page.locator("#local_root").fill("relative/folder");
    await page.locator("#upload_limit").fill("0");
    await page.locator("#save-btn").click();
    await until("the server's refusal in words", async () => {
      const t = await page.locator("#settings-msg").textContent();
      return t !== "Saving\u2026" && t.length > 0 && !/saved/.test(t) ? t : null;
    });
    check(!/\b5\d{3}\b/.test(await page.locator("#settings-msg").textContent()), "no bare error code");
    await page.locator("#local_root").fill(cfg.sync_dir);
    await page.locator("#upload_limit").fill("256");
    await page.locator("#delete_local").check();
    await page.locator("#delete_remote").check();
    await page.locator("#save-btn").click();
    await until("settings saved", async () =>
      (await page.locator("#settings-msg").textContent()) === "Settings saved.", 120000);
    const saved = JSON.parse(fs.readFileSync(cfg.settings_file, "utf8"));
    check(saved.upload_limit === 256 && saved.local_root === cfg.sync_dir, "settings file holds the change");
    check(saved.delete_local === true && saved.delete_remote === true, "deletions carried both ways");

    step = "files reach the cloud; a slow upload shows in the status panel";
    writeLocal("keep/a.txt", "kept\n");
    writeLocal("skip/b.txt", "left out later\n");
    await until("keep/a.txt and skip/b.txt in the cloud", async () => {
      const n = await swiftNames();
      return n.includes("keep/a.txt") && n.includes("skip/b.txt");
    }, 120000);
    writeLocal("keep/big.bin", Buffer.alloc(3 * 1024 * 1024, 7));
    await until("the upload of big.bin in the status panel", async () =>
      /big\.bin/.test(await page.locator("#status").innerHTML()), 120000, 200);
    await shot(page, "syncing.png");
    await until("big.bin in the cloud", async () => (await swiftNames()).includes("keep/big.bin"), 120000);

    step = "leave a folder out in the tree";
    await page.reload();
    await page.locator("#app").waitFor({ state: "visible" });
    const skipBox = page.locator('#tree input[data-path="/skip"]');
    await skipBox.waitFor({ state: "visible" });
    await skipBox.uncheck();
    check(await page.locator('#tree input[data-path="/"]').evaluate((b) => b.indeterminate),
          "the top folder shows partly checked");
    await page.locator("#save-btn").click();
    await until("settings saved", async () =>
      (await page.locator("#settings-msg").textContent()) === "Settings saved.", 120000);
    const saved2 = JSON.parse(fs.readFileSync(cfg.settings_file, "utf8"));
    check(JSON.stringify(saved2.filter_path) === JSON.stringify(["/skip"]), "filter_path is [\"/skip\"]");

    step = "the left-out folder stops syncing, the rest goes on";
    await until("the daemon to run again", async () =>
      /<table/i.test(await page.locator("#status").innerHTML()), 60000);
    writeLocal("skip/c.txt", "must stay on the NAS\n");
    writeLocal("keep/d.txt", "goes up\n");
    await until("keep/d.txt in the cloud", async () => (await swiftNames()).includes("keep/d.txt"), 120000);
    await sleep(3000);
    check(!(await swiftNames()).includes("skip/c.txt"), "skip/c.txt stayed on the NAS");

    step = "after a reload the tree shows the folder left out";
    await page.reload();
    await page.locator('#tree input[data-path="/skip"]').waitFor({ state: "visible" });
    check(!(await page.locator('#tree input[data-path="/skip"]').isChecked()), "/skip unchecked");
    check(await page.locator('#tree input[data-path="/keep"]').isChecked(), "/keep checked");
    check(await page.locator('#tree input[data-path="/"]').evaluate((b) => b.indeterminate),
          "the top folder partly checked");
    await shot(page, "settings.png");

    step = "a mass deletion on the NAS is held: the page offers restore or carry out";
    // Only files recorded as synced can be deleted; the world's deployment settings hold when
    // more than half of more than 2 of them would go.
    await until("keep/ recorded as synced", async () => {
      const p = syncedPaths();
      return ["/keep/a.txt", "/keep/big.bin", "/keep/d.txt"].every((x) => p.includes(x));
    }, 120000, 500);
    fs.renameSync(path.join(cfg.sync_dir, "keep"), path.join(path.dirname(cfg.sync_dir), "keep.away"));
    await until("the held deletions and their buttons", async () =>
      /3 deletions held in the cloud/.test(await page.locator("#status").innerHTML()) &&
      await page.locator("#restore-btn").isVisible(), 120000);
    check((await swiftNames()).includes("keep/a.txt"), "the cloud keeps keep/a.txt while held");
    await page.locator("#carry-btn").click();
    check(await page.locator("#carry-yes").isVisible(), "carrying the deletions out asks again");
    check(!(await page.locator("#restore-btn").isVisible()), "one question at a time");
    await page.locator("#carry-no").click();
    check(await page.locator("#restore-btn").isVisible(), "cancel goes back to the choice");
    await shot(page, "held.png");
    await page.locator("#restore-btn").click();
    await until("keep/a.txt back on the NAS", async () =>
      fs.existsSync(path.join(cfg.sync_dir, "keep", "a.txt")), 120000);
    await until("the hold to end", async () => !(await page.locator("#guard").isVisible()), 60000);
    check((await swiftNames()).includes("keep/big.bin"), "nothing was deleted in the cloud");

    step = "the sync folder loses its marker: sync halts, the page confirms the folder";
    const marker = path.join(cfg.sync_dir, ".vapra_root");
    fs.unlinkSync(marker);
    await until("the halt and its button", async () =>
      /data-guard="halted"/.test(await page.locator("#status").innerHTML()) &&
      await page.locator("#adopt-btn").isVisible(), 60000);
    await shot(page, "halted.png");
    await page.locator("#adopt-btn").click();
    await until("sync to go on", async () =>
      fs.existsSync(marker) && !(await page.locator("#guard").isVisible()), 60000);

    step = "phone width: one column, nothing wider than the screen";
    await page.setViewportSize({ width: 360, height: 780 });
    await sleep(300);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 360, "page width " + wide + " at 360 px");
    await shot(page, "phone.png");
    await page.setViewportSize({ width: 1200, height: 900 });

    step = "sign out";
    await page.locator("#signout-btn").click();
    await page.locator("#signin-btn").waitFor({ state: "visible" });
    check(!fs.existsSync(cfg.auth_file), "auth.json removed");
    await page.reload();
    await page.locator("#signin-btn").waitFor({ state: "visible" });

    step = "nothing outside 127.0.0.1 was asked for, no script errors";
    const outside = external.filter((u) => !u.startsWith("data:"));
    check(outside.length === 0, "external requests: " + outside.join(", "));
    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
  } catch (e) {
    console.error("FAILED at step: " + step + "\n" + (e && e.stack ? e.stack : e));
    try { await shot(page, "failure.png"); } catch (e2) { /* the failure itself is reported */ }
    await browser.close();
    fs.rmSync(userDir, { recursive: true, force: true });
    process.exit(1);
  }
  await browser.close();
  fs.rmSync(userDir, { recursive: true, force: true });
  console.log("management page flow passed");
}

main().catch((e) => { console.error(e); process.exit(1); });
