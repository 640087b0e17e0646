"""The README's first command, run the way a newcomer would, in a throw-away state folder: the
quick start must end with a sample file of each side on the other one, survive a second run,
stop on Ctrl-C, and its stop form must leave nothing of its own running (the shared test
cloud it found running stays up)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

from conftest import build_dir, testcloud, wait_until

SOURCE = os.environ.get("VAPRA_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "quickstart.sh")
NAS_TEXT = b"Hello from the NAS: this file was put into the sync folder.\n"
CLOUD_TEXT = b"Hello from the cloud: this object was put straight into Swift.\n"


class QuickStart:
    def __init__(self):
        # Not under pytest's 0700 folder: the demo user's daemon must reach its home.
        self.dir = tempfile.mkdtemp(prefix="vt_quickstart.", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.state = os.path.join(self.dir, "state")
        self.user = "vt_qs_%d" % os.getpid()
        self.home = os.path.join(self.state, "vol", "volume1", "homes", self.user)
        self.sync = os.path.join(self.home, "Vapra")
        self.env = dict(os.environ)
        self.env.update({"VAPRA_QUICKSTART_DIR": self.state, "VAPRA_QUICKSTART_USER": self.user,
                         "VAPRA_QUICKSTART_BUILD": build_dir(), "VAPRA_QUICKSTART_TIMEOUT": "240",
                         "VAPRA_QUICKSTART_WEB_PORT": "28480"})
        self.env.pop("VAPRA_QUICKSTART_DETACH", None)

    def run(self, *args, detach=True):
        env = dict(self.env, VAPRA_QUICKSTART_DETACH="1" if detach else "0")
        r = subprocess.run(["bash", SCRIPT] + list(args), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        return r.returncode, r.stdout.decode(errors="replace")

    def account(self):
        with open(os.path.join(self.state, "cloud_account.json")) as f:
            return testcloud.User(json.load(f))

    def port(self):
        with open(os.path.join(self.state, "web", "port")) as f:
            return int(f.read())

    def daemon_running(self):
        return subprocess.run(["pgrep", "-u", self.user, "-x", "vaprad"],
                              stdout=subprocess.DEVNULL).returncode == 0

    def web_answers(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2):
                return True
        except OSError:
            return False

    def check_both_sides(self):
        with open(os.path.join(self.sync, "from-the-cloud.txt"), "rb") as f:
            assert f.read() == CLOUD_TEXT
        with open(os.path.join(self.sync, "from-the-nas.txt"), "rb") as f:
            assert f.read() == NAS_TEXT
        u = self.account()
        r = testcloud.swift_get(u, "from-the-nas.txt")
        assert r.ok and r.body == NAS_TEXT, r
        r = testcloud.swift_get(u, "from-the-cloud.txt")
        assert r.ok and r.body == CLOUD_TEXT, r

    def close(self):
        self.run("stop")
        for tool in ("userdel", "groupdel"):
            for _ in range(50):   # 10: the password files are locked by a concurrent test
                if subprocess.run([tool, self.user], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode != 10:
                    break
                time.sleep(0.2)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def quickstart():
    if not testcloud.available():
        pytest.fail("test cloud not running (testcloud/testcloud.sh start)")
    q = QuickStart()
    yield q
    q.close()


def test_samples_cross_both_ways_and_stop_leaves_nothing_running(quickstart):
    q = quickstart
    rc, out = q.run()
    assert rc == 0, out
    q.check_both_sides()
    assert "using the test cloud already running" in out, out
    # What the user is told to look at exists.
    assert q.sync in out and os.path.join(q.home, ".vapra", "vapra_log.txt") in out, out
    assert os.path.getsize(os.path.join(q.home, ".vapra", "vapra_log.txt")) > 0
    port = q.port()
    assert "http://127.0.0.1:%d/" % port in out, out
    with urllib.request.urlopen("http://127.0.0.1:%d/relay.html" % port, timeout=10) as r:
        assert r.status == 200
    # The session id sits in a file only root reads, never in the output.
    url_file = os.path.join(q.state, "management_url.txt")
    assert os.stat(url_file).st_mode & 0o077 == 0
    with open(url_file) as f:
        sid = f.read().strip().split("#sid=")[1]
    assert sid and sid not in out
    with open(os.path.join(q.state, "deploy.json")) as f:
        deploy = json.load(f)
    assert deploy["volume_prefix"].startswith(q.state)
    assert deploy["redirect_uri"] == "http://127.0.0.1:%d/relay.html" % port

    # A second run while everything still runs reuses it all.
    rc, out = q.run()
    assert rc == 0, out
    assert "reusing the cloud account" in out, out
    q.check_both_sides()

    rc, out = q.run("stop")
    assert rc == 0, out
    assert not q.daemon_running()
    assert not q.web_answers(port)
    assert testcloud.available(), "the quick start stopped a cloud it did not start"


def test_foreground_run_stops_everything_on_ctrl_c(quickstart):
    q = quickstart
    env = dict(q.env, VAPRA_QUICKSTART_DETACH="0")
    log = os.path.join(q.dir, "out.txt")
    with open(log, "wb") as out:
        p = subprocess.Popen(["bash", SCRIPT], env=env, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT)
    try:
        def text():
            with open(log, errors="replace") as f:
                return f.read()
        wait_until(lambda: "press Ctrl-C" in text() or p.poll() is not None, 400,
                   step=0.5, what="the quick start to settle")
        assert p.poll() is None, text()
        q.check_both_sides()
        port = q.port()
        assert q.web_answers(port) and q.daemon_running()
        # A second start while the first one stays is refused, and changes nothing.
        rc, second = q.run(detach=False)
        assert rc == 1 and "already running" in second, second
        p.send_signal(signal.SIGINT)
        assert p.wait(120) == 0, text()
        assert not q.daemon_running(), text()
        assert not q.web_answers(port), text()
        # The stop form finds nothing left to do and still succeeds.
        rc, out = q.run("stop")
        assert rc == 0, out
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
