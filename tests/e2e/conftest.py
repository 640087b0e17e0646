"""Shared pieces of the end-to-end scenarios: the real vaprad run as a process for a
throw-away home and a fresh cloud user, helpers for both sides, and convergence polling.

Layout of one scenario's temporary folder:
    home/                  HOME of the daemon ($HOME/.vapra/... inside)
    vol/volume1/sync       the sync folder ("volume_prefix" = vol, so the daemon's temporary
                           folder vol/volume1/.@tmp/<USER>/vapra lands here too)
    deploy.json            the cloud's deployment settings plus "volume_prefix"
    vapra.log              the daemon's log (its first argument)
The daemon's waits are shortened with VAPRA_TIME_SCALE (quiet period, re-list interval).
"""

import hashlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testcloud  # noqa: E402
from testcloud import testcloud_user  # noqa: E402,F401

# 0.02: quiet period 0.2 s, cloud re-list every 12 s, account timeout 0.9 s.
TIME_SCALE = os.environ.get("VAPRA_E2E_TIME_SCALE", "0.02")
IDLE_TABLE = '<table style="font-size:12px"><tr>Idle</tr></table>'
TEMP_PREFIX = ".vapra_put."  # copies being moved into the sync folder
ROOT_MARKER = ".vapra_root"  # the sync root's identity marker, never synced


def build_dir():
    return os.environ.get("VAPRA_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def wait_until(fn, timeout, step=0.1, what="condition"):
    """Polls fn until it returns a true value; returns it, or fails the test at the deadline."""
    end = time.monotonic() + timeout
    last = None
    while True:
        last = fn()
        if last:
            return last
        if time.monotonic() > end:
            pytest.fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def md5(data):
    return hashlib.md5(data).hexdigest()


def default_settings(root):
    return {"local_root": root, "size_limit": 0, "upload_limit": 0, "download_limit": 0,
            "upload": True, "download": True, "delete_remote": True, "delete_local": True,
            "version": 2, "filter_extname": [], "user_def_extname": [], "filter_path": []}


class Sync:
    """One user's sync: daemon process, sync folder, cloud container and database."""

    def __init__(self, tmp_path, user, name="vt_e2e"):
        self.u = user
        self.top = str(tmp_path)
        self.user_name = name
        self.home = testcloud.make_home(user, self.top)
        self.conf_dir = os.path.join(self.home, ".vapra")
        self.vol = os.path.join(self.top, "vol")
        self.root = os.path.join(self.vol, "volume1", "sync")
        os.makedirs(self.root)
        self.temp_dir = os.path.join(self.vol, "volume1", ".@tmp", name, "vapra")
        with open(testcloud.deploy_conf()) as f:
            deploy = json.load(f)
        deploy["volume_prefix"] = self.vol
        self.deploy = os.path.join(self.top, "deploy.json")
        with open(self.deploy, "w") as f:
            json.dump(deploy, f)
        self.log = os.path.join(self.top, "vapra.log")
        self.stderr = os.path.join(self.top, "stderr.txt")
        self.proc = None
        self.settings = default_settings(self.root)
        self.runs = 0
        self.time_scale = TIME_SCALE  # a scenario may lengthen the daemon's waits

    # -- daemon -------------------------------------------------------------------------------

    def write_settings(self, **kw):
        self.settings.update(kw)
        path = os.path.join(self.conf_dir, "vapra_setting.json")
        tmp = path + ".new"
        with open(tmp, "w") as f:
            json.dump(self.settings, f)
        os.rename(tmp, path)

    def env(self):
        e = dict(os.environ)
        e.update({"HOME": self.home, "USER": self.user_name, "VAPRA_DEPLOY_CONF": self.deploy,
                  "VAPRA_TIME_SCALE": self.time_scale})
        return e

    def start(self, **settings):
        assert self.proc is None or self.proc.poll() is not None
        if settings or self.runs == 0:
            self.write_settings(**settings)
        self.runs += 1
        # Each run keeps its log: the daemon truncates its log file at start.
        log = self.log if self.runs == 1 else "%s.%d" % (self.log, self.runs)
        with open(self.stderr, "ab") as err:
            self.proc = subprocess.Popen([os.path.join(build_dir(), "vaprad"), log],
                                         env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err)
        self.cur_log = log
        return self.proc

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends sig and waits for the exit; returns the exit status (or -signal)."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("vaprad did not end within %d s after signal %d" % (timeout, sig))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        out = []
        for n in range(1, self.runs + 1):
            p = self.log if n == 1 else "%s.%d" % (self.log, n)
            try:
                with open(p, errors="replace") as f:
                    out.append(f.read())
            except OSError:
                pass
        return "".join(out)

    def request(self, kind, do=None):
        """Hands the daemon a user's choice through its request file, as the front ends do:
        kind "deletions" with do "carry" or "restore", or kind "adopt_root"."""
        entry = {"time": int(time.time())}
        if do is not None:
            entry["do"] = do
        path = os.path.join(self.conf_dir, "requests.json")
        tmp = path + ".new"
        with open(tmp, "w") as f:
            json.dump({kind: entry}, f)
        os.rename(tmp, path)

    def wait_status(self, text, timeout=60):
        """Polls the status table until it contains `text`; returns the table."""
        end = time.monotonic() + timeout
        while True:
            try:
                t = self.status()
            except OSError:
                t = ""
            if text in t:
                return t
            if self.proc is not None and self.proc.poll() is not None:
                pytest.fail("vaprad ended with %r; log tail:\n%s"
                            % (self.proc.returncode, self.log_text()[-3000:]))
            if time.monotonic() > end:
                pytest.fail("status never showed %r within %d s (last: %r); log tail:\n%s"
                            % (text, timeout, t, self.log_text()[-3000:]))
            time.sleep(0.2)

    def socket_text(self, name):
        """All a daemon's socket in the configuration folder answers a client: connect, read
        to the end."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(os.path.join(self.conf_dir, name))
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks).decode("utf-8")
        finally:
            s.close()

    def status(self):
        """One whole status table from the daemon's socket."""
        return self.socket_text("local_socket")

    # -- local side ---------------------------------------------------------------------------

    def lpath(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def lwrite(self, rel, data, mtime=None):
        p = self.lpath(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        with open(p, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(p, (mtime, mtime))

    def lread(self, rel):
        with open(self.lpath(rel), "rb") as f:
            return f.read()

    def ltree(self):
        """{path: md5 of the content, or None for a folder} of the sync folder: what the sync
        carries, so links and the root's marker are left out."""
        out = {}
        for d, dirs, files in os.walk(self.root):
            rel = os.path.relpath(d, self.root)
            base = "" if rel == "." else "/" + rel
            for n in dirs:
                if not os.path.islink(os.path.join(d, n)):
                    out[base + "/" + n] = None
            for n in files:
                if (base == "" and n == ROOT_MARKER) or os.path.islink(os.path.join(d, n)):
                    continue
                # The daemon may remove or replace a file between the listing and the read.
                try:
                    with open(os.path.join(d, n), "rb") as f:
                        out[base + "/" + n] = md5(f.read())
                except FileNotFoundError:
                    continue
        return out

    # -- cloud side ---------------------------------------------------------------------------

    def rput(self, rel, data):
        if isinstance(data, str):
            data = data.encode()
        r = testcloud.swift_put(self.u, rel, data)
        assert r.ok, r

    def rmkdir(self, rel):
        assert testcloud.swift_mkdir(self.u, rel).ok

    def rget(self, rel):
        r = testcloud.swift_get(self.u, rel)
        assert r.ok, (rel, r)
        return r.body

    def rdel(self, rel):
        r = testcloud.swift_delete(self.u, rel)
        assert r.status in (204, 404), r

    def rtree(self):
        """{path: md5, or None for a folder} of container `default`; folders that only appear
        as the parents of objects count as folders too."""
        out = {}
        for e in testcloud.swift_list_json(self.u):
            p = "/" + e["name"]
            if e.get("content_type", "").startswith("application/directory"):
                out[p] = None
            elif "slo_etag" in e:
                # A large object: its listing hash is the manifest's; the content's MD5 is
                # in its metadata (None of it shows as a difference).
                h = testcloud.swift_head(self.u, p)
                out[p] = h.header("X-Object-Meta-Content-Md5") or "no content MD5"
            else:
                out[p] = e["hash"]
        for p in list(out):
            parent = os.path.dirname(p)
            while parent != "/" and parent not in out:
                out[parent] = None
                parent = os.path.dirname(parent)
        return out

    # -- database -----------------------------------------------------------------------------

    def table(self, name):
        """{PATH: (ISFOLDER, MTIME, SIZE)} of one table; {} while it does not exist."""
        db = os.path.join(self.conf_dir, "test.db")
        if not os.path.exists(db):
            return {}
        try:
            c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
            try:
                rows = c.execute("SELECT PATH, ISFOLDER, MTIME, SIZE FROM %s" % name).fetchall()
            finally:
                c.close()
        except sqlite3.Error:
            return None
        return {r[0]: (int(r[1]), int(r[2]), int(r[3])) for r in rows}

    # -- convergence --------------------------------------------------------------------------

    def differences(self, check_tables=True):
        """Why the two sides and the tables are not (yet) in agreement; [] when they are."""
        why = []
        lt, rt = self.ltree(), self.rtree()
        temps = [p for p in lt if os.path.basename(p).startswith(TEMP_PREFIX)]
        if temps:
            why.append("temporary files in the sync folder: %r" % temps[:5])
        if lt != rt:
            only_l = sorted(set(lt) - set(rt))[:5]
            only_r = sorted(set(rt) - set(lt))[:5]
            differ = sorted(p for p in set(lt) & set(rt) if lt[p] != rt[p])[:5]
            why.append("trees differ: local only %r, cloud only %r, different %r"
                       % (only_l, only_r, differ))
            return why
        if not check_tables:
            return why
        loc, rem, syn = self.table("LocalFiles"), self.table("RemoteFiles"), self.table("SyncFiles")
        if loc is None or rem is None or syn is None:
            return ["database busy"]
        for name, t in (("LocalFiles", loc), ("RemoteFiles", rem), ("SyncFiles", syn)):
            if set(t) != set(lt):
                why.append("%s paths differ: extra %r missing %r" % (
                    name, sorted(set(t) - set(lt))[:5], sorted(set(lt) - set(t))[:5]))
        if why:
            return why
        for p, h in lt.items():
            folder = h is None
            if loc[p][0] != folder or rem[p][0] != folder or syn[p][0] != folder:
                why.append("%s kind differs in the tables" % p)
            elif not folder:
                try:
                    st = os.stat(self.lpath(p))
                except FileNotFoundError:
                    why.append("%s vanished while comparing" % p)
                    continue
                mt = int(st.st_mtime)
                if not (loc[p][1] == rem[p][1] == syn[p][1] == mt):
                    why.append("%s times: file %d local %d remote %d sync %d"
                               % (p, mt, loc[p][1], rem[p][1], syn[p][1]))
                if loc[p][2] != st.st_size:
                    why.append("%s size in LocalFiles %d" % (p, loc[p][2]))
        return why

    def wait_converged(self, timeout=90, check_tables=True, idle=True):
        """Polls until both sides and the three tables agree (and the status shows Idle)."""
        end = time.monotonic() + timeout
        why = ["not checked"]
        while time.monotonic() < end:
            if self.proc is not None and self.proc.poll() is not None:
                pytest.fail("vaprad ended with %r while syncing; log tail:\n%s"
                            % (self.proc.returncode, self.log_text()[-3000:]))
            why = self.differences(check_tables)
            if not why and idle:
                try:
                    if self.status() != IDLE_TABLE:
                        why = ["status not idle"]
                except OSError as e:
                    why = ["status socket: %s" % e]
            if not why:
                return self.ltree()
            time.sleep(0.25)
        pytest.fail("sides did not converge within %d s: %s\nlog tail:\n%s"
                    % (timeout, "; ".join(why), self.log_text()[-4000:]))

    def close(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def sync(testcloud_user, tmp_path):
    s = Sync(tmp_path, testcloud_user)
    yield s
    s.close()


@pytest.fixture
def make_sync(tmp_path):
    """Factory for scenarios that need more than one user's sync."""
    made = []

    def make(name="vt_e2e"):
        if not testcloud.available():
            pytest.fail("test cloud not running (testcloud/testcloud.sh start)")
        d = tmp_path / ("s%d" % len(made))
        d.mkdir()
        s = Sync(d, testcloud.new_user(), name)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()
