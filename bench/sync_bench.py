#!/usr/bin/python3
"""Whole-daemon benchmarks on the loopback Swift of a test cloud, with rclone as the peer.

Prints, per data set, the wall time of the daemon's initial upload and initial download (from
its start until every file is on the other side with its content) beside `rclone copy` of the
same data with default flags, run in the same sitting; the latency from saving a file to its
object being in Swift; and the daemon's idle CPU and peak resident memory with many files in
sync. The daemon runs with its real waits (VAPRA_TIME_SCALE=1).

    VAPRA_TESTCLOUD_DIR=/tmp/bench-cloud VAPRA_TESTCLOUD_BENCH=1 tests/cloud/testcloud.sh start
    VAPRA_TESTCLOUD_DIR=/tmp/bench-cloud VAPRA_BUILD_DIR=build python3 bench/sync_bench.py \\
        [--sets a,b,c] [--big-mib 1024] [--idle-files 100000] [--idle-seconds 60] [--work DIR]
"""

import argparse
import calendar
import hashlib
import os
import shutil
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


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def make_set(name, root, big_mib):
    """The data set's files under root; {relative path: md5}."""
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
            out["/" + os.path.relpath(p, root)] = md5_file(p)
    return out


def rclone_env(u, container="default"):
    e = dict(os.environ)
    e.update({"RCLONE_CONFIG_V_TYPE": "swift", "RCLONE_CONFIG_V_STORAGE_URL": u.storage_url,
              "RCLONE_CONFIG_V_AUTH_TOKEN": u.swift_token, "RCLONE_CONFIG_V_ENV_AUTH": "false"})
    return e


def rclone(u, *args):
    t0 = time.monotonic()
    subprocess.run(["rclone", "--config", "/dev/null"] + list(args), env=rclone_env(u), check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


def cloud_has(u, expect):
    have = {"/" + e["name"]: e["hash"] for e in testcloud.swift_list_json(u)}
    return all(have.get(p) == h for p, h in expect.items())


def local_has(root, expect):
    for p, h in expect.items():
        f = root + p
        try:
            if os.path.getsize(f) < 0 or md5_file(f) != h:
                return False
        except OSError:
            return False
    return True


def poll(fn, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if fn():
            return True
        time.sleep(step)
    return False


def new_sync(work, tag):
    d = tempfile.mkdtemp(prefix=tag + "-", dir=work)
    return conftest.Sync(d, testcloud.new_user(), "vt_bench")


def bench_set(name, work, big_mib, timeout):
    src = os.path.join(work, "src-" + name)
    expect = make_set(name, src, big_mib)
    row = {}

    # Daemon, initial upload.
    s = new_sync(work, "up-" + name)
    os.rmdir(s.root)
    shutil.copytree(src, s.root)
    t0 = time.monotonic()
    s.start()
    ok = poll(lambda: cloud_has(s.u, expect), timeout, 0.5)
    row["vaprad up"] = time.monotonic() - t0 if ok else None
    s.close()

    # rclone, the same upload into a fresh account.
    u = testcloud.new_user()
    row["rclone up"] = rclone(u, "copy", src, "v:default")

    # Daemon, initial download of what rclone put there.
    s = new_sync(work, "down-" + name)
    s.u = u
    testcloud.write_auth_json(s.home, u)
    t0 = time.monotonic()
    s.start()
    ok = poll(lambda: local_has(s.root, expect), timeout, 0.5)
    row["vaprad down"] = time.monotonic() - t0 if ok else None
    s.close()

    # rclone, the same download.
    dst = os.path.join(work, "rclone-down-" + name)
    row["rclone down"] = rclone(u, "copy", "v:default", dst)
    shutil.rmtree(dst, ignore_errors=True)
    shutil.rmtree(src, ignore_errors=True)
    return row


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
        poll(lambda: testcloud.swift_head(s.u, name).ok, 120, 0.02)
        out.append(time.monotonic() - t0)
        time.sleep(2)
    s.close()
    return out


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


def bench_idle(work, nfiles, seconds, timeout):
    """nfiles put on both sides with equal contents and times, so the first cycle records
    them all in sync without transfers; then idle CPU over `seconds` and the peak RSS."""
    s = new_sync(work, "idle")
    src = os.path.join(work, "idle-src")
    for i in range(nfiles):
        d = os.path.join(src, "d%03d" % (i % 200))
        if i < 200:
            os.makedirs(d)
        with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
            f.write(b"%d\n" % i)
    t0 = time.monotonic()
    rclone(s.u, "copy", "--transfers", "32", src, "v:default")
    print("  filled the cloud with %d objects in %.0f s" % (nfiles, time.monotonic() - t0))
    os.rmdir(s.root)
    shutil.move(src, s.root)
    for e in testcloud.swift_list_json(s.u):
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
    ok = poll(settled, timeout, 1.0)
    print("  daemon start to all %d in sync: %s" % (nfiles, "%.0f s" % (time.monotonic() - t0) if ok else "not reached"))
    time.sleep(5)
    ticks = os.sysconf("SC_CLK_TCK")
    c0, w0 = proc_stat(pid), time.monotonic()
    time.sleep(seconds)
    c1, w1 = proc_stat(pid), time.monotonic()
    cpu = (c1 - c0) / ticks / (w1 - w0) * 100
    hwm = vm_hwm(pid)
    s.close()
    return cpu, hwm / 1024.0, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default="a,b,c")
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--idle-files", type=int, default=100000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--work", default=None)
    ap.add_argument("--skip", default="", help="comma list of: sets, latency, idle")
    a = ap.parse_args()
    if not testcloud.available():
        sys.exit("test cloud not running for VAPRA_TESTCLOUD_DIR=%s" % testcloud.cloud_dir())
    work = a.work or tempfile.mkdtemp(prefix="vapra-sync-bench-")
    skip = set(a.skip.split(","))
    names = {"a": "2,000 x 4 KiB in 20 folders", "b": "100 x 1 MiB",
             "c": "1 x %d MiB" % a.big_mib}
    if "sets" not in skip:
        print("%-30s %10s %10s %7s %11s %11s %7s" % ("set", "vaprad up", "rclone up", "ratio",
                                                     "vaprad down", "rclone down", "ratio"))
        for n in a.sets.split(","):
            r = bench_set(n, work, a.big_mib, a.timeout)

            def f(v):
                return "%.1f s" % v if v is not None else "timeout"

            def ratio(x, y):
                return "%.2f" % (x / y) if x and y else "-"
            print("%-30s %10s %10s %7s %11s %11s %7s" % (
                names[n], f(r["vaprad up"]), f(r["rclone up"]), ratio(r["vaprad up"], r["rclone up"]),
                f(r["vaprad down"]), f(r["rclone down"]), ratio(r["vaprad down"], r["rclone down"])),
                flush=True)
    if "latency" not in skip:
        lat = bench_latency(work)
        quiet = 10.0
        print("save-to-object latency: %s s (median %.2f s; of which the quiet period %.0f s, "
              "the rest %.2f s)" % (", ".join("%.2f" % x for x in lat), sorted(lat)[len(lat) // 2],
                                    quiet, sorted(lat)[len(lat) // 2] - quiet), flush=True)
    if "idle" not in skip:
        cpu, rss, ok = bench_idle(work, a.idle_files, a.idle_seconds, a.timeout)
        print("idle with %d files in sync%s: CPU %.2f %% of one core over %d s, peak RSS %.1f MiB"
              % (a.idle_files, "" if ok else " (not all in sync yet)", cpu, a.idle_seconds, rss),
              flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
