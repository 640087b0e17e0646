"""The management page in a real browser: Debian's headless chromium (driven by playwright-core
from tests/web) against the real lighttpd, CGI, test cloud and the daemon the page starts for
a real NAS user. The browser steps live in tests/web/webpage_flow.js (and, for the status
panel's summary in each state, with a stand-in serving the summary, summary_flow.js); this
file builds the world they run in and cleans it up.

Set VAPRA_SCREENSHOT_DIR to keep the screenshots of the main states (docs/screenshots)."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import build_dir, testcloud
from summary_stand_in import StandIn

SOURCE = os.environ.get("VAPRA_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")
WEB_TESTS = os.path.join(SOURCE, "tests", "web")
CHROMIUM = "/usr/bin/chromium"


def free_port(base):
    for port in range(base, base + 500):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    pytest.fail("no free port from %d" % base)


def run(argv, env=None, check=True):
    for _ in range(50):
        r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        # useradd/userdel/groupdel: 10 = the password files are locked by a concurrent test.
        if not (argv[0] in ("useradd", "userdel", "groupdel") and r.returncode == 10):
            break
        time.sleep(0.2)
    if check and r.returncode != 0:
        pytest.fail("%s exited with %d:\n%s" % (argv, r.returncode, r.stdout.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


class World:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vt_webpage.", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.user = "vt_web_%d" % os.getpid()
        self.vol = os.path.join(self.dir, "vol")
        homes = os.path.join(self.vol, "volume1", "homes")
        self.home = os.path.join(homes, self.user)
        self.sync = os.path.join(self.home, "Vapra")
        self.app = os.path.join(self.dir, "app")
        self.web = os.path.join(self.dir, "web")
        os.makedirs(homes, mode=0o755)
        os.makedirs(os.path.join(self.vol, "volume1", ".@tmp"))
        os.chmod(os.path.join(self.vol, "volume1", ".@tmp"), 0o1777)
        self.user_made = False
        self.web_started = False
        self.port = free_port(28580)
        self.deploy = os.path.join(self.dir, "deploy.json")
        with open(testcloud.deploy_conf()) as f:
            conf = json.load(f)
        conf.update({
            "redirect_uri": "http://127.0.0.1:%d/relay.html" % self.port,
            "app_root": self.app,
            "lock_dir": os.path.join(self.dir, "locks"),
            "share_registry": os.path.join(self.dir, "app_shares.json"),
            "login_log": os.path.join(self.dir, "login.log"),
            "volume_prefix": self.vol,
            "shares": [{"name": "Home", "path": homes, "recycle_bin": False}],
            # A mass deletion of the flow's few files is held (more than half of more than 2).
            "deletion_hold_half_above": 2,
        })
        with open(self.deploy, "w") as f:
            json.dump(conf, f)
        os.chmod(self.deploy, 0o644)
        self.env = dict(os.environ, VAPRA_DEPLOY_CONF=self.deploy, VAPRA_TIME_SCALE="0.05",
                        VAPRA_WEB_STATE=self.web, VAPRA_WEB_PORT=str(self.port),
                        VAPRA_CGI=os.path.join(self.app, "bin", "vapra_cgi"),
                        VAPRA_WEB_ROOT=os.path.join(SOURCE, "web"))

    def start(self):
        run(["useradd", "-M", "-d", self.home, "-s", "/bin/sh", "-U", self.user])
        self.user_made = True
        os.makedirs(self.home, mode=0o755)
        pw = __import__("pwd").getpwnam(self.user)
        os.chown(self.home, pw.pw_uid, pw.pw_gid)
        run(["bash", os.path.join(SOURCE, "scripts", "install_app.sh"), self.app, build_dir()])
        self.web_started = True
        run(["bash", os.path.join(SOURCE, "scripts", "webserver.sh"), "start"], env=self.env)
        self.sid = run([os.path.join(build_dir(), "vapra_session"), self.user], env=self.env).strip().splitlines()[-1]

    def close(self):
        ctl = os.path.join(self.app, "bin", "vapractl")
        if os.path.exists(ctl):
            run([ctl, "stopall"], env=self.env, check=False)
            run(["start-stop-daemon", "-K", "-q", "-u", self.user, "-x",
                 os.path.join(self.app, "bin", "vaprad")], check=False)
        if self.web_started:
            run(["bash", os.path.join(SOURCE, "scripts", "webserver.sh"), "stop"], env=self.env, check=False)
        if self.user_made:
            run(["userdel", self.user], check=False)
            run(["groupdel", self.user], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def world():
    if not testcloud.available():
        pytest.fail("test cloud not running (testcloud/testcloud.sh start)")
    for need in (CHROMIUM, os.path.join(WEB_TESTS, "node_modules", "playwright-core")):
        if not os.path.exists(need):
            pytest.fail("%s is missing: run scripts/install_deps.sh" % need)
    w = World()
    try:
        w.start()
        yield w
    finally:
        w.close()


def test_management_page_in_chromium(world):
    w = world
    u = testcloud.new_user()
    # The first code exchange is refused the way the service refuses a bad code.
    testcloud.add_fault(u, "/oauth/token/", count=1, status=200,
                        body={"error": "invalid_grant", "error_description": "refused by the test"})
    shots = os.environ.get("VAPRA_SCREENSHOT_DIR") or os.path.join(w.dir, "shots")
    os.makedirs(shots, exist_ok=True)
    cfg = os.path.join(w.dir, "flow.json")
    fd = os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"base": "http://127.0.0.1:%d" % w.port, "sid": w.sid, "cloud_user": u.user,
                   "storage_url": u.storage_url, "swift_token": u.swift_token,
                   "sync_dir": w.sync,
                   "settings_file": os.path.join(w.home, ".vapra", "vapra_setting.json"),
                   "auth_file": os.path.join(w.home, ".vapra", "auth.json"),
                   "db_file": os.path.join(w.home, ".vapra", "test.db"),
                   "shot_dir": shots}, f)
    r = subprocess.run(["node", os.path.join(WEB_TESTS, "webpage_flow.js"), cfg],
                       cwd=WEB_TESTS, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=900)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        logs = []
        for p in (os.path.join(w.web, "cgi.log"), os.path.join(w.home, ".vapra", "vapra_log.txt")):
            try:
                with open(p, errors="replace") as f:
                    # The idle loop's line every turn would hide everything else.
                    text = "".join(l for l in f if "SyncStatus" not in l)
                    logs.append("--- %s (tail)\n%s" % (p, text[-6000:]))
            except OSError:
                pass
        pytest.fail("browser flow failed:\n%s\n%s" % (out, "\n".join(logs)))


def run_flow(w, script, cfg_doc):
    cfg = os.path.join(w.dir, script + ".json")
    fd = os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg_doc, f)
    r = subprocess.run(["node", os.path.join(WEB_TESTS, script), cfg], cwd=WEB_TESTS, env=w.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=900)
    return r.returncode, r.stdout.decode(errors="replace")


def test_summary_panel_in_each_state(world):
    w = world
    u = testcloud.new_user()
    pw = __import__("pwd").getpwnam(w.user)
    auth = testcloud.write_auth_json(w.home, u, pw.pw_uid, pw.pw_gid)
    shots = os.environ.get("VAPRA_SCREENSHOT_DIR") or os.path.join(w.dir, "shots")
    os.makedirs(shots, exist_ok=True)
    stand_in = StandIn(w.user, w.home)
    try:
        rc, out = run_flow(w, "summary_flow.js", {
            "base": "http://127.0.0.1:%d" % w.port, "sid": w.sid, "doc_file": stand_in.doc,
            "ctl": os.path.join(w.app, "bin", "vapractl"), "user": w.user, "auth_file": auth,
            "shot_dir": shots})
    finally:
        stand_in.stop()
    if rc != 0:
        try:
            with open(os.path.join(w.web, "cgi.log"), errors="replace") as f:
                log = f.read()[-6000:]
        except OSError:
            log = ""
        pytest.fail("summary panel flow failed:\n%s\n--- cgi.log (tail)\n%s" % (out, log))
