"""The management CGI over HTTP behind the real web server (lighttpd, scripts/webserver.sh):
session checks, the OAuth login window, settings with the daemon they start and restart,
status, account information, enable/disable/logout, and the sync-folder tree.

Real NAS users (useradd) with homes in a temporary folder, the test cloud (emulated OAuth and
account API, real Swift), and the real vaprad installed into a temporary app root, started and
stopped by the CGI as the user. Sessions are opened with the vapra_session tool.
"""

import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testcloud  # noqa: E402
from summary_stand_in import StandIn  # noqa: E402

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("VAPRA_BUILD_DIR") or os.path.join(SRC, "build")
# Scales the CGI's 5 s restart pause and the daemons' waits.
TIME_SCALE = "0.05"


def wait_until(fn, timeout, what, step=0.1):
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            pytest.fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def alive(pid):
    """The process exists and is not a zombie left for a parent that does not reap."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Web:
    """One app root, deployment file, homes folder and web server for the whole module."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="vapra-cgi-")
        os.chmod(self.top, 0o755)
        self.app = os.path.join(self.top, "app")
        self.vol = os.path.join(self.top, "vol")
        self.homes = os.path.join(self.vol, "volume1", "homes")
        os.makedirs(self.homes)
        os.makedirs(os.path.join(self.vol, "volume1", ".@tmp"))
        for d in (self.vol, os.path.join(self.vol, "volume1"), self.homes):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(self.vol, "volume1", ".@tmp"), 0o1777)
        subprocess.run(["bash", os.path.join(SRC, "scripts", "install_app.sh"), self.app, BUILD],
                       check=True, stdout=subprocess.DEVNULL)
        with open(testcloud.deploy_conf()) as f:
            deploy = json.load(f)
        self.readonly_flag = os.path.join(self.top, "readonly")
        self.login_log = os.path.join(self.top, "login.log")
        deploy.update({
            "app_root": self.app,
            "lock_dir": os.path.join(self.top, "locks"),
            "share_registry": os.path.join(self.top, "app_shares.json"),
            "login_log": self.login_log,
            "readonly_flag": self.readonly_flag,
            "volume_prefix": self.vol,
            "home_root": self.homes,
            "shares": [{"name": "Home", "path": self.homes, "recycle_bin": False}],
            "list_page": 50,  # listing pages end within a few dozen folders
        })
        self.deploy = os.path.join(self.top, "deploy.json")
        with open(self.deploy, "w") as f:
            json.dump(deploy, f)
        os.chmod(self.deploy, 0o600)
        self.port = free_port()
        self.env = dict(os.environ, VAPRA_DEPLOY_CONF=self.deploy, VAPRA_TIME_SCALE=TIME_SCALE,
                        VAPRA_WEB_STATE=os.path.join(self.top, "web"),
                        VAPRA_WEB_PORT=str(self.port),
                        VAPRA_CGI=os.path.join(self.app, "bin", "vapra_cgi"))
        # Leak checks cannot follow a process that changed its user; the rest of the
        # sanitizer stays on.
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":detect_leaks=0"
        subprocess.run(["bash", os.path.join(SRC, "scripts", "webserver.sh"), "start"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d/cgi/vapra.cgi" % self.port
        self.users = []

    def user_list(self):
        with open(os.path.join(self.app, "etc", "vapra_setting.json")) as f:
            return json.load(f).get("user", [])

    def session(self, user, seconds=3600):
        r = subprocess.run([os.path.join(BUILD, "vapra_session"), user, str(seconds)],
                           env=self.env, check=True, stdout=subprocess.PIPE, text=True)
        return r.stdout.strip()

    def get(self, params, post=False):
        """Raw answer of one request: (status, body text)."""
        body = urllib.parse.urlencode(params)
        if post:
            r = testcloud.http("POST", self.url,
                               {"Content-Type": "application/x-www-form-urlencoded"}, body)
        else:
            r = testcloud.http("GET", self.url + "?" + body)
        assert r.error is None, r
        return r.status, r.body.decode()

    def call(self, params, post=False):
        status, text = self.get(params, post)
        assert status == 200, text
        try:
            return json.loads(text)
        except ValueError:
            pytest.fail("answer is not JSON: %r\nCGI log tail:\n%s" % (text, self.cgi_log()[-3000:]))

    def cgi_log(self):
        try:
            with open(os.path.join(self.top, "web", "cgi.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for u in self.users:
            u.remove()
        subprocess.run(["bash", os.path.join(SRC, "scripts", "webserver.sh"), "stop"], env=self.env)
        shutil.rmtree(self.top, ignore_errors=True)


class NasUser:
    """A real NAS user with a home under the module's homes folder and an open session."""

    count = 0

    def __init__(self, web):
        NasUser.count += 1
        self.web = web
        self.name = "vt_cgi%d_%d" % (os.getpid() % 100000, NasUser.count)
        self.home = os.path.join(web.homes, self.name)
        subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/usr/sbin/nologin", self.name],
                       check=True)
        pw = pwd.getpwnam(self.name)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.conf_dir = os.path.join(self.home, ".vapra")
        self.sid = web.session(self.name)
        web.users.append(self)

    def call(self, act=None, post=False, **params):
        p = {"sid": self.sid}
        if act is not None:
            p["act"] = act
        p.update(params)
        return self.web.call(p, post)

    def login_files(self, cloud_user):
        testcloud.write_auth_json(self.home, cloud_user, self.uid, self.gid)

    def write_settings(self, conf):
        os.makedirs(self.conf_dir, exist_ok=True)
        os.chown(self.conf_dir, self.uid, self.gid)
        path = os.path.join(self.conf_dir, "vapra_setting.json")
        with open(path, "w") as f:
            json.dump(conf, f)
        os.chown(path, self.uid, self.gid)

    def settings(self):
        with open(os.path.join(self.conf_dir, "vapra_setting.json")) as f:
            return json.load(f)

    def mkdirs(self, *paths):
        for p in paths:
            subprocess.run(["setuidgid", self.name, "mkdir", "-p", p], check=True)

    def daemon_pid(self):
        """The pid of the user's running daemon, or 0."""
        try:
            with open(os.path.join(self.conf_dir, "pid")) as f:
                pid = int(f.read().strip() or 0)
            if pid > 0 and os.path.realpath("/proc/%d/cwd" % pid) == os.path.realpath(self.conf_dir):
                return pid
        except (OSError, ValueError):
            pass
        return 0

    def wait_daemon(self, other_than=0, timeout=30):
        return wait_until(lambda: (lambda p: p if p and p != other_than else 0)(self.daemon_pid()),
                          timeout, "the daemon of %s" % self.name)

    def remove(self):
        pid = self.daemon_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        subprocess.run(["userdel", self.name], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.home, ignore_errors=True)


def settings_for(root, **changes):
    conf = {"local_root": root, "size_limit": 0, "upload_limit": 0, "download_limit": 0,
            "upload": True, "download": True, "delete_remote": True, "delete_local": True,
            "version": 2, "filter_extname": [], "user_def_extname": [], "filter_path": []}
    conf.update(changes)
    return conf


@pytest.fixture(scope="module")
def web():
    if not testcloud.available():
        pytest.fail("test cloud not running (testcloud/testcloud.sh start)")
    if not os.path.exists(os.path.join(BUILD, "vapra_cgi")):
        pytest.fail("vapra_cgi not built in %s" % BUILD)
    w = Web()
    yield w
    log = w.cgi_log()
    w.close()
    # The CGI's standard error goes to the web server's log, not into any answer: a sanitizer
    # report there would go unseen otherwise.
    for mark in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
        assert mark not in log, log[max(0, log.index(mark) - 2000):log.index(mark) + 3000]


@pytest.fixture
def nas_user(web):
    return NasUser(web)


@pytest.fixture
def readonly(web):
    open(web.readonly_flag, "w").close()
    yield
    os.unlink(web.readonly_flag)


# -- sessions ----------------------------------------------------------------------------------

def test_session_checks(web, nas_user):
    expired = web.session(nas_user.name, -60)
    forged = "0123456789abcdef0123456789abcdef"
    cases = [
        # (parameters, POST body?, expected answer)
        ({"act": "status"}, False, {"success": False, "error_code": 5000}),
        ({"act": "enable"}, False, {"success": False, "error_code": 5000}),
        ({"act": "summary"}, False, {"success": False, "error_code": 5000}),
        ({"sid": forged, "act": "enable"}, False, {"success": False, "error_code": 5000}),
        ({"sid": expired, "act": "enable"}, False, {"success": False, "error_code": 5000}),
        ({"sid": nas_user.sid + " x", "act": "check_enable"}, False,
         {"success": False, "error_code": 5000}),
        ({"sid": nas_user.sid, "act": "login"}, False, {"success": False, "error_code": 3202}),
        ({"sid": nas_user.sid}, False, {"success": False, "error_code": 5301}),
        ({"sid": nas_user.sid, "act": "no_such_act"}, False,
         {"success": False, "error_code": 3202}),
        # Parameters from a form-encoded body count like those of the query string.
        ({"sid": nas_user.sid, "act": "check_set"}, True, {"success": True, "settle": False}),
        ({"sid": nas_user.sid, "act": "check_enable"}, True, {"success": True, "enable": False}),
    ]
    for params, post, expected in cases:
        assert web.call(params, post) == expected, params
    # A refused request changed nothing.
    assert nas_user.name not in web.user_list()
    assert not os.path.exists(nas_user.conf_dir)


def test_volume_readonly_refuses_changes(web, nas_user, testcloud_user, readonly):
    nas_user.login_files(testcloud_user)
    for act in ("enable", "disable", "logout", "deletions", "adopt_root"):
        assert nas_user.call(act, do="carry") == {"success": False, "error_code": 5026,
                                      "error_msg": "System is migrating"}, act
    assert nas_user.name not in web.user_list()
    assert os.path.exists(os.path.join(nas_user.conf_dir, "auth.json"))


# -- login window --------------------------------------------------------------------------------

def login_window(web, post=True, **params):
    """The login window as the relay page calls it: act=login, no sid, a form body."""
    status, text = web.get(dict(params, act="login"), post=post)
    assert status == 200
    return text


def state_of(url):
    """The one-time "state" that "check_login" put into the authorisation address."""
    return urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["state"][0]


def test_login_window_logs_in_the_session_user(web, nas_user):
    ans = nas_user.call("check_login")
    assert ans["success"] is True and ans["login"] is False
    assert ans["id"] == hashlib.md5(nas_user.sid.encode()).hexdigest()
    cloud = testcloud.config()
    assert ans["url"].startswith(json.load(open(web.deploy))["auth_page"] + "?client_id=" +
                                 cloud["client_id"] + "&scope=")
    state = state_of(ans["url"])
    assert ans["url"].endswith("&response_type=code&redirect_uri=" + cloud["redirect_uri"] +
                               "&state=" + state)
    assert len(state) == 64
    # Asked again while the sign-in goes on (the page polls): the same state.
    assert state_of(nas_user.call("check_login")["url"]) == state
    other = NasUser(web)
    assert state_of(other.call("check_login")["url"]) != state

    # The authorisation page sends the browser on to the relay address with the code and state.
    r = testcloud.http("GET", ans["url"])
    assert r.status == 302, r
    location = r.header("Location")
    assert location.startswith(cloud["redirect_uri"])
    query = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)
    code = query["code"][0]
    assert query["state"] == [state]

    # Without this sign-in's state (the session digest alone, another state, none) nobody
    # is logged in.
    for wrong in ({"id": ans["id"]}, {"state": state.upper()}, {}):
        text = login_window(web, code=code, **wrong)
        assert 'alert("Please try again later.\\n' in text, wrong
    assert not os.path.exists(os.path.join(other.conf_dir, "auth.json"))
    assert not os.path.exists(os.path.join(nas_user.conf_dir, "auth.json"))

    text = login_window(web, state=state, code=code)
    assert "window.open('','_parent',''); window.close();" in text, text
    auth = os.path.join(nas_user.conf_dir, "auth.json")
    st = os.stat(auth)
    assert (st.st_uid, st.st_mode & 0o777) == (nas_user.uid, 0o600)
    assert os.stat(nas_user.conf_dir).st_mode & 0o777 == 0o700
    assert json.load(open(auth))["refresh_token"]
    assert nas_user.name in web.user_list()
    assert other.name not in web.user_list()
    assert nas_user.call("check_login") == {"success": True, "login": True}


def test_login_window_without_code_only_closes(web, nas_user):
    state = state_of(nas_user.call("check_login")["url"])
    text = login_window(web, state=state)
    assert text.strip() == '<script language="JavaScript" type="text/javascript">window.close();</script>'


def test_login_window_alert_escapes_the_cloud_error(web, nas_user, testcloud_user):
    hostile = 'bad "code" \\ </script><script>alert(1)</script>\r\nnext\u2028line'
    testcloud.add_fault(testcloud_user, "/oauth/token/", status=200,
                        body={"error": "invalid_grant", "error_description": hostile})
    text = login_window(web, state=state_of(nas_user.call("check_login")["url"]),
                        code=testcloud_user.code)
    prefix = '<script language="JavaScript" type="text/javascript">alert("Please try again later.\\n'
    suffix = '");window.close();</script>'
    body = text.strip()
    assert body.startswith(prefix) and body.endswith(suffix), text
    inner = body[len(prefix):-len(suffix)]
    assert inner == ('bad \\"code\\" \\\\ \\u003c/script>\\u003cscript>alert(1)\\u003c/script>'
                     '\\r\\nnext\\u2028line')
    assert not os.path.exists(os.path.join(nas_user.conf_dir, "auth.json"))
    assert nas_user.name not in web.user_list()


# -- settings, daemon, status ------------------------------------------------------------------

def test_settings_daemon_and_logout(web, nas_user, testcloud_user):
    u = nas_user
    u.login_files(testcloud_user)
    root = os.path.join(u.home, "vapra")

    # No settings yet: get_conf shows the defaults with the home folder as "/Home".
    assert u.call("check_set") == {"success": True, "settle": False}
    ans = u.call("get_conf")
    assert ans["success"] is True and ans["conf"]["local_root"] == "/Home/vapra"

    # First setting: stored with the real path, folder made for the user, user listed, daemon on.
    assert u.call("set_conf", post=True,
                  conf=json.dumps(settings_for("/Home/vapra", version=1))) == {"success": True}
    assert u.settings()["local_root"] == root and u.settings()["version"] == 2
    assert os.stat(root).st_uid == u.uid
    assert u.name in web.user_list()
    pid = u.wait_daemon()
    assert u.call("check_set") == {"success": True, "settle": True}
    assert u.call("get_conf")["conf"]["local_root"] == "/Home/vapra"
    assert u.call("check_enable") == {"success": True, "enable": True}

    # Status from the daemon's socket.
    ans = wait_until(lambda: (lambda a: a if a.get("success") else None)(u.call("status")),
                     30, "a status answer")
    assert ans["status"].startswith("<table")

    # Account information read as the user.
    ans = u.call("userinfo")
    assert ans["success"] is True
    assert set(ans["userinfo"]) >= {"first_name", "last_name", "name", "quota", "available"}

    # A limit is picked up by the running daemon: saved, no restart.
    assert u.call("set_conf", post=True,
                  conf=json.dumps(settings_for("/Home/vapra", upload_limit=100))) == {"success": True}
    assert u.settings()["upload_limit"] == 100
    assert u.daemon_pid() == pid

    # Excluded paths need a restart: a new daemon.
    assert u.call("set_conf", post=True, conf=json.dumps(
        settings_for("/Home/vapra", upload_limit=100, filter_path=["/skip"]))) == {"success": True}
    assert u.settings()["filter_path"] == ["/skip"]
    pid = u.wait_daemon(other_than=pid)

    # A daemon that died: check_enable takes the user off the list.
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not alive(pid), 10, "the daemon to end")
    assert u.call("check_enable") == {"success": True, "enable": False}
    assert u.name not in web.user_list()
    ans = u.call("status")
    assert (ans["success"], ans["error_code"]) == (False, 3201)

    # enable starts it again, disable stops it.
    assert u.call("enable") == {"success": True}
    assert u.name in web.user_list()
    pid = u.wait_daemon()
    assert u.call("disable") == {"success": True}
    assert u.name not in web.user_list()
    wait_until(lambda: not alive(pid), 10, "the daemon to stop")

    # logout removes the configuration folder; the sync folder stays.
    assert u.call("enable") == {"success": True}
    pid = u.wait_daemon()
    assert u.call("logout") == {"success": True}
    assert not os.path.exists(u.conf_dir)
    assert u.name not in web.user_list()
    assert os.path.isdir(root)
    wait_until(lambda: not alive(pid), 10, "the daemon to end after logout")
    ans = u.call("status")
    assert (ans["success"], ans["error_code"]) == (False, 5028)


def test_set_conf_refusals(web, nas_user, testcloud_user):
    u = nas_user
    u.login_files(testcloud_user)
    other = NasUser(web)
    cases = [
        # (conf parameter, expected error code)
        (None, 5401),
        ("not json", 5401),
        (json.dumps(settings_for("/Home/a/../../" + other.name)), 5401),
        (json.dumps(settings_for(u.home + "/../" + other.name + "/x")), 5401),
        (json.dumps(settings_for("relative/folder")), 5401),
        (json.dumps({"local_root": "/Home/vapra"}), 5401),
        (json.dumps(settings_for(5)), 5401),
        # Another user's home cannot be written by this user.
        (json.dumps(settings_for(other.home + "/taken")), 5025),
    ]
    for conf, code in cases:
        params = {} if conf is None else {"conf": conf}
        ans = u.call("set_conf", post=True, **params)
        assert (ans["success"], ans["error_code"]) == (False, code), conf
    assert not os.path.exists(os.path.join(u.conf_dir, "vapra_setting.json"))
    assert not os.path.exists(os.path.join(other.home, "taken"))
    assert u.name not in web.user_list()


# -- answers to the daemon's guards --------------------------------------------------------------

def sync_records(u):
    """Paths of the user's sync records (empty while the database is busy or missing)."""
    try:
        c = sqlite3.connect("file:%s?mode=ro" % os.path.join(u.conf_dir, "test.db"), uri=True,
                            timeout=5)
        try:
            return {r[0] for r in c.execute("SELECT PATH FROM SyncFiles")}
        finally:
            c.close()
    except sqlite3.Error:
        return set()


def status_text(u):
    ans = u.call("status")
    return ans.get("status", "") if ans.get("success") else ""


def daemon_log(u):
    try:
        with open(os.path.join(u.conf_dir, "vapra_log.txt"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_daemon_state(u, fn, timeout, what):
    """wait_until, failing with the tail of the user's daemon log."""
    end = time.monotonic() + timeout
    while not fn():
        if time.monotonic() > end:
            pytest.fail("timed out after %.0f s waiting for %s; daemon log tail:\n%s"
                        % (timeout, what, daemon_log(u)[-4000:]))
        time.sleep(0.2)


def ctl(web, *args):
    return subprocess.run([os.path.join(web.app, "bin", "vapractl")] + list(args), env=web.env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).returncode


@pytest.fixture
def daemon_reads_deploy(web):
    """The deployment file readable by the users' daemons, which here must reach the cloud."""
    os.chmod(web.deploy, 0o644)
    yield
    os.chmod(web.deploy, 0o600)


def test_guard_answers_reach_the_running_daemon(web, nas_user, testcloud_user, daemon_reads_deploy):
    u = nas_user
    u.login_files(testcloud_user)
    root = os.path.join(u.home, "vapra")

    # Without a running daemon there is nothing to answer (3201; vapractl: -301).
    other = NasUser(web)
    for act in ("deletions", "adopt_root"):
        ans = other.call(act, do="carry")
        assert (ans["success"], ans["error_code"]) == (False, 3201), act
    assert ctl(web, "deletions", other.name, "carry") == 211
    assert ctl(web, "root", other.name, "adopt") == 211
    assert not os.path.exists(other.conf_dir)

    assert u.call("set_conf", post=True, conf=json.dumps(settings_for("/Home/vapra"))) == {"success": True}
    u.wait_daemon()
    box = os.path.join(root, "box")
    u.mkdirs(box)
    for n in ("1", "2", "3"):
        with open(os.path.join(box, n + ".txt"), "w") as f:
            f.write("file " + n)
    wait_daemon_state(u, lambda: sync_records(u) >= {"/box/1.txt", "/box/2.txt", "/box/3.txt"},
                      90, "the files synced")
    ans = u.call("deletions", do="everything")
    assert (ans["success"], ans["error_code"]) == (False, 5401)

    # The whole folder leaves the NAS at once: its deletion in the cloud is held; vapractl
    # restores it.
    os.rename(box, os.path.join(u.home, "box.away"))
    wait_daemon_state(u, lambda: "3 deletions held in the cloud" in status_text(u), 90, "the hold")
    assert ctl(web, "deletions", u.name, "restore") == 0
    wait_daemon_state(u, lambda: os.path.exists(os.path.join(box, "3.txt")), 90, "the files back")
    wait_daemon_state(u, lambda: "deletions held" not in status_text(u), 30, "the hold to end")

    # The folder's marker goes: halted until the page confirms the folder.
    marker = os.path.join(root, ".vapra_root")
    os.remove(marker)
    wait_daemon_state(u, lambda: 'data-guard="halted"' in status_text(u), 60, "the halt")
    assert u.call("adopt_root") == {"success": True}
    wait_daemon_state(u, lambda: "data-guard" not in status_text(u) and os.path.exists(marker), 60,
               "sync to go on")
    assert sorted(testcloud.swift_list(testcloud_user)) == [
        "box", "box/1.txt", "box/2.txt", "box/3.txt"]

    # What the front ends wrote was written as the user, and the daemon took it.
    for n in os.listdir(u.conf_dir):
        assert os.lstat(os.path.join(u.conf_dir, n)).st_uid == u.uid, n
        assert "requests" not in n, n


# -- the summary ---------------------------------------------------------------------------------

def empty_summary(state):
    return {"state": state, "files_in_sync": 0, "pending_upload": 0, "pending_download": 0,
            "bytes_pending": 0, "last_in_sync": None,
            "progress": {"files_done": 0, "files_total": 0, "bytes_done": 0, "bytes_total": 0},
            "problems": [], "problems_more": 0, "held_deletions": [], "halt_reason": None,
            "updated": None}


def ctl_out(web, *args):
    r = subprocess.run([os.path.join(web.app, "bin", "vapractl")] + list(args), env=web.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def test_summary_states_and_a_served_document(web, nas_user):
    """Without a daemon the CGI decides the state from the same facts as vapractl (signed in,
    listed); a document at the user's summary socket (a stand-in running as the user) reaches
    the page checked and re-built, and what is no summary counts as none served."""
    u = nas_user

    def summary():
        ans = u.call("summary")
        assert ans["success"] is True and list(ans) == ["success", "summary"], ans
        assert json.loads(ctl_out(web, "summary", u.name)) == ans["summary"]
        return ans["summary"]

    assert summary() == empty_summary("signed_out")
    os.makedirs(u.conf_dir, mode=0o700)
    os.chown(u.conf_dir, u.uid, u.gid)
    auth = os.path.join(u.conf_dir, "auth.json")
    with open(auth, "w") as f:
        json.dump({"refresh_token": "rt-summary"}, f)
    os.chown(auth, u.uid, u.gid)
    assert summary() == empty_summary("stopped")
    assert ctl(web, "enable", u.name) == 0
    assert summary() == empty_summary("error")

    stand_in = StandIn(u.name, u.home)
    try:
        served = {
            "state": "syncing", "files_in_sync": 40, "pending_upload": 12, "pending_download": 3,
            "bytes_pending": 3400000, "last_in_sync": 1797504005, "unknown": "<script>x</script>",
            "progress": {"files_done": 40, "files_total": 55, "bytes_done": 10, "bytes_total": 20},
            "problems": [
                {"path": "/<img src=x onerror=alert(1)>.txt", "side": "nas", "kind": "name_not_allowed",
                 "text": "\"quotes\" & <tags>", "since": 1797504000, "extra": 1},
                {"path": "/doc.txt", "side": "cloud", "kind": "conflict_copy",
                 "text": "", "copy": "/doc (conflict).txt"},
                {"path": "/x", "side": "moon", "kind": "too_large"}],
            "problems_more": 2, "held_deletions": [{"side": "cloud", "count": 3}],
            "halt_reason": None, "updated": 1797504006}
        stand_in.serve(served)
        want = dict(served, problems=[
            {"path": "/<img src=x onerror=alert(1)>.txt", "side": "nas", "kind": "name_not_allowed",
             "text": "\"quotes\" & <tags>", "since": 1797504000},
            {"path": "/doc.txt", "side": "cloud", "kind": "conflict_copy", "text": "",
             "since": None, "copy": "/doc (conflict).txt"}], problems_more=3)
        del want["unknown"]
        got = summary()
        assert got == want
        assert list(got) == list(empty_summary("x"))

        for broken in ("<table><tr><td>Idle</td></tr></table>", "", '{"state": "in_sync"} trailing',
                       {"state": "in_sync", "files_in_sync": "many"}):
            stand_in.serve(broken)
            assert summary() == empty_summary("error"), broken
        # Signed out wins over whatever serves the socket.
        stand_in.serve({"state": "in_sync"})
        assert summary()["state"] == "in_sync"
        os.unlink(auth)
        assert summary() == empty_summary("signed_out")
    finally:
        stand_in.stop()


def test_summary_of_a_running_daemon(web, nas_user, testcloud_user, daemon_reads_deploy):
    """The user's own daemon serves the document the CGI and vapractl hand on: syncing while an
    upload is held at the fault proxy (what is left counted), then in sync with the folder's
    files, in words too."""
    u = nas_user
    u.login_files(testcloud_user)
    testcloud.set_via_proxy(testcloud_user)
    testcloud.add_proxy_fault(testcloud_user, "held.bin", method="PUT", direction="request",
                              hold="summary-put", hold_after=-1)
    root = os.path.join(u.home, "vapra")
    u.mkdirs(os.path.join(root, "docs"))
    for name, data in (("docs/a.txt", b"a"), ("docs/b.txt", b"bb"), ("held.bin", b"h" * 5000)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    assert u.call("set_conf", post=True, conf=json.dumps(settings_for("/Home/vapra"))) == {"success": True}
    u.wait_daemon()

    def summary():
        ans = u.call("summary")
        assert ans["success"] is True, ans
        return ans["summary"]

    wait_daemon_state(u, lambda: testcloud.held(testcloud_user, "summary-put"), 90, "the held upload")
    wait_daemon_state(u, lambda: summary()["files_in_sync"] == 2 and summary()["pending_upload"] == 1,
                      60, "all but the held upload")
    doc = summary()
    assert (doc["state"], doc["bytes_pending"], doc["problems"]) == ("syncing", 5000, [])
    assert "1 file to upload" in ctl_out(web, "summary", u.name, "--text")

    testcloud.release_proxy_gate(testcloud_user, "summary-put")
    wait_daemon_state(u, lambda: summary()["state"] == "in_sync" and summary()["files_in_sync"] == 3,
                      90, "in sync")
    # Settled: both front ends read the same document.
    doc = json.loads(ctl_out(web, "summary", u.name))
    assert doc == summary()
    assert (doc["pending_upload"], doc["pending_download"], doc["bytes_pending"]) == (0, 0, 0)
    assert doc["last_in_sync"] is not None
    assert "Up to date" in ctl_out(web, "summary", u.name, "--text")


# -- the folder tree ---------------------------------------------------------------------------

def tree(u, path):
    ans = u.call("list_dir", path=path, id=path or "root")
    assert ans["success"] is True, ans
    return ans["children"]


def names(nodes):
    return [n["text"] for n in nodes]


@pytest.fixture
def tree_user(web, nas_user, testcloud_user):
    """A logged-in user with a sync folder on both sides:
    NAS: both/, nas_only/, cloudy/nas_sub/, we"ird & n\u00e4me/, a file; a link out of the folder.
    Cloud: both/, cloud_only/ (folder object), deep/ (only as deep/x/f.txt), cloudy/sub1/,
    cloudy/sub2/f.txt, a file."""
    u = nas_user
    u.login_files(testcloud_user)
    u.cloud = testcloud_user
    u.root = os.path.join(u.home, "vapra")
    u.mkdirs(*[os.path.join(u.root, d) for d in
               ("both", "nas_only", "cloudy/nas_sub", 'we"ird & n\u00e4me')])
    subprocess.run(["setuidgid", u.name, "touch", os.path.join(u.root, "file.txt")], check=True)
    os.symlink("/usr", os.path.join(u.root, "outside"))
    for d in ("both", "cloud_only", "cloudy", "cloudy/sub1"):
        assert testcloud.swift_mkdir(u.cloud, d).ok
    for f in ("deep/x/f.txt", "cloudy/sub2/f.txt", "top.txt"):
        assert testcloud.swift_put(u.cloud, f, b"x").ok
    return u


def test_tree_without_excluded_paths(tree_user):
    u = tree_user
    u.write_settings(settings_for(u.root))
    assert tree(u, "") == [{"text": "Vapra", "id": "/", "path": "/", "checked": True}]
    top = tree(u, "/")
    # A link out of the sync folder is no folder of the sync: it is not offered.
    assert names(top) == sorted(["both", "nas_only", "cloud_only", "cloudy", "deep",
                                 'we"ird & n\u00e4me'])
    for n in top:
        assert n == {"text": n["text"], "path": "/" + n["text"], "id": "/" + n["text"],
                     "checked": True}
    # Below the top: the folder's direct children from both sides, once each.
    assert names(tree(u, "/cloudy")) == ["nas_sub", "sub1", "sub2"]
    assert [n["path"] for n in tree(u, "/cloudy/")] == ["/cloudy/nas_sub", "/cloudy/sub1",
                                                        "/cloudy/sub2"]
    assert names(tree(u, "/deep")) == ["x"]
    # A link out of the sync folder shows nothing of where it leads.
    assert tree(u, "/outside") == []


def test_tree_with_excluded_paths(tree_user):
    u = tree_user
    cases = [
        # (excluded paths, check of the answer for the top)
        (["/a/b/c"], lambda top: (
            names(top) == ["a", "both", "cloud_only", "cloudy", "deep", "nas_only",
                           'we"ird & n\u00e4me']
            and top[0] == {"text": "a", "path": "/a", "id": "/a", "checked": True,
                           "cls": "x-tree-checked-down", "children": [
                               {"text": "b", "path": "/a/b", "id": "/a/b", "checked": True,
                                "cls": "x-tree-checked-down", "children": [
                                    {"text": "c", "path": "/a/b/c", "id": "/a/b/c",
                                     "checked": False}]}]}
            and all(n["checked"] and "cls" not in n for n in top[1:]))),
        (["/ab", "/a/x"], lambda top: (
            top[0]["text"] == "a" and top[0]["checked"] is True and
            top[0]["cls"] == "x-tree-checked-down" and
            top[0]["children"] == [{"text": "x", "path": "/a/x", "id": "/a/x", "checked": False}]
            and top[1] == {"text": "ab", "path": "/ab", "id": "/ab", "checked": False})),
        (["/cloudy"], lambda top: (
            [n for n in top if n["text"] == "cloudy"] ==
            [{"text": "cloudy", "path": "/cloudy", "id": "/cloudy", "checked": False}])),
        (["/cloudy/sub2/deeper"], lambda top: (
            [n for n in top if n["text"] == "cloudy"][0]["children"] == [
                {"text": "nas_sub", "path": "/cloudy/nas_sub", "id": "/cloudy/nas_sub",
                 "checked": True},
                {"text": "sub1", "path": "/cloudy/sub1", "id": "/cloudy/sub1", "checked": True},
                {"text": "sub2", "path": "/cloudy/sub2", "id": "/cloudy/sub2", "checked": True,
                 "cls": "x-tree-checked-down", "children": [
                     {"text": "deeper", "path": "/cloudy/sub2/deeper",
                      "id": "/cloudy/sub2/deeper", "checked": False}]}])),
    ]
    for excluded, check in cases:
        u.write_settings(settings_for(u.root, filter_path=excluded))
        top = tree(u, "")
        assert len(top) == 1 and top[0]["cls"] == "x-tree-checked-down", excluded
        assert {k: top[0][k] for k in ("text", "id", "path", "checked")} == \
            {"text": "Vapra", "id": "/", "path": "/", "checked": True}
        assert list(top[0]) == ["text", "id", "path", "checked", "cls", "children"]
        assert check(top[0]["children"]), (excluded, top[0]["children"])
        # Listing "/" directly gives the same level.
        assert tree(u, "/") == top[0]["children"], excluded


def test_tree_without_settings_uses_cloud_and_excluded_only(tree_user):
    u = tree_user
    assert names(tree(u, "/")) == ["both", "cloud_only", "cloudy", "deep"]


def test_tree_refusals(tree_user):
    u = tree_user
    u.write_settings(settings_for(u.root))
    cases = [
        ({"path": "/.."}, 5006),
        ({"path": "/both/../../.."}, 5006),
        ({"path": "both"}, 5006),
        ({"path": "/"}, 5006),        # no "id"
        ({"id": "x"}, 5006),          # no "path"
    ]
    for params, code in cases:
        ans = u.call("list_dir", **params)
        assert (ans["success"], ans["error_code"]) == (False, code), params
        assert ans["error_msg"] == "Invalid argument (-22).", params


def test_tree_keeps_what_a_failing_cloud_listing_read(web, nas_user, testcloud_user):
    u = nas_user
    u.login_files(testcloud_user)
    root = os.path.join(u.home, "vapra")
    u.mkdirs(os.path.join(root, "local_one"))
    u.write_settings(settings_for(root))
    testcloud.set_via_proxy(testcloud_user)
    cloud = ["c%02d" % i for i in range(60)]
    for d in cloud:
        assert testcloud.swift_mkdir(testcloud_user, d).ok
    # The first page (50 entries) arrives; the second request fails.
    testcloud.add_proxy_fault(testcloud_user, "", method="GET", container=True, skip=1,
                              status=500, count=5)
    got = names(tree(u, "/"))
    assert set(cloud[:50]) <= set(got)
    assert not set(cloud[50:]) & set(got)
    assert "local_one" in got
