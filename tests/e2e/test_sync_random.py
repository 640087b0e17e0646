"""A seeded random sequence of file and folder operations on both sides, with the daemon
killed (SIGKILL) in the middle of its work and started again in every round. In the end both
sides are equal, and every version the test wrote on either side and did not itself replace or
delete on that side still exists, at its path or beside it under a conflict name; no content
appears that the test never wrote (nothing torn or truncated), and none appears twice.

While the daemon runs, both sides create and change the same paths within one re-list
interval: a file new on both sides, a file changed on both sides, a change on one side, and a
same-size rewrite that keeps its old time. Those changes start from a converged state, so the
test knows which version each of them replaces. Replacements and deletions made while the
daemon is down take what the side holds at that moment. Contents share a few sizes, so
same-size rewrites happen all the time.

VAPRA_E2E_SEED repeats a run; VAPRA_E2E_ROUNDS sets the rounds (a short run by default)."""

import os
import random
import re
import shutil
import signal
import time

import testcloud

from conftest import md5

ROUNDS = int(os.environ.get("VAPRA_E2E_ROUNDS") or 4)
SIZES = (0, 10, 3000, 20000)      # added to the fixed-width head of every content


class Model:
    def __init__(self, s, rnd, seed):
        self.s, self.rnd, self.seed = s, rnd, seed
        self.written = {}      # md5 of every content the test wrote -> the path it was written to
        self.retired = set()   # md5 of contents the test itself replaced or deleted on a side
        self.n = 0

    def content(self, size=None):
        self.n += 1
        head = ("seed %010d write %06d|" % (self.seed, self.n)).encode()
        if size is None:
            size = len(head) + self.rnd.choice(SIZES)
        data = (head + bytes(self.rnd.getrandbits(8) for _ in range(max(size - len(head), 0))))[:size]
        return data

    def new_path(self):
        dirs = ["", "/d1", "/d1/d2", "/d3 sp", "/d3 sp/x_%", "/new%d" % self.n]
        return "%s/f%d %s.txt" % (self.rnd.choice(dirs), self.n + 1, self.rnd.choice(("a", "b_c", "é")))

    def files(self, tree):
        return sorted(p for p, h in tree.items() if h is not None)

    def folders(self, tree):
        return sorted(p for p, h in tree.items() if h is None)

    def put(self, local, p, data):
        self.written.setdefault(md5(data), p)
        if local:
            self.s.lwrite(p, data)
        else:
            self.s.rput(p, data)

    # -- while the daemon runs: both sides, the same paths, from a converged tree ---------------

    def op_running(self, tree0, touched):
        s, rnd = self.s, self.rnd
        free = [p for p in self.files(tree0) if p not in touched]
        kind = rnd.choice(("both new", "both new", "both change", "one change", "keep time", "new"))
        if kind in ("both change", "one change", "keep time") and not free:
            kind = "both new"
        if kind == "both new":
            p = self.new_path()
            touched.add(p)
            first = rnd.random() < 0.5
            self.put(first, p, self.content())
            self.put(not first, p, self.content())
        elif kind == "both change":
            p = rnd.choice(free)
            touched.add(p)
            self.retired.add(tree0[p])
            first = rnd.random() < 0.5
            self.put(first, p, self.content())
            self.put(not first, p, self.content())
        elif kind == "one change":
            p = rnd.choice(free)
            touched.add(p)
            self.retired.add(tree0[p])
            self.put(rnd.random() < 0.5, p, self.content())
        elif kind == "keep time":
            # Rewritten in place with the same size, its time put back (cp -p, rsync -t).
            p = rnd.choice(free)
            touched.add(p)
            self.retired.add(tree0[p])
            path = s.lpath(p)
            st = os.stat(path)
            data = self.content(st.st_size)
            self.written.setdefault(md5(data), p)
            with open(path, "r+b") as f:
                f.write(data)
                f.truncate()
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        else:
            p = self.new_path()
            touched.add(p)
            self.put(rnd.random() < 0.5, p, self.content())

    # -- while the daemon is down: one side at a time, what it holds now -----------------------

    def op_stopped(self):
        s, rnd = self.s, self.rnd
        local = rnd.random() < 0.5
        tree = s.ltree() if local else s.rtree()
        kind = rnd.choice(("new", "new", "overwrite", "delete", "rmdir", "mkdir"))
        files, folders = self.files(tree), self.folders(tree)
        if kind == "overwrite" and files:
            p = rnd.choice(files)
            self.retired.add(tree[p])
            self.put(local, p, self.content())
        elif kind == "delete" and files:
            p = rnd.choice(files)
            self.retired.add(tree[p])
            if local:
                os.remove(s.lpath(p))
            else:
                s.rdel(p[1:])
        elif kind == "rmdir" and folders:
            top = rnd.choice(folders)
            below = [p for p in tree if p == top or p.startswith(top + "/")]
            self.retired.update(tree[p] for p in below if tree[p] is not None)
            if local:
                shutil.rmtree(s.lpath(top))
            else:
                for name in sorted(testcloud.swift_list(s.u, top[1:] + "/"), reverse=True):
                    s.rdel(name)
                s.rdel(top[1:])
        elif kind == "mkdir":
            p = "/dir%d" % self.n
            self.n += 1
            if local:
                os.makedirs(s.lpath(p), exist_ok=True)
            else:
                s.rmkdir(p[1:])
        else:
            self.put(local, self.new_path(), self.content())


def beside(written_at, found_at):
    """Whether found_at is written_at or one of its conflict names (x.txt, x(2).txt, ...)."""
    if os.path.dirname(written_at) != os.path.dirname(found_at):
        return False
    stem, ext = os.path.splitext(os.path.basename(written_at))
    stem = re.sub(r"\(\d+\)$", "", stem)
    return re.fullmatch(re.escape(stem) + r"(\(\d+\))?" + re.escape(ext),
                        os.path.basename(found_at)) is not None


def test_random_operations_with_kills(sync):
    seed = int(os.environ.get("VAPRA_E2E_SEED") or random.SystemRandom().randrange(1 << 30))
    print("random sync test seed: VAPRA_E2E_SEED=%d" % seed)
    rnd = random.Random(seed)
    s = sync
    m = Model(s, rnd, seed)
    for _ in range(12):
        m.op_stopped()
    try:
        for _ in range(ROUNDS):
            s.start()
            tree0 = s.wait_converged(240)
            # Within one re-list interval (12 s here), the same paths on both sides.
            touched = set()
            end = time.monotonic() + rnd.uniform(0.3, 4.0)
            while time.monotonic() < end:
                m.op_running(tree0, touched)
                time.sleep(rnd.uniform(0.05, 0.5))
            time.sleep(rnd.uniform(0, 3.0))   # killed somewhere in the work that follows
            s.stop(signal.SIGKILL)
            for _ in range(rnd.randint(2, 8)):
                m.op_stopped()
        s.start()
        tree = s.wait_converged(240)
    except BaseException:
        print("random sync test failed with VAPRA_E2E_SEED=%d" % seed)
        raise

    where = {}
    for p, h in tree.items():
        if h is not None:
            where.setdefault(h, []).append(p)
    live = set(m.written) - m.retired
    missing = live - set(where)
    assert not missing, "seed %d: %d versions lost: %r" % (
        seed, len(missing), sorted(m.written[h] for h in missing)[:5])
    stray = set(where) - set(m.written)
    assert not stray, "seed %d: contents the test never wrote at %r" % (
        seed, sorted(where[h][0] for h in stray)[:5])
    twice = {h: ps for h, ps in where.items() if len(ps) > 1}
    assert not twice, "seed %d: versions present more than once: %r" % (seed, list(twice.values())[:3])
    astray = {m.written[h]: where[h][0] for h in live if not beside(m.written[h], where[h][0])}
    assert not astray, "seed %d: versions neither at their path nor beside it: %r" % (
        seed, sorted(astray.items())[:5])
