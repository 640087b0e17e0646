#!/usr/bin/python3
"""Fills a Swift container with many small objects in parallel (stdlib only).

remote_fill.py STORAGE_URL TOKEN COUNT [THREADS]
Names are d%03d/f%06d with 1000 objects per folder, plus one folder object per folder;
objects that a listing already shows are skipped, so an interrupted fill can be resumed.
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse


def main():
    url, token, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 32
    u = urllib.parse.urlsplit(url)
    base = u.path.rstrip("/") + "/default/"

    names = []
    for i in range(count):
        if i % 1000 == 0:
            names.append(("d%03d" % (i // 1000), True))
        names.append(("d%03d/f%06d" % (i // 1000, i), False))

    have = set()
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
    marker = ""
    while True:
        conn.request("GET", base + "?format=json&limit=10000&marker=" + urllib.parse.quote(marker),
                     headers={"X-Auth-Token": token})
        r = conn.getresponse()
        page = json.loads(r.read() or b"[]")
        if not page:
            break
        have.update(e["name"] for e in page)
        marker = page[-1]["name"]
    todo = [n for n in names if n[0] not in have]
    print("fill: %d objects present, %d to put" % (len(have), len(todo)), flush=True)

    lock = threading.Lock()
    state = {"next": 0, "done": 0, "fail": 0}
    t0 = time.time()

    def worker():
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
        while True:
            with lock:
                i = state["next"]
                state["next"] += 1
            if i >= len(todo):
                return
            name, folder = todo[i]
            hdr = {"X-Auth-Token": token}
            body = b"" if folder else ("content of %s\n" % name).encode()
            if folder:
                hdr["Content-Type"] = "application/directory"
            for _attempt in range(5):
                try:
                    c.request("PUT", base + urllib.parse.quote(name), body=body, headers=hdr)
                    r = c.getresponse()
                    r.read()
                    if r.status == 201:
                        break
                except OSError:
                    c = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
            else:
                with lock:
                    state["fail"] += 1
            with lock:
                state["done"] += 1
                d = state["done"]
            if d % 10000 == 0:
                print("fill: %d/%d in %.0f s" % (d, len(todo), time.time() - t0), flush=True)

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    dt = time.time() - t0
    print("fill: put %d objects in %.1f s (%.0f/s), %d failed" % (
        len(todo), dt, len(todo) / dt if dt else 0, state["fail"]), flush=True)
    return 1 if state["fail"] else 0


if __name__ == "__main__":
    sys.exit(main())
