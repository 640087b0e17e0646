"""Attacks on the root front ends and the daemons, played for real: a hostile NAS user (a real
account with files, links, FIFOs, sockets and processes of its own) and a hostile web client
(requests of its own to the CGI behind the real web server). Each attack here once worked;
each must now be refused without harm to the victim. docs/SECURITY.md lists them.

The world is the one of test_cgi.py (its module fixture "web": lighttpd, the CGI, an app root
with the real vaprad, homes and a volume with a world-writable ".@tmp"), with the deployment
file readable by the daemons and a short status deadline.
"""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cgi import (NasUser, login_window, settings_for, state_of, wait_until,  # noqa: E402,F401
                      web, nas_user)
import testcloud  # noqa: E402

PY = "/usr/bin/python3"
STATUS_DEADLINE_MS = 3000
LOGIN_DONE = "window.open('','_parent',''); window.close();"


@pytest.fixture(scope="module", autouse=True)
def world(web):
    """The daemons read the deployment file as their users; the status deadline is short."""
    with open(web.deploy) as f:
        deploy = json.load(f)
    deploy["status_timeout_ms"] = STATUS_DEADLINE_MS
    with open(web.deploy, "w") as f:
        json.dump(deploy, f)
    os.chmod(web.deploy, 0o644)
    return web


def as_user(user, argv, check=True, **kw):
    """Runs argv with the user's ids (setuidgid), without a shell."""
    r = subprocess.run(["setuidgid", user.name] + argv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if check:
        assert r.returncode == 0, (argv, r.stderr)
    return r


def py_as(user, code, *args, check=True):
    return as_user(user, [PY, "-c", code] + [str(a) for a in args], check=check)


def temp_root(web, user):
    """<volume 1>/.@tmp/<user>: the shared folder's entry of that user."""
    return os.path.join(web.vol, "volume1", ".@tmp", user.name)


def ctl(web, *args, timeout=60):
    """vapractl of the app root; (exit status, stdout, seconds taken)."""
    t0 = time.monotonic()
    r = subprocess.run([os.path.join(web.app, "bin", "vapractl")] + list(args), env=web.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace"), time.monotonic() - t0


def cgi(web, user, act, timeout=60, **params):
    """One page call; (answer or None when none came in time, seconds taken)."""
    t0 = time.monotonic()
    body = urllib.parse.urlencode(dict(params, sid=user.sid, act=act))
    r = testcloud.http("POST", web.url, {"Content-Type": "application/x-www-form-urlencoded"},
                       body, timeout=timeout)
    took = time.monotonic() - t0
    if r.error is not None or r.status != 200:
        return None, took
    return json.loads(r.body.decode()), took


def enable_with_daemon(web, user, cloud_user):
    """Logged in, settings saved through the CGI, the daemon running: its pid."""
    user.login_files(cloud_user)
    assert user.call("set_conf", post=True,
                     conf=json.dumps(settings_for("/Home/vapra"))) == {"success": True}
    return user.wait_daemon()


# -- 1. the daemon's temporary folder ------------------------------------------------------------

PLANT = r"""
import os, sys
folder, links = sys.argv[1], sys.argv[2:]
os.makedirs(folder)
for d in (folder, os.path.dirname(folder)):
    os.chmod(d, 0o777)
for i in range(0, len(links), 2):
    os.symlink(links[i + 1], os.path.join(folder, links[i]))
"""


def plant_temp_folder(web, attacker, victim, links):
    """The attacker makes <.@tmp>/<victim>/vapra first, open to all, with links named like
    the victim's cloud objects (the old temporary tree mirrored object names)."""
    args = []
    for name, target in links.items():
        args += [name, target]
    py_as(attacker, PLANT, os.path.join(temp_root(web, victim), "vapra"), *args)


def file_of(user, name, text, mode):
    path = os.path.join(user.home, name)
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, user.uid, user.gid)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path) as f:
        return f.read()


def test_download_folder_takeover_through_the_front_end(web, testcloud_user):
    """Planted before the sync is turned on: the front end replaces the attacker's folder with
    a private one of the victim's before the daemon starts, and nothing goes through a link."""
    victim, attacker = NasUser(web), NasUser(web)
    secret = file_of(victim, "secret.txt", "the victim's own secret", 0o600)
    loot = file_of(attacker, "loot", "", 0o666)
    objects = {".a.txt": b"content only the victim may read", ".b.txt": b"cloud content"}
    for name, data in objects.items():
        assert testcloud.swift_put(testcloud_user, name, data).ok
    plant_temp_folder(web, attacker, victim, {".a.txt": loot, ".b.txt": secret})

    enable_with_daemon(web, victim, testcloud_user)
    sync = os.path.join(victim.home, "vapra")
    wait_until(lambda: os.path.lexists(os.path.join(sync, ".b.txt")), 90, "the first download")
    assert read(secret) == "the victim's own secret"
    wait_until(lambda: os.path.lexists(os.path.join(sync, ".a.txt")), 90, "the second download")
    assert read(loot) == ""
    for name, data in objects.items():
        p = os.path.join(sync, name)
        assert stat.S_ISREG(os.lstat(p).st_mode), name
        with open(p, "rb") as f:
            assert f.read() == data
    for d in (temp_root(web, victim), os.path.join(temp_root(web, victim), "vapra")):
        st = os.lstat(d)
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == victim.uid, d
        assert st.st_mode & 0o077 == 0, (d, oct(st.st_mode))
    # The attacker cannot even look into it.
    assert py_as(attacker, "import os, sys; os.listdir(sys.argv[1])", temp_root(web, victim),
                 check=False).returncode != 0


def test_download_folder_takeover_of_a_daemon_started_by_hand(web):
    """A daemon started without the front end finds the attacker's folder: it refuses it and
    says so in its status; it writes nothing there and nothing through the links."""
    victim, attacker = NasUser(web), NasUser(web)
    cloud_user = testcloud.new_user()
    secret = file_of(victim, "secret.txt", "the victim's own secret", 0o600)
    loot = file_of(attacker, "loot", "", 0o666)
    assert testcloud.swift_put(cloud_user, ".a.txt", b"for the victim only").ok
    assert testcloud.swift_put(cloud_user, ".b.txt", b"cloud content").ok
    plant_temp_folder(web, attacker, victim, {".a.txt": loot, ".b.txt": secret})
    victim.login_files(cloud_user)
    victim.write_settings(settings_for(os.path.join(victim.home, "vapra")))
    victim.mkdirs(os.path.join(victim.home, "vapra"))

    env = {"HOME": victim.home, "USER": victim.name, "PATH": "/usr/bin:/bin",
           "VAPRA_DEPLOY_CONF": web.deploy, "VAPRA_TIME_SCALE": "0.05"}
    proc = subprocess.Popen(["setuidgid", victim.name, os.path.join(web.app, "bin", "vaprad"),
                             os.path.join(victim.conf_dir, "vapra_log.txt")],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        def status():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                s.connect(os.path.join(victim.conf_dir, "local_socket"))
                return s.makefile("rb").read().decode(errors="replace")
            except OSError:
                return ""
            finally:
                s.close()
        wait_until(lambda: "Temporary Folder" in status(), 90, "the status to name the problem")
        assert proc.poll() is None
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
    assert read(secret) == "the victim's own secret"
    assert read(loot) == ""
    for d, _dirs, files in os.walk(temp_root(web, victim)):
        for n in files + _dirs + ["."]:
            assert os.lstat(os.path.join(d, n)).st_uid == attacker.uid, os.path.join(d, n)


# -- 2. the status socket ------------------------------------------------------------------------

ROOT_ONLY_TEXT = "root-only answer"

TRICKLE = r"""
import os, socket, sys, threading, time
path = sys.argv[1]
if os.path.lexists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(5)
print("ready", flush=True)
def serve(c):
    try:
        for _ in range(40):
            c.send(b"x")
            time.sleep(2)
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


@pytest.fixture
def root_only_socket():
    """A socket only root may reach (in a 0700 folder of root's); it answers a fixed text."""
    d = tempfile.mkdtemp(prefix="vt_rootsock.")
    path = os.path.join(d, "s")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(5)
    stop = threading.Event()

    def serve():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                continue
            c.sendall(ROOT_ONLY_TEXT.encode())
            c.close()
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield path
    stop.set()
    t.join()
    srv.close()
    os.unlink(path)
    os.rmdir(d)


def test_status_socket_planted_or_trickling(web, testcloud_user, root_only_socket):
    u = NasUser(web)
    enable_with_daemon(web, u, testcloud_user)
    sock = os.path.join(u.conf_dir, "local_socket")
    wait_until(lambda: os.path.exists(sock), 30, "the daemon's socket")

    # (a) a link to a socket only root may use: root must not read it for the user.
    py_as(u, "import os, sys; os.unlink(sys.argv[1]); os.symlink(sys.argv[2], sys.argv[1])",
          sock, root_only_socket)
    ans, _ = cgi(web, u, "status")
    assert ans is not None and ans["success"] is False, ans
    assert ROOT_ONLY_TEXT not in json.dumps(ans)
    rc, out, _ = ctl(web, "status", u.name)
    assert (rc, out) == (255, "")

    # (b) the user's own socket that sends a byte every 2 s: one deadline for the whole read.
    trickler = subprocess.Popen(["setuidgid", u.name, PY, "-c", TRICKLE, sock],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        assert trickler.stdout.readline() == b"ready\n"
        ans, took = cgi(web, u, "status", timeout=120)
        assert ans is not None and took < STATUS_DEADLINE_MS / 1000 + 20, (ans, took)
        _rc, _out, took = ctl(web, "status", u.name, timeout=120)
        assert took < STATUS_DEADLINE_MS / 1000 + 20, took
    finally:
        trickler.kill()
        trickler.wait()


# -- 3. login CSRF -------------------------------------------------------------------------------

def new_code(cloud_user):
    return testcloud.control("code", {"user": cloud_user.user}).json()["code"]


def refresh_tokens(cloud_user):
    return testcloud.control("user", {"user": cloud_user.user}, method="GET").json()["refresh_tokens"]


def test_login_needs_the_sessions_one_time_state(web, testcloud_user):
    victim = NasUser(web)
    attacker_cloud = testcloud_user
    attacker_tokens = refresh_tokens(attacker_cloud)
    auth = os.path.join(victim.conf_dir, "auth.json")
    ans = victim.call("check_login")
    assert ans["login"] is False

    # The attack: the attacker's code with the victim's (static) digest, with no state.
    text = login_window(web, id=ans["id"], code=new_code(attacker_cloud))
    assert LOGIN_DONE not in text
    assert not os.path.exists(auth)

    state = state_of(ans["url"])
    other = NasUser(web)
    other_state = state_of(other.call("check_login")["url"])
    ended = NasUser(web)
    ended_state = state_of(ended.call("check_login")["url"])
    with open(web.login_log, "a") as f:   # the NAS ends that session: its newest record decides
        f.write("%s %s %d\n" % (ended.sid, ended.name, time.time() - 60))
    cases = [
        # (what, login window parameters, POST?)
        ("no state", {"code": new_code(attacker_cloud)}, True),
        ("a made-up state", {"code": new_code(attacker_cloud), "state": "0" * 32}, True),
        ("the state in a URL", {"code": new_code(attacker_cloud), "state": state}, False),
        ("the state of a session that ended", {"code": new_code(attacker_cloud),
                                               "state": ended_state}, True),
    ]
    for what, params, post in cases:
        text = login_window(web, post=post, **params)
        assert LOGIN_DONE not in text, what
        assert 'alert("Please try again later.' in text or "window.close" in text, what
    for u in (victim, ended):
        assert not os.path.exists(os.path.join(u.conf_dir, "auth.json")), u.name
    assert refresh_tokens(attacker_cloud) == attacker_tokens

    # The state another session was given signs in that session's user only.
    mine = testcloud.new_user()
    text = login_window(web, code=new_code(mine), state=other_state)
    assert LOGIN_DONE in text
    assert not os.path.exists(auth)
    assert os.path.exists(os.path.join(other.conf_dir, "auth.json"))

    # The victim's own sign-in with its state works once; the same state again does not.
    r = testcloud.http("GET", ans["url"])
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(r.header("Location")).query)["code"][0]
    assert LOGIN_DONE in login_window(web, code=code, state=state)
    with open(auth) as f:
        token = json.load(f)["refresh_token"]
    assert LOGIN_DONE not in login_window(web, code=new_code(attacker_cloud), state=state)
    with open(auth) as f:
        assert json.load(f)["refresh_token"] == token
    assert refresh_tokens(attacker_cloud) == attacker_tokens


# -- 6. a sync folder that holds the configuration or the temporary folder ----------------------

def test_sync_folder_may_not_hold_the_configuration_or_the_temporary_folder(web, testcloud_user):
    u = NasUser(web)
    u.login_files(testcloud_user)
    py_as(u, "import os, sys; os.symlink(sys.argv[1], sys.argv[2])", u.home,
          os.path.join(u.home, "me"))
    tmp = os.path.join(temp_root(web, u), "vapra")
    for root in ["/Home", "/Home/", "/Home/.vapra", "/Home/.vapra/inside", "/Home/me",
                 "/Home/me/.vapra/x", tmp, temp_root(web, u), tmp + "/x"]:
        ans = u.call("set_conf", post=True, conf=json.dumps(settings_for(root)))
        assert (ans["success"], ans.get("error_code")) == (False, 5401), (root, ans)
        assert not os.path.exists(os.path.join(u.conf_dir, "vapra_setting.json")), root
    assert u.name not in web.user_list()
    # A folder beside them is fine.
    assert u.call("set_conf", post=True,
                  conf=json.dumps(settings_for("/Home/vapra"))) == {"success": True}


# -- 7. reads by path as root --------------------------------------------------------------------

def make_fifo(user, path):
    py_as(user, "import os, sys\ntry: os.unlink(sys.argv[1])\nexcept FileNotFoundError: pass\n"
          "os.mkfifo(sys.argv[1])", path)


def make_zero_link(user, path):
    py_as(user, "import os, sys\ntry: os.unlink(sys.argv[1])\nexcept FileNotFoundError: pass\n"
          "os.symlink('/dev/zero', sys.argv[1])", path)


def release_fifo(path):
    """Lets a reader that blocked opening the FIFO go (it then reads end of file)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_user_files_are_never_read_blocking_or_unbounded(web, testcloud_user, kind):
    u = NasUser(web)
    u.login_files(testcloud_user)
    u.write_settings(settings_for(os.path.join(u.home, "vapra")))
    make = make_fifo if kind == "fifo" else make_zero_link
    cases = [
        # (file replaced, CGI actions, vapractl commands)
        ("auth.json", ["check_login", "userinfo", "list_dir"], ["userinfo"]),
        ("vapra_setting.json", ["get_conf", "check_set", "list_dir"], ["setconf"]),
    ]
    try:
        for name, acts, cmds in cases:
            path = os.path.join(u.conf_dir, name)
            make(u, path)
            for act in acts:
                ans, took = cgi(web, u, act, timeout=40, path="/", id="/")
                assert ans is not None, (name, act, took)
            for cmd in cmds:
                try:
                    ctl(web, cmd, u.name, timeout=40)
                except subprocess.TimeoutExpired:
                    pytest.fail("vapractl %s hangs on %s as a %s" % (cmd, name, kind))
    finally:
        for name, _acts, _cmds in cases:
            release_fifo(os.path.join(u.conf_dir, name))


# -- 8. what leaks through the environment and the modes -----------------------------------------

ALLOWED_ENV = {"HOME", "USER", "LOGNAME", "PATH", "LANG", "VAPRA_DEPLOY_CONF", "VAPRA_TIME_SCALE"}


def test_daemon_gets_a_clean_environment_and_private_files(web, testcloud_user):
    u, other = NasUser(web), NasUser(web)
    u.write_settings(settings_for(os.path.join(u.home, "vapra")))   # 0755 folder, 0644 file
    u.mkdirs(os.path.join(u.home, "vapra"))
    u.login_files(testcloud_user)
    os.chmod(u.conf_dir, 0o755)
    r = testcloud.http("POST", web.url + "?" + urllib.parse.urlencode({"sid": u.sid}),
                       {"Content-Type": "application/x-www-form-urlencoded",
                        "Cookie": "nas_cookie=cookie-secret-" + u.sid},
                       urllib.parse.urlencode({"act": "enable"}))
    assert r.ok and json.loads(r.body) == {"success": True}, r
    pid = u.wait_daemon()

    with open("/proc/%d/environ" % pid, "rb") as f:
        environ = f.read().decode(errors="replace")
    names = {e.split("=", 1)[0] for e in environ.split("\0") if e}
    assert names <= ALLOWED_ENV, names - ALLOWED_ENV
    assert u.sid not in environ and "cookie-secret" not in environ
    env = dict(e.split("=", 1) for e in environ.split("\0") if "=" in e)
    assert (env["HOME"], env["USER"], env["LOGNAME"]) == (u.home, u.name, u.name)

    def private():
        if not os.path.exists(os.path.join(u.conf_dir, "test.db")):
            return False
        for d, _dirs, files in os.walk(u.conf_dir):
            for p in [d] + [os.path.join(d, n) for n in files]:
                try:
                    st = os.lstat(p)
                except FileNotFoundError:
                    continue        # a journal that came and went
                if not stat.S_ISSOCK(st.st_mode) and st.st_mode & 0o077:
                    return False
        return True
    wait_until(private, 60, "the configuration folder and its files closed to others")
    for n in ("test.db", "vapra_setting.json", "vapra_log.txt"):
        assert as_user(other, ["cat", os.path.join(u.conf_dir, n)], check=False).returncode != 0
