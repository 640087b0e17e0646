#!/usr/bin/python3
"""Whole-daemon benchmarks on the loopback Swift of a test cloud, beside two peer tools.

Per data set and direction, the wall time of the daemon beside `rclone copy` (default flags)
and the Swift command-line client (`swift upload` / `swift download`, default threads), in
rounds that interleave the tools (the order rotates from round to round); medians over the
rounds. The daemon gets two figures: until every file is on the other side with its content
("files"), and until it reports in sync ("idle": every file recorded in SyncFiles and the
status table Idle). The peers' figure is their run time. Completion is polled every 50 ms for
the daemon, and a poll compares sizes (a container HEAD, or a stat per file) before it hashes
anything; a poll that finds everything counts from the moment it began, so hashing the found
set (which the peers' figures leave out) is not the daemon's time. Each run's
requests come from the Swift proxy's access log (client requests of that run's account).

Also: the latency from saving a file to its object being in Swift, and the daemon's idle CPU
and peak resident memory with many files in sync (the cloud is filled by a parallel bulk
loader, bench/remote_fill.py; the filled user is kept in the cloud folder for later runs).
The daemon runs with its real waits (VAPRA_TIME_SCALE=1).

    VAPRA_TESTCLOUD_DIR=/tmp/bench-cloud VAPRA_TESTCLOUD_BENCH=1 testcloud/testcloud.sh start
    VAPRA_TESTCLOUD_DIR=/tmp/bench-cloud VAPRA_BUILD_DIR=build-rel python3 bench/sync_bench.py \\
        [--sets a,b,c] [--rounds 3] [--tools vaprad,rclone,swift] [--big-mib 1024] \\
        [--idle-files 100000] [--idle-seconds 60] [--skip sets,latency,idle] [--work DIR]
        [--down-own] [--purge]

Peer tools: rclone, swift, and curl (plain curl, one stream, one file after the other). With
--down-own each daemon downloads what it uploaded in the same round (for large files: its
static large objects) instead of a peer's plain objects.

Several daemons side by side (another build, other deployment settings), each a tool of its
own in the rounds: --daemon NAME=BUILD_DIR[:key=value...] (repeatable; values are JSON or
text), e.g. --daemon old=/tmp/old/build-rel --daemon new8=build-rel:transfer_slots=8. The
latency and idle figures use the first daemon.
"""

import argparse
import calendar
import collections
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

os.environ["VAPRA_E2E_TIME_SCALE"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import testcloud  # noqa: E402
import conftest  # noqa: E402  (the end-to-end tests' daemon harness)

POLL = 0.05


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def make_set(name, root, big_mib):
    """The data set's files under root; {relative path: (size, md5)}."""
    os.makedirs(root)
    if name == "a":
        for i in range(2000):
            d = os.path.join(root, "dir%02d" % (i % 20))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
                f.write(os.urandom(4096))
    elif name == "b":
        for i in range(100):
            with open(os.path.join(root, "m%03d.bin" % i), "wb") as f:
                f.write(os.urandom(1 << 20))
    else:
        with open(os.path.join(root, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(big_mib):
                f.write(chunk)
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            out["/" + os.path.relpath(p, root)] = (os.path.getsize(p), md5_file(p))
    return out


# -- the Swift proxy's access log ---------------------------------------------------------------

def proxy_log():
    return os.path.join(testcloud.cloud_dir(), "log", "proxy.log")


def log_offset():
    try:
        return os.path.getsize(proxy_log())
    except OSError:
        return 0


def requests_since(offset, account):
    """Client requests of one account logged after offset: {"GET obj": n, ...}. The
    benchmark's own checks (Python's user agent) are left out."""
    counts = collections.Counter()
    pat = re.compile(r"^proxy-server: 127\.0\.0\.1 \S+ \S+ (\w+) /v1/%s(\S*) \S+ \d+ \S+ (\S+) "
                     % re.escape(account))
    with open(proxy_log(), "rb") as f:
        f.seek(offset)
        for raw in f:
            m = pat.match(raw.decode("utf-8", "replace"))
            if not m or m.group(3).startswith("Python-urllib"):
                continue
            # The log writes the query with its "?" quoted.
            path = m.group(2).split("%3F", 1)[0].split("?", 1)[0].strip("/")
            kind = "account" if not path else ("container" if "/" not in path else "obj")
            counts["%s %s" % (m.group(1), kind)] += 1
    return counts


def per_file(counts, nfiles):
    total = sum(counts.values())
    detail = ", ".join("%s %.2f" % (k, v / nfiles) for k, v in sorted(counts.items()))
    return total / nfiles, detail


# -- completion checks ---------------------------------------------------------------------------

def container_head(u):
    r = testcloud.http("HEAD", u.storage_url + "/default", {"X-Auth-Token": u.swift_token})
    if not r.ok:
        return -1, -1
    return int(r.header("x-container-object-count") or 0), int(r.header("x-container-bytes-used") or 0)


def cloud_has(u, expect, total):
    """Every expected object listed with its content's hash; a HEAD on the container first. A
    large object (a manifest: its bytes are not the container's) is checked by the content
    MD5 in its metadata, once its listed size is whole."""
    count, used = container_head(u)
    if count < len(expect):
        return False
    listing = testcloud.swift_list_json(u)
    if used < total and not any("slo_etag" in e for e in listing):
        return False
    have = {}
    for e in listing:
        p = "/" + e["name"]
        if "slo_etag" in e and p in expect and e["bytes"] == expect[p][0]:
            have[p] = testcloud.swift_head(u, p).header("X-Object-Meta-Content-Md5")
        else:
            have[p] = e["hash"]
    return all(have.get(p) == h for p, (_, h) in expect.items())


class LocalCheck:
    """Every expected file in place with its content: sizes first, then the digests of the
    files not yet confirmed (a confirmed file is only stat'ed again)."""

    def __init__(self, root, expect):
        self.root, self.expect, self.ok = root, expect, {}

    def __call__(self):
        stats = {}
        for p, (size, _) in self.expect.items():
            try:
                st = os.stat(self.root + p)
            except OSError:
                return False
            if st.st_size != size:
                return False
            stats[p] = (st.st_ino, st.st_mtime_ns, st.st_size)
        for p, (_, h) in self.expect.items():
            if self.ok.get(p) == stats[p]:
                continue
            if md5_file(self.root + p) != h:
                return False
            self.ok[p] = stats[p]
        return True


def daemon_in_sync(s, expect):
    try:
        if s.status() != conftest.IDLE_TABLE:
            return False
    except OSError:
        return False
    sync = s.table("SyncFiles")
    if not sync:
        return False
    return all(p in sync and sync[p][0] == 0 and sync[p][2] == size for p, (size, _) in expect.items())


def poll(fn, timeout):
    """Calls fn every POLL seconds until it holds: the moment the call that found it began (a
    check that hashes what it found counts as done when it looked, not when its hashing
    ended), or None at the timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        t = time.monotonic()
        if fn():
            return t
        time.sleep(POLL)
    return None


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])      # utime + stime, clock ticks


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])       # KiB
    return 0


# -- the tools -----------------------------------------------------------------------------------

def rclone_env(u):
    e = dict(os.environ)
    e.update({"RCLONE_CONFIG_V_TYPE": "swift", "RCLONE_CONFIG_V_STORAGE_URL": u.storage_url,
              "RCLONE_CONFIG_V_AUTH_TOKEN": u.swift_token, "RCLONE_CONFIG_V_ENV_AUTH": "false"})
    return e


def rclone(u, *args):
    subprocess.run(["rclone", "--config", "/dev/null"] + list(args), env=rclone_env(u), check=True,
                   stdout=subprocess.DEVNULL)


def swift_cli(u, *args, cwd=None):
    subprocess.run(["swift", "--os-storage-url", u.storage_url, "--os-auth-token", u.swift_token]
                   + list(args), check=True, cwd=cwd, stdout=subprocess.DEVNULL)


DAEMONS = {}     # tool name -> (build folder, {deployment key: value})
DOWN_OWN = False  # --down-own: each daemon downloads what it uploaded in the same round
PURGE = False     # --purge: a round's cloud data and daemon folders go at its end (large sets)


def parse_daemon(text):
    name, _, rest = text.partition("=")
    parts = rest.split(":")
    keys = {}
    for kv in parts[1:]:
        k, _, v = kv.partition("=")
        try:
            keys[k] = json.loads(v)
        except ValueError:
            keys[k] = v
    return name, (os.path.abspath(parts[0]), keys)


def new_sync(work, tag, user=None, daemon=None):
    d = tempfile.mkdtemp(prefix=tag + "-", dir=work)
    s = conftest.Sync(d, user or testcloud.new_user(), "vt_bench")
    build, keys = DAEMONS[daemon or next(iter(DAEMONS))]
    os.environ["VAPRA_BUILD_DIR"] = build
    if keys:
        with open(s.deploy) as f:
            deploy = json.load(f)
        deploy.update(keys)
        with open(s.deploy, "w") as f:
            json.dump(deploy, f)
    return s


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def curl_files(u, direction, root, names):
    """Plain curl, one stream, one file after the other: the raw single-stream figure."""
    for n in names:
        url = "%s/default/%s" % (u.storage_url, testcloud.escape_path(n))
        path = os.path.join(root, n)
        if direction == "up":
            cmd = ["curl", "-sf", "-T", path, "-H", "X-Auth-Token: " + u.swift_token, url]
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            cmd = ["curl", "-sf", "-o", path, "-H", "X-Auth-Token: " + u.swift_token, url]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def run_peer(tool, direction, src, u, work, expect):
    """One peer run: {"s": seconds, "req": counts}; the result is checked afterwards."""
    off = log_offset()
    names = sorted(p[1:] for p in expect)
    if direction == "up":
        if tool == "curl":
            t = timed(lambda: curl_files(u, "up", src, names))
        elif tool == "rclone":
            t = timed(lambda: rclone(u, "copy", src, "v:default"))
        else:
            # Object names as the other tools make them: the entries of src at the top.
            t = timed(lambda: swift_cli(u, "upload", "default", *sorted(os.listdir(src)), cwd=src))
        ok = cloud_has(u, expect, sum(v[0] for v in expect.values()))
    else:
        dst = tempfile.mkdtemp(prefix="%s-down-" % tool, dir=work)
        if tool == "curl":
            t = timed(lambda: curl_files(u, "down", dst, names))
        elif tool == "rclone":
            t = timed(lambda: rclone(u, "copy", "v:default", dst))
        else:
            t = timed(lambda: swift_cli(u, "download", "default", "-D", dst))
        ok = LocalCheck(dst, expect)()
        shutil.rmtree(dst, ignore_errors=True)
    time.sleep(0.5)   # the proxy writes its log line after the answer
    return {"s": t if ok else None, "req": requests_since(off, u.account)}


def run_daemon(daemon, direction, src, u, work, expect, timeout):
    """The daemon from its start: {"s": files on the other side, "idle": in sync, ...}."""
    s = new_sync(work, "vaprad-" + direction, u, daemon)
    if direction == "up":
        os.rmdir(s.root)
        shutil.copytree(src, s.root)
        total = sum(v[0] for v in expect.values())
        arrived = lambda: cloud_has(u, expect, total)  # noqa: E731
    else:
        arrived = LocalCheck(s.root, expect)
    off = log_offset()
    t0 = time.monotonic()
    s.start()
    row = {"s": None, "idle": None}
    t_files = poll(arrived, timeout)
    if t_files is not None:
        row["s"] = t_files - t0
        t_idle = poll(lambda: daemon_in_sync(s, expect), timeout)
        if t_idle is not None:
            row["idle"] = max(t_idle, t_files) - t0
    try:
        row["cpu"] = proc_stat(s.proc.pid) / os.sysconf("SC_CLK_TCK")
    except OSError:
        row["cpu"] = None
    s.close()
    time.sleep(0.5)
    row["req"] = requests_since(off, u.account)
    if PURGE:
        shutil.rmtree(s.top, ignore_errors=True)
    return row


def purge(u):
    """Removes an account's objects (both containers), so that large rounds fit the disk."""
    for container in ("default", "default_segments"):
        subprocess.run(["rclone", "--config", "/dev/null", "purge", "v:" + container], env=rclone_env(u),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def print_run(name, rnd, tool, direction, row):
    """One run's figures as soon as it ends, so a sitting cut short keeps what it measured."""
    print("  run: set %s round %d %-6s %-4s files %s idle %s load %.1f" % (
        name, rnd + 1, tool, direction, fmt(row.get("s")), fmt(row.get("idle")) if "idle" in row else "-",
        os.getloadavg()[0]), flush=True)


def bench_set(name, work, big_mib, rounds, tools, timeout):
    src = os.path.join(work, "src-" + name)
    expect = make_set(name, src, big_mib)
    runs = collections.defaultdict(list)      # (tool, direction) -> rows
    loads = []
    for r in range(rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        loads.append(os.getloadavg()[0])
        users = {}
        for tool in order:
            u = testcloud.new_user()
            users[tool] = u
            if tool in DAEMONS:
                row = run_daemon(tool, "up", src, u, work, expect, timeout)
            else:
                row = run_peer(tool, "up", src, u, work, expect)
            runs[(tool, "up")].append(row)
            print_run(name, r, tool, "up", row)
        # Downloads read what a peer uploaded in this round. The daemon, which makes folder
        # objects for the folders it creates, reads a container that no peer reads after it.
        peer_src = users.get("rclone") or users.get("swift") or users[order[0]]
        for tool in order:
            if tool in DAEMONS:
                # Its own copy of the set (the peers' uploads are used up by other daemons).
                daemon_src = users.get("swift") if sum(t in DAEMONS for t in tools) == 1 else None
                if DOWN_OWN and runs[(tool, "up")][-1]["s"] is not None:
                    daemon_src = users[tool]   # what this daemon stored (large objects too)
                if daemon_src is None:
                    daemon_src = testcloud.new_user()
                    rclone(daemon_src, "copy", "--transfers", "16", src, "v:default")
                row = run_daemon(tool, "down", src, daemon_src, work, expect, timeout)
            else:
                row = run_peer(tool, "down", src, peer_src, work, expect)
            runs[(tool, "down")].append(row)
            print_run(name, r, tool, "down", row)
        loads.append(os.getloadavg()[0])
        if PURGE:
            for u in users.values():
                purge(u)
    shutil.rmtree(src, ignore_errors=True)
    return runs, loads, len(expect)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(v):
    return "%.1f s" % v if v is not None else "timeout"


def report_set(label, runs, loads, nfiles, tools):
    print("\n%s (load average during the rounds %s)" % (label, ", ".join("%.1f" % x for x in loads)))
    print("  %-6s %-8s %10s %10s  %-26s %s" % ("dir", "tool", "median", "idle", "all rounds", "requests per file"))
    for direction in ("up", "down"):
        peers = [median(r["s"] for r in runs[(t, direction)]) for t in tools if t not in DAEMONS]
        best = min((p for p in peers if p), default=None)
        for tool in tools:
            rows = runs[(tool, direction)]
            m = median(r["s"] for r in rows)
            idle = median(r.get("idle") for r in rows) if tool in DAEMONS else None
            allr = "/".join("%.1f" % r["s"] if r["s"] is not None else "-" for r in rows)
            rpf, detail = per_file(rows[-1]["req"], nfiles) if rows else (0, "")
            extra = ""
            if tool in DAEMONS and best and m:
                extra = "  (files %.2fx, idle %s the faster peer)" % (
                    m / best, "%.2fx" % (idle / best) if idle else "-")
                cpu = median(r.get("cpu") for r in rows)
                if cpu is not None:
                    extra += ", daemon CPU %.1f s" % cpu
            print("  %-6s %-8s %10s %10s  %-26s %.2f (%s)%s" % (
                direction, tool, fmt(m), fmt(idle) if tool in DAEMONS else "", allr, rpf, detail, extra),
                flush=True)


def bench_latency(work, rounds=3):
    s = new_sync(work, "latency")
    s.lwrite("/seed.txt", b"seed")
    s.start()
    poll(lambda: testcloud.swift_head(s.u, "seed.txt").ok, 120)
    poll(lambda: s.status() == conftest.IDLE_TABLE, 60)
    out = []
    for i in range(rounds):
        name = "saved%d.txt" % i
        t0 = time.monotonic()
        s.lwrite("/" + name, os.urandom(4096))
        poll(lambda: testcloud.swift_head(s.u, name).ok, 120)
        out.append(time.monotonic() - t0)
        time.sleep(2)
    s.close()
    return out


def idle_user(nfiles):
    """A user whose container holds nfiles small objects (bench/remote_fill.py names and
    contents, one folder object per 1000), kept in the cloud folder for later runs."""
    path = os.path.join(testcloud.cloud_dir(), "sync_bench_idle_%d.json" % nfiles)
    u = None
    try:
        with open(path) as f:
            u = testcloud.User(json.load(f))
        if container_head(u)[0] < 0:
            u = None
    except (OSError, ValueError):
        u = None
    if u is None:
        u = testcloud.new_user()
        with open(path, "w") as f:
            json.dump(u, f)
    t0 = time.monotonic()
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "remote_fill.py"), u.storage_url,
                    u.swift_token, str(nfiles), "32"], check=True)
    print("  cloud holds %d objects (fill %.0f s)" % (nfiles, time.monotonic() - t0), flush=True)
    return u


def bench_idle(work, nfiles, seconds, timeout):
    """nfiles on both sides with equal contents and times, so the first cycle records them
    all in sync without transfers; then idle CPU over `seconds` and the peak RSS."""
    u = idle_user(nfiles)
    s = new_sync(work, "idle", u)
    listing = testcloud.swift_list_json(u)
    for e in listing:
        p = os.path.join(s.root, e["name"])
        if e["content_type"].startswith("application/directory"):
            os.makedirs(p, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(("content of %s\n" % e["name"]).encode())
    for e in listing:
        t = calendar.timegm(time.strptime(e["last_modified"][:19], "%Y-%m-%dT%H:%M:%S"))
        os.utime(os.path.join(s.root, e["name"]), (t, t))
    t0 = time.monotonic()
    s.start()
    pid = s.proc.pid

    def settled():
        # Files only: folders the daemon creates in the cloud are recorded a cycle later.
        sync = s.table("SyncFiles")
        return (sync is not None and sum(1 for v in sync.values() if not v[0]) >= nfiles and
                s.status() == conftest.IDLE_TABLE)
    ok = poll(settled, timeout) is not None
    print("  daemon start to all %d in sync: %s" % (nfiles, "%.0f s" % (time.monotonic() - t0) if ok else "not reached"))
    time.sleep(5)
    ticks = os.sysconf("SC_CLK_TCK")
    off = log_offset()
    c0, w0 = proc_stat(pid), time.monotonic()
    time.sleep(seconds)
    c1, w1 = proc_stat(pid), time.monotonic()
    cpu = (c1 - c0) / ticks / (w1 - w0) * 100
    hwm = vm_hwm(pid)
    s.close()
    req = sum(requests_since(off, u.account).values())
    return cpu, hwm / 1024.0, ok, req


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default="a,b,c")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tools", default="vaprad,rclone,swift")
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--idle-files", type=int, default=100000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--work", default=None)
    ap.add_argument("--skip", default="", help="comma list of: sets, latency, idle")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (daemon logs)")
    ap.add_argument("--purge", action="store_true",
                    help="remove each round's cloud data and daemon folders at its end")
    ap.add_argument("--down-own", action="store_true",
                    help="each daemon downloads what it uploaded in the round (its large objects)")
    ap.add_argument("--daemon", action="append", default=[],
                    help="NAME=BUILD_DIR[:key=value...], a daemon to run as a tool of its own")
    a = ap.parse_args()
    global DOWN_OWN, PURGE
    DOWN_OWN, PURGE = a.down_own, a.purge
    for d in a.daemon:
        name, spec = parse_daemon(d)
        DAEMONS[name] = spec
    if not DAEMONS:
        DAEMONS["vaprad"] = (os.path.abspath(conftest.build_dir()), {})
    if a.daemon and a.tools == "vaprad,rclone,swift":
        a.tools = ",".join(list(DAEMONS) + ["rclone", "swift"])
    if not testcloud.available():
        sys.exit("test cloud not running for VAPRA_TESTCLOUD_DIR=%s" % testcloud.cloud_dir())
    work = a.work or tempfile.mkdtemp(prefix="vapra-sync-bench-")
    os.makedirs(work, exist_ok=True)
    skip = set(a.skip.split(","))
    tools = a.tools.split(",")
    names = {"a": "2,000 x 4 KiB in 20 folders", "b": "100 x 1 MiB",
             "c": "1 x %d MiB" % a.big_mib}
    for name, (build, keys) in DAEMONS.items():
        print("%s: %s %s" % (name, build, json.dumps(keys) if keys else ""))
    print("%d rounds; load average at start %s" % (
        a.rounds, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
    if "sets" not in skip:
        for n in a.sets.split(","):
            runs, loads, nfiles = bench_set(n, work, a.big_mib, a.rounds, tools, a.timeout)
            report_set(names[n], runs, loads, nfiles, tools)
    if "latency" not in skip:
        lat = bench_latency(work)
        quiet = 10.0
        print("save-to-object latency: %s s (median %.2f s; of which the quiet period %.0f s, "
              "the rest %.2f s)" % (", ".join("%.2f" % x for x in lat), sorted(lat)[len(lat) // 2],
                                    quiet, sorted(lat)[len(lat) // 2] - quiet), flush=True)
    if "idle" not in skip:
        cpu, rss, ok, req = bench_idle(work, a.idle_files, a.idle_seconds, a.timeout)
        print("idle with %d files in sync%s: CPU %.2f %% of one core over %d s, peak RSS %.1f MiB, "
              "%d storage requests" % (a.idle_files, "" if ok else " (not all in sync yet)", cpu,
                                       a.idle_seconds, rss, req), flush=True)
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
