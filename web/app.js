// The management page. It speaks only the CGI's actions (cgi/vapra.cgi, JSON answers) and
// inserts nothing from the server as HTML except the daemon's status table, whose names the
// daemon escapes; every other text (the summary's paths and texts too) goes in through
// textContent. The NAS session id comes in the page address after "#sid=" (a fragment never
// reaches a server log) and is kept in memory only.
(function () {
  "use strict";

  var CGI = "cgi/vapra.cgi";
  var STATUS_EVERY_MS = 2000;
  var LOGIN_POLL_MS = 3000;

  // Words for the CGI's error codes; the page never shows a bare code.
  var WORDS = {
    3201: "The sync is not running. Turn it on to see what it does.",
    3202: "The server did not understand the page's request.",
    5000: "Your NAS session is not valid any more. Sign in to the NAS again and reopen this page.",
    5006: "The information could not be read.",
    5022: "The settings are busy with another change. Try again in a moment.",
    5025: "The sync folder cannot be created, or you may not write to it. Choose a folder of your home.",
    5026: "The system is migrating: nothing can be changed right now.",
    5028: "You are not signed in to your cloud account.",
    5042: "The cloud service answered with incomplete information. Try again later.",
    5050: "Your home folder is disabled. Ask the administrator to enable the home share.",
    5054: "Accounts of a directory service cannot use the sync.",
    5301: "The server did not understand the page's request.",
    5302: "Your home folder was not found.",
    5401: "The change could not be made.",
    5402: "The server ran out of memory. Try again later.",
    5501: "The cloud service refused the sign-in. Please sign in again."
  };

  function $(id) { return document.getElementById(id); }

  function readSid() {
    var frag = new URLSearchParams(window.location.hash.replace(/^#/, ""));
    return frag.get("sid") || new URLSearchParams(window.location.search).get("sid") || "";
  }
  var sid = readSid();

  function ServerError(code, text) {
    this.code = code;
    this.text = text || "";
  }

  function words(err) {
    if (!(err instanceof ServerError)) {
      return "The NAS could not be reached. Check the connection and try again.";
    }
    var w = WORDS[err.code] || "The request failed.";
    // The server's own text adds the reason for the general codes (it is shown as text).
    if ((err.code === 5006 || err.code === 5401 || !WORDS[err.code]) && err.text) {
      w += " (" + err.text + ")";
    }
    return w;
  }

  // One CGI action; resolves with the answer when "success" is true, else rejects with a
  // ServerError. Bodies travel as a form (POST) so long settings never meet a URL limit.
  function call(act, params) {
    var q = new URLSearchParams();
    q.set("sid", sid);
    q.set("act", act);
    Object.keys(params || {}).forEach(function (k) { q.set(k, params[k]); });
    return fetch(CGI, {
      method: "POST",
      body: q,
      cache: "no-store",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" }
    }).then(function (r) {
      return r.text();
    }).then(function (text) {
      var ans;
      try {
        ans = JSON.parse(text);
      } catch (e) {
        throw new ServerError(0, "unreadable answer");
      }
      if (!ans || ans.success !== true) {
        throw new ServerError(ans ? ans.error_code : 0, ans ? ans.error_msg : "");
      }
      return ans;
    });
  }

  function show(el, on) { el.hidden = !on; }

  function setMsg(el, text, kind) {
    el.textContent = text || "";
    el.className = "msg" + (kind ? " " + kind : "");
    if (el.hasAttribute("data-hide-empty")) { show(el, !!text); }
  }

  function pageError(err) {
    setMsg($("page-msg"), words(err), "error");
    show($("page-msg"), true);
  }

  function formatBytes(n) {
    var units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB"];
    var i = 0;
    n = Number(n) || 0;
    while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1)) + " " + units[i];
  }

  /* ------------------------------------------------------------ signed in or not */

  var signedIn = false;

  function start() {
    if (!sid) {
      show($("loading"), false);
      pageError(new ServerError(5000));
      return;
    }
    call("check_login").then(function (ans) {
      show($("loading"), false);
      if (ans.login) { enterApp(); } else { enterSignIn(); }
    }).catch(function (err) {
      show($("loading"), false);
      pageError(err);
    });
  }

  function enterSignIn() {
    signedIn = false;
    stopStatus();
    show($("app"), false);
    show($("signin"), true);
    $("signin-btn").disabled = false;
  }

  function enterApp() {
    signedIn = true;
    endLogin();
    show($("signin"), false);
    show($("page-msg"), false);
    show($("app"), true);
    loadAccount();
    loadEnable();
    loadSettings();
    startStatus();
  }

  /* ------------------------------------------------------------ the sign-in window */

  // The authorisation address from "check_login" carries the one-time state the CGI gave this
  // NAS session. The authorisation server sends the window to the relay page with the code and
  // that state; the relay page posts both to the CGI's login window, which stores the sign-in
  // and closes the window. This page only watches the window and asks whether it worked.
  var login = { win: null, timer: 0, polling: false };

  function beginLogin() {
    var msg = $("signin-msg");
    setMsg(msg, "");
    $("signin-btn").disabled = true;
    call("check_login").then(function (ans) {
      if (ans.login) { enterApp(); return; }
      // Named window: a second click reuses it instead of opening another.
      login.win = window.open(ans.url, "vapra_signin", "width=560,height=680");
      if (!login.win) {
        $("signin-btn").disabled = false;
        setMsg(msg, "The browser blocked the sign-in window. Allow pop-up windows for this page and try again.", "error");
        return;
      }
      setMsg(msg, "Finish the sign-in in the new window\u2026");
      clearInterval(login.timer);
      var since = Date.now();
      login.timer = setInterval(function () {
        if (!login.win || login.win.closed) {
          login.win = null;
          clearInterval(login.timer);
          checkAfterWindow(true);
        } else if (Date.now() - since >= LOGIN_POLL_MS) {
          since = Date.now();
          checkAfterWindow(false);
        }
      }, 300);
    }).catch(function (err) {
      $("signin-btn").disabled = false;
      setMsg(msg, words(err), "error");
    });
  }

  // Asks the CGI whether the login arrived; after the window closed without one, says so.
  function checkAfterWindow(closed) {
    if (login.polling) { return; }
    login.polling = true;
    call("check_login").then(function (ans) {
      login.polling = false;
      if (ans.login) {
        if (login.win && !login.win.closed) { login.win.close(); }
        enterApp();
      } else if (closed) {
        $("signin-btn").disabled = false;
        setMsg($("signin-msg"), "The sign-in window was closed before the sign-in finished. Try again.", "error");
      }
    }).catch(function (err) {
      login.polling = false;
      if (closed) {
        $("signin-btn").disabled = false;
        setMsg($("signin-msg"), words(err), "error");
      }
    });
  }

  function endLogin() {
    clearInterval(login.timer);
    login.win = null;
  }

  // The relay page says so when the cloud service signed nobody in (it carries no code).
  window.addEventListener("message", function (ev) {
    if (ev.origin !== window.location.origin || !login.win || ev.source !== login.win) { return; }
    var d = ev.data;
    if (!d || d.type !== "vapra-auth") { return; }
    login.win.close();
    login.win = null;
    clearInterval(login.timer);
    $("signin-btn").disabled = false;
    setMsg($("signin-msg"), "The cloud service did not sign you in. Try again.", "error");
  });

  /* ------------------------------------------------------------ account and switch */

  function loadAccount() {
    setMsg($("account-msg"), "");
    call("userinfo").then(function (ans) {
      var u = ans.userinfo || {};
      var name = [u.first_name, u.last_name].filter(Boolean).join(" ");
      $("acct-name").textContent = name || u.name || "Cloud account";
      $("acct-mail").textContent = u.name || "";
      var quota = Number(u.quota) || 0;
      var avail = Number(u.available) || 0;
      var used = Math.max(0, quota - avail);
      var pct = quota > 0 ? Math.min(100, Math.round(used * 100 / quota)) : 0;
      $("space-fill").style.width = pct + "%";
      $("space-fill").className = pct >= 90 ? "full" : "";
      $("space-bar").setAttribute("aria-valuenow", String(pct));
      $("space-text").textContent = formatBytes(used) + " used, " + formatBytes(avail) +
        " available of " + formatBytes(quota);
      var link = String(u.link || "");
      if (/^https?:\/\//i.test(link)) {
        $("acct-link").href = link;
        show($("acct-link-p"), true);
      }
    }).catch(function (err) {
      if (err.code === 5028) { enterSignIn(); return; }
      setMsg($("account-msg"), words(err), "error");
    });
  }

  function setSwitch(on) {
    $("sync-switch").setAttribute("aria-checked", on ? "true" : "false");
    $("sync-state").textContent = on ? "On" : "Off";
  }

  function loadEnable() {
    return call("check_enable").then(function (ans) {
      setSwitch(!!ans.enable);
    }).catch(function (err) {
      setMsg($("account-msg"), words(err), "error");
    });
  }

  function toggleSync() {
    var sw = $("sync-switch");
    var turnOn = sw.getAttribute("aria-checked") !== "true";
    sw.disabled = true;
    $("sync-state").textContent = turnOn ? "Turning on\u2026" : "Turning off\u2026";
    setMsg($("account-msg"), "");
    // The answer itself says the new state: asking "check_enable" at once could meet a
    // daemon still starting (not yet in its folder) and read it as dead.
    call(turnOn ? "enable" : "disable").then(function () {
      setSwitch(turnOn);
    }).catch(function (err) {
      setMsg($("account-msg"), words(err), "error");
      return loadEnable();
    }).then(function () {
      sw.disabled = false;
      pollStatus();
    });
  }

  function signOut() {
    $("signout-btn").disabled = true;
    call("logout").then(function () {
      $("signout-btn").disabled = false;
      setMsg($("signin-msg"), "You are signed out.", "ok");
      enterSignIn();
    }).catch(function (err) {
      $("signout-btn").disabled = false;
      setMsg($("account-msg"), words(err), "error");
    });
  }

  /* ------------------------------------------------------------ status */

  var statusTimer = 0;
  var statusBusy = false;

  function startStatus() {
    stopStatus();
    pollStatus();
    statusTimer = setInterval(pollStatus, STATUS_EVERY_MS);
  }

  function stopStatus() {
    clearInterval(statusTimer);
    statusTimer = 0;
    $("status").textContent = "";
    showSummary(null);
    updateGuard();
  }

  function pollStatus() {
    if (!signedIn) { return; }
    pollSummary();
    if (statusBusy) { return; }
    statusBusy = true;
    call("status").then(function (ans) {
      statusBusy = false;
      // The daemon's own table: its names are escaped by the daemon.
      $("status").innerHTML = String(ans.status || "");
      $("status-msg").textContent = "";
      summary.statusNotRunning = false;
      updateGuard();
    }).catch(function (err) {
      statusBusy = false;
      $("status").textContent = "";
      // A sync that does not run is said in words by the summary.
      summary.statusNotRunning = err.code === 3201;
      $("status-msg").textContent = summary.statusNotRunning && summary.doc ? "" : words(err);
      updateGuard();
      if (err.code === 5028) {
        // The cloud service refused the sign-in: the sync waits, with its records, for the next.
        setMsg($("signin-msg"), "The cloud service signed you out. Sign in again: the sync goes on where it stopped.");
        enterSignIn();
      }
    });
  }

  /* ------------------------------------------------------------ the summary */

  // "Am I in sync, and if not, why?": the CGI's "summary" (the daemon's document, checked by
  // the CGI, or the state it decides when no daemon serves one). Redrawn only when it changed,
  // so a focused button keeps its focus between polls.
  var summary = { doc: null, text: "", busy: false, statusNotRunning: false };

  var STATE_WORDS = {
    in_sync: ["Up to date", ""],
    syncing: ["Syncing", ""],
    waiting_for_folder: ["Waiting for the sync folder",
                         "The sync folder does not exist yet. Create it, or choose another folder in the settings."],
    halted: ["Sync halted", "The sync folder was lost or replaced: see below."],
    held: ["Waiting for you", "Deletions are held until you choose: see below."],
    signed_out: ["Signed out", "Sign in to your cloud account to sync."],
    stopped: ["The sync is off", "Turn it on to keep your folder in sync."],
    error: ["The sync stopped unexpectedly",
            "It is turned on but not running. Turn it off and on again; if it stops again, ask the administrator to look at its log."]
  };

  var KIND_WORDS = {
    too_large: ["Too large to sync.",
                "Raise the largest file size in the settings, or keep the file out of the sync folder."],
    name_not_allowed: ["Its name is not allowed on the other side.", "Rename it."],
    link_skipped: ["It is a link: links are not synced.",
                   "Nothing, or put the file or folder it points to in its place."],
    no_space: ["There is no space left.", ""],
    unreadable: ["It cannot be read.", "Check that you may read it."],
    refused_by_cloud: ["The cloud refused it.", "It is tried again later; if this stays, rename or move it."],
    conflict_copy: ["Changed on both sides.",
                    "Compare the two files, keep the one you want and delete the other."]
  };

  // Sizes in decimal units, as vapractl's summary writes them: "3.4 MB".
  function sizeWords(n) {
    n = Number(n) || 0;
    if (n < 1000) { return n + (n === 1 ? " byte" : " bytes"); }
    var units = ["kB", "MB", "GB", "TB", "PB"];
    var d = n / 1000;
    var i = 0;
    while (d >= 999.95 && i < units.length - 1) { d /= 1000; i++; }
    return (d < 9.95 ? d.toFixed(1) : d.toFixed(0)) + " " + units[i];
  }

  function filesWords(n, what) {
    return n + (n === 1 ? " file " : " files ") + what;
  }

  function sideWords(side) { return side === "cloud" ? "in the cloud" : "on the NAS"; }

  function timeWords(sec) {
    return new Date(Number(sec) * 1000).toLocaleString();
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) { e.className = cls; }
    if (text !== undefined) { e.textContent = text; }
    return e;
  }

  function setBar(id, done, total) {
    var pct = total > 0 ? Math.min(100, Math.floor(done * 100 / total)) : 0;
    $(id).querySelector(".fill").style.width = pct + "%";
    $(id).setAttribute("aria-valuenow", String(pct));
  }

  function problemItem(p) {
    var kind = KIND_WORDS[p.kind] || ["Not synced.", ""];
    var li = el("li", "problem");
    li.setAttribute("data-kind", String(p.kind));
    var head = el("div", "p-head");
    head.appendChild(el("span", "p-path", String(p.path)));
    head.appendChild(el("span", "p-side muted", " " + sideWords(p.side)));
    li.appendChild(head);
    var what = el("div", "p-what", kind[0]);
    if (p.kind === "conflict_copy" && p.copy) {
      what.appendChild(document.createTextNode(" The other version was kept as "));
      what.appendChild(el("span", "p-path p-copy", String(p.copy)));
      what.appendChild(document.createTextNode("."));
    }
    if (p.text) { what.appendChild(el("span", "muted", " (" + String(p.text) + ")")); }
    li.appendChild(what);
    var todo = kind[1];
    if (p.kind === "no_space") {
      todo = p.side === "cloud" ? "Free some space in your cloud account, or get more."
                                : "Free some space on the NAS.";
    }
    if (todo) { li.appendChild(el("div", "p-do", "What to do: " + todo)); }
    return li;
  }

  function showSummary(doc) {
    // The status may have answered "not running" before the first summary came.
    if (doc && summary.statusNotRunning) { $("status-msg").textContent = ""; }
    var text = doc ? JSON.stringify(doc) : "";
    if (text === summary.text) { return; }
    summary.text = text;
    summary.doc = doc;
    show($("summary"), !!doc);
    if (!doc) {
      $("sum-problem-list").textContent = "";
      show($("sum-problems"), false);
      return;
    }
    var state = String(doc.state);
    var w = STATE_WORDS[state] || ["Unknown state", ""];
    $("sum-head").setAttribute("data-state", state);
    $("sum-state").textContent = w[0];
    $("sum-mark").textContent = state === "in_sync" ? "\u2714" :
      (state === "syncing" ? "\u21BB" : (state === "stopped" || state === "signed_out" ? "\u23F8" : "!"));

    var left = [];
    if (doc.pending_upload > 0) { left.push(filesWords(doc.pending_upload, "to upload")); }
    if (doc.pending_download > 0) { left.push(filesWords(doc.pending_download, "to download")); }
    if (doc.bytes_pending > 0) { left.push(sizeWords(doc.bytes_pending)); }
    var leftText = w[1];
    if (state === "in_sync") {
      leftText = doc.files_in_sync + (doc.files_in_sync === 1 ? " file" : " files") + " in sync.";
    } else if (left.length) {
      leftText = (w[1] ? w[1] + " " : "") + left.join(", ") + " left.";
    } else if (state === "syncing") {
      leftText = "Looking for changes\u2026";
    }
    $("sum-left").textContent = leftText;

    var daemonState = ["in_sync", "syncing", "waiting_for_folder", "halted", "held"].indexOf(state) >= 0;
    show($("sum-last"), daemonState && state !== "in_sync");
    $("sum-last").textContent = doc.last_in_sync ? "Last up to date: " + timeWords(doc.last_in_sync)
                                                 : "Not up to date yet.";

    var pr = doc.progress || {};
    var inProgress = state === "syncing" && (pr.files_total > 0 || pr.bytes_total > 0);
    show($("sum-progress"), inProgress);
    if (inProgress) {
      $("sum-files-text").textContent = pr.files_done + " of " + pr.files_total;
      $("sum-bytes-text").textContent = sizeWords(pr.bytes_done) + " of " + sizeWords(pr.bytes_total);
      setBar("sum-files-bar", pr.files_done, pr.files_total);
      setBar("sum-bytes-bar", pr.bytes_done, pr.bytes_total);
    }

    var held = (doc.held_deletions || []).map(function (h) {
      return h.count + (h.count === 1 ? " file was" : " files were") + " deleted " +
        (h.side === "cloud" ? "on the NAS" : "in the cloud") + "; deleting " +
        (h.count === 1 ? "it " : "them ") + sideWords(h.side) + " too waits for you.";
    });
    $("held-what").textContent = held.join(" ");
    show($("halt-reason"), !!doc.halt_reason);
    $("halt-reason").textContent = doc.halt_reason ? String(doc.halt_reason) : "";

    var list = $("sum-problem-list");
    list.textContent = "";
    (doc.problems || []).forEach(function (p) { list.appendChild(problemItem(p)); });
    var more = Number(doc.problems_more) || 0;
    show($("sum-problems-more"), more > 0);
    $("sum-problems-more").textContent = "And " + more + " more not listed here.";
    show($("sum-problems"), (doc.problems || []).length > 0 || more > 0);
    updateGuard();
  }

  function pollSummary() {
    if (summary.busy) { return; }
    summary.busy = true;
    call("summary").then(function (ans) {
      summary.busy = false;
      if (!signedIn) { return; }
      setMsg($("summary-msg"), "");
      showSummary(ans.summary || null);
    }).catch(function (err) {
      summary.busy = false;
      showSummary(null);
      if (err.code !== 5028) { setMsg($("summary-msg"), words(err), "error"); }
    });
  }

  /* ------------------------------------------------------------ held deletions, halted sync */

  // The daemon marks the rows of its guards (data-guard="held" / "halted") and says them in
  // its summary; the page offers the answers next to them. An answer is handed to the daemon, which applies it within a
  // few seconds; the status then changes by itself.
  var carryAsked = false;

  function updateGuard() {
    var st = $("status");
    var doc = summary.doc || {};
    var held = !!st.querySelector('[data-guard="held"]') || (doc.held_deletions || []).length > 0;
    var halted = !!st.querySelector('[data-guard="halted"]') || doc.state === "halted";
    if (!held) { carryAsked = false; }
    show($("guard"), held || halted);
    show($("guard-held"), held);
    show($("held-choice"), held && !carryAsked);
    show($("carry-confirm"), held && carryAsked);
    show($("guard-halted"), halted);
    if (!held && !halted) { setMsg($("guard-msg"), ""); }
  }

  function answerGuard(act, params, btn) {
    var msg = $("guard-msg");
    btn.disabled = true;
    setMsg(msg, "Sending\u2026");
    call(act, params).then(function () {
      setMsg(msg, "Sent: the sync acts on it in a moment.", "ok");
      carryAsked = false;
      pollStatus();
    }).catch(function (err) {
      setMsg(msg, words(err), "error");
    }).then(function () {
      btn.disabled = false;
      updateGuard();
    });
  }

  /* ------------------------------------------------------------ settings */

  var conf = null;
  var settled = true;   // false until the user has a settings file: the first save enables

  function linesOf(text) {
    var seen = {};
    return text.split(/\r?\n/).map(function (s) { return s.trim(); }).filter(function (s) {
      if (!s || seen[s]) { return false; }
      seen[s] = true;
      return true;
    });
  }

  function syncDeletionSwitches() {
    // A deletion switch is off and unavailable while its direction is off.
    [["download", "delete_local"], ["upload", "delete_remote"]].forEach(function (p) {
      var dir = $(p[0]).checked;
      var del = $(p[1]);
      del.disabled = !dir;
      if (!dir) { del.checked = false; }
    });
  }

  function loadSettings() {
    setMsg($("settings-msg"), "");
    call("check_set").then(function (ans) { settled = !!ans.settle; }).catch(function () {});
    call("get_conf").then(function (ans) {
      conf = ans.conf || {};
      $("local_root").value = conf.local_root || "";
      $("download").checked = !!conf.download;
      $("upload").checked = !!conf.upload;
      $("delete_local").checked = !!conf.delete_local;
      $("delete_remote").checked = !!conf.delete_remote;
      $("upload_limit").value = String(conf.upload_limit || 0);
      $("download_limit").value = String(conf.download_limit || 0);
      $("size_limit").value = String(conf.size_limit || 0);
      $("filter_extname").value = (conf.filter_extname || []).join("\n");
      syncDeletionSwitches();
      loadTree();
    }).catch(function (err) {
      if (err.code === 5028) { enterSignIn(); return; }
      setMsg($("settings-msg"), words(err), "error");
    });
  }

  function wholeNumber(id, label) {
    var v = $(id).value.trim();
    if (!/^\d+$/.test(v)) {
      throw new Error(label + " must be a whole number of 0 or more.");
    }
    return parseInt(v, 10);
  }

  function saveSettings(ev) {
    ev.preventDefault();
    var msg = $("settings-msg");
    var next;
    try {
      next = JSON.parse(JSON.stringify(conf || {}));
      next.local_root = $("local_root").value.trim();
      if (!next.local_root) { throw new Error("Choose a sync folder."); }
      next.download = $("download").checked;
      next.upload = $("upload").checked;
      next.delete_local = next.download && $("delete_local").checked;
      next.delete_remote = next.upload && $("delete_remote").checked;
      next.upload_limit = wholeNumber("upload_limit", "The upload speed");
      next.download_limit = wholeNumber("download_limit", "The download speed");
      next.size_limit = wholeNumber("size_limit", "The largest file size");
      next.filter_extname = linesOf($("filter_extname").value);
      if (!Array.isArray(next.user_def_extname)) { next.user_def_extname = []; }
      next.filter_path = tree.root ? excludedPaths() : (next.filter_path || []);
    } catch (e) {
      setMsg(msg, e.message, "error");
      return;
    }
    $("save-btn").disabled = true;
    setMsg(msg, "Saving\u2026");
    call("set_conf", { conf: JSON.stringify(next) }).then(function () {
      $("save-btn").disabled = false;
      setMsg(msg, "Settings saved.", "ok");
      conf = next;
      if (!settled) {
        settled = true;
        setSwitch(true);   // the first settings turn the sync on
      }
      pollStatus();
      loadTree();   // a new sync folder has other folders
    }).catch(function (err) {
      $("save-btn").disabled = false;
      setMsg(msg, words(err), "error");
    });
  }

  /* ------------------------------------------------------------ the folder tree */

  // A node: { text, path, id, excluded (the user's own choice), children (null until
  // loaded), expanded, li, box, group }. A folder below an excluded one is out with it, so
  // its box shows cleared and cannot be changed; a folder with something excluded further
  // down shows partly checked.
  var tree = { root: null };

  function makeNode(d, parentOut) {
    var n = { text: String(d.text || ""), path: String(d.path || ""), id: String(d.id || d.path || ""),
              excluded: !parentOut && d.checked === false, children: null, expanded: false };
    if (Array.isArray(d.children)) {
      n.children = d.children.map(function (c) { return makeNode(c, parentOut || n.excluded); });
      n.expanded = true;
    }
    return n;
  }

  function anyExcludedBelow(n) {
    return (n.children || []).some(function (c) { return c.excluded || anyExcludedBelow(c); });
  }

  function excludedPaths() {
    var out = [];
    (function walk(n) {
      if (n.excluded) { out.push(n.path); return; }
      (n.children || []).forEach(walk);
    })(tree.root);
    return out.sort();
  }

  function loadTree() {
    var box = $("tree");
    box.textContent = "";
    tree.root = null;
    show($("tree-msg"), false);
    var p = document.createElement("p");
    p.className = "loading";
    p.textContent = "Loading folders\u2026";
    box.appendChild(p);
    call("list_dir", { path: "", id: "/" }).then(function (ans) {
      var top = (ans.children || [])[0];
      if (!top) { throw new ServerError(0, "no folders"); }
      tree.root = makeNode(top, false);
      box.textContent = "";
      var ul = document.createElement("ul");
      ul.setAttribute("role", "tree");
      ul.setAttribute("aria-label", "Folders to sync");
      box.appendChild(ul);
      ul.appendChild(renderNode(tree.root, true));
      if (!tree.root.children) { expand(tree.root); }
      refreshBoxes();
    }).catch(function (err) {
      box.textContent = "";
      setMsg($("tree-msg"), "The folders could not be listed: " + words(err), "error");
    });
  }

  function renderNode(n, isRoot) {
    var li = document.createElement("li");
    li.setAttribute("role", "treeitem");
    var row = document.createElement("div");
    row.className = "row";
    var tw = document.createElement("button");
    tw.type = "button";
    tw.className = "twisty";
    tw.setAttribute("aria-label", "Show or hide the folders in " + n.text);
    tw.addEventListener("click", function () {
      if (n.expanded) { collapse(n); } else { expand(n); }
    });
    var label = document.createElement("label");
    var box = document.createElement("input");
    box.type = "checkbox";
    box.setAttribute("data-path", n.path);
    if (isRoot) {
      box.disabled = true;     // the sync folder itself cannot be left out
      box.title = "The sync folder itself is always synchronised";
    }
    box.addEventListener("change", function () {
      n.excluded = !box.checked;
      refreshBoxes();
    });
    var name = document.createElement("span");
    name.textContent = n.text;
    label.appendChild(box);
    label.appendChild(name);
    row.appendChild(tw);
    row.appendChild(label);
    li.appendChild(row);
    n.li = li;
    n.box = box;
    n.twisty = tw;
    n.group = null;
    if (n.children) { renderChildren(n); }
    updateTwisty(n);
    return li;
  }

  function renderChildren(n) {
    if (n.group) { n.li.removeChild(n.group); }
    var ul = document.createElement("ul");
    ul.setAttribute("role", "group");
    if (n.children.length === 0) {
      var p = document.createElement("li");
      p.className = "loading";
      p.textContent = "No folders here";
      ul.appendChild(p);
    }
    n.children.forEach(function (c) { ul.appendChild(renderNode(c, false)); });
    ul.hidden = !n.expanded;
    n.group = ul;
    n.li.appendChild(ul);
  }

  function updateTwisty(n) {
    n.twisty.textContent = n.expanded ? "\u25BE" : "\u25B8";
    n.li.setAttribute("aria-expanded", n.expanded ? "true" : "false");
  }

  function expand(n) {
    n.expanded = true;
    updateTwisty(n);
    if (n.children) {
      n.group.hidden = false;
      return;
    }
    var ul = document.createElement("ul");
    ul.setAttribute("role", "group");
    var wait = document.createElement("li");
    wait.className = "loading";
    wait.textContent = "Loading\u2026";
    ul.appendChild(wait);
    n.group = ul;
    n.li.appendChild(ul);
    call("list_dir", { path: n.path, id: n.id }).then(function (ans) {
      var out = isOut(n);
      n.children = (ans.children || []).map(function (c) { return makeNode(c, out); });
      renderChildren(n);
      refreshBoxes();
    }).catch(function (err) {
      wait.textContent = "The folders could not be listed: " + words(err);
      n.expanded = false;
      n.children = null;
      setTimeout(function () {
        if (n.group === ul) { n.li.removeChild(ul); n.group = null; updateTwisty(n); }
      }, 4000);
    });
  }

  function collapse(n) {
    n.expanded = false;
    if (n.group) { n.group.hidden = true; }
    updateTwisty(n);
  }

  function isOut(n) {
    // Excluded itself or below an excluded folder.
    var out = false;
    (function find(m, parentOut) {
      if (out) { return true; }
      var o = parentOut || m.excluded;
      if (m === n) { out = o; return true; }
      return (m.children || []).some(function (c) { return find(c, o); });
    })(tree.root, false);
    return out;
  }

  function refreshBoxes() {
    (function walk(n, parentOut) {
      var out = parentOut || n.excluded;
      n.box.checked = !out;
      n.box.indeterminate = !out && anyExcludedBelow(n);
      if (n !== tree.root) { n.box.disabled = parentOut; }
      n.box.setAttribute("aria-checked", out ? "false" : (n.box.indeterminate ? "mixed" : "true"));
      (n.children || []).forEach(function (c) { walk(c, out); });
    })(tree.root, false);
  }

  /* ------------------------------------------------------------ wiring */

  $("signin-btn").addEventListener("click", beginLogin);
  $("signout-btn").addEventListener("click", signOut);
  $("sync-switch").addEventListener("click", toggleSync);
  $("settings").addEventListener("submit", saveSettings);
  $("restore-btn").addEventListener("click", function () {
    answerGuard("deletions", { "do": "restore" }, $("restore-btn"));
  });
  $("carry-btn").addEventListener("click", function () {
    carryAsked = true;
    updateGuard();
    $("carry-no").focus();
  });
  $("carry-no").addEventListener("click", function () {
    carryAsked = false;
    updateGuard();
    $("carry-btn").focus();
  });
  $("carry-yes").addEventListener("click", function () {
    answerGuard("deletions", { "do": "carry" }, $("carry-yes"));
  });
  $("adopt-btn").addEventListener("click", function () {
    answerGuard("adopt_root", {}, $("adopt-btn"));
  });
  $("download").addEventListener("change", syncDeletionSwitches);
  $("upload").addEventListener("change", syncDeletionSwitches);
  document.addEventListener("visibilitychange", function () {
    if (signedIn && !document.hidden) { pollStatus(); }
  });
  start();
})();
