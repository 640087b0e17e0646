#!/usr/bin/python3
"""Transport benchmark driver (stdlib only).

(a) four parallel downloads from the loopback Swift through the download write callback with
    a shared 512 KiB/s limit for 20 s: aggregate rate against the limit;
(b) one unlimited 1 GiB download through the write callback against `curl` on the same
    object, interleaved in the same run (median of --reps each).

Uses the test cloud of $VAPRA_TESTCLOUD_DIR (default /tmp/vapra-testcloud); when none is
running there it starts one with the benchmark worker counts and stops it afterwards.
Usage: bench/transport_bench.py [--bench-bin PATH] [--reps N] [--size-mib N] [--out DIR]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLOUD_SH = os.path.join(ROOT, "tests", "cloud", "testcloud.sh")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def new_user(emulator):
    req = urllib.request.Request(emulator + "/_test/user", data=b"{}", method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.load(r)


def curl_put(url, token, path):
    run(["curl", "-sf", "-o", "/dev/null", "-T", path, "-H", "X-Auth-Token: " + token, url])


def curl_delete(url, token):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "DELETE", "-H", "X-Auth-Token: " + token, url])


def write_random(path, size):
    chunk = 4 * 1024 * 1024
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-bin", default=None)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--limit-kib", type=int, default=512)
    ap.add_argument("--out", default=None, help="download into files in this folder instead of /dev/null")
    args = ap.parse_args()

    build = os.environ.get("VAPRA_BUILD_DIR", os.path.join(ROOT, "build"))
    bench = args.bench_bin or os.path.join(build, "bench", "transport_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("transport_bench not found at %s (build it, or pass --bench-bin)" % bench)

    cloud_dir = os.environ.get("VAPRA_TESTCLOUD_DIR", "/tmp/vapra-testcloud")
    env = dict(os.environ, VAPRA_TESTCLOUD_DIR=cloud_dir)
    started = False
    if subprocess.run([CLOUD_SH, "status"], env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        run([CLOUD_SH, "start"], env=dict(env, VAPRA_TESTCLOUD_BENCH="1"))
        started = True
    tmp = tempfile.mkdtemp(prefix="vapra-transport-bench-")
    try:
        with open(os.path.join(cloud_dir, "cloud.json")) as f:
            cloud = json.load(f)
        print("cloud: %s (proxy workers %s, backend workers %s)" % (
            cloud_dir, cloud.get("proxy_workers"), cloud.get("backend_workers")))
        user = new_user(cloud["emulator_url"])
        url, token = user["storage_url"], user["swift_token"]

        # (a) four parallel limited downloads.
        small = os.path.join(tmp, "small.bin")
        write_random(small, 16 * 1024 * 1024)
        objs = ["limited-%d.bin" % i for i in range(4)]
        for o in objs:
            curl_put(url + "/default/" + o, token, small)
        print("\n(a) four parallel downloads, limit %d KiB/s, %.0f s" % (args.limit_kib, args.seconds))
        run([bench, "limited", url, token, str(args.seconds), str(args.limit_kib * 1024)] + objs)

        # (b) one unlimited large download: ours against curl, interleaved.
        big = os.path.join(tmp, "big.bin")
        t0 = time.time()
        write_random(big, args.size_mib * 1024 * 1024)
        curl_put(url + "/default/big.bin", token, big)
        os.unlink(big)
        print("\n(b) unlimited %d MiB download (object uploaded in %.1f s), %d reps each, interleaved"
              % (args.size_mib, time.time() - t0, args.reps))
        size = args.size_mib * 1024 * 1024
        sink = (lambda who: os.path.join(args.out, who + ".bin")) if args.out else (lambda who: "/dev/null")
        ours, theirs = [], []
        for rep in range(args.reps):
            t = time.monotonic()
            run(["curl", "-sf", "-o", sink("curl"), "-H", "X-Auth-Token: " + token, url + "/default/big.bin"])
            theirs.append(size / (time.monotonic() - t) / 1048576)
            out = run([bench, "single", url, token, sink("ours"), "big.bin"],
                      stdout=subprocess.PIPE, text=True).stdout
            ours.append(float(out.split("=")[-1].split()[0]))
            print("  rep %d: curl %.1f MiB/s, write callback %.1f MiB/s" % (rep + 1, theirs[-1], ours[-1]))
        mo, mt = statistics.median(ours), statistics.median(theirs)
        print("  median: curl %.1f MiB/s, write callback %.1f MiB/s = %.1f%% of curl" % (mt, mo, 100 * mo / mt))
        for o in objs + ["big.bin"]:
            curl_delete(url + "/default/" + o, token)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        if started:
            subprocess.run([CLOUD_SH, "stop"], env=env)


if __name__ == "__main__":
    main()
