"""A seeded random sequence of file and folder operations on both sides, with the daemon
killed (SIGKILL) in the middle of its work and started again now and then. In the end both
sides are equal and every content the test wrote and did not itself replace or delete still
exists on both sides (at its path or under a conflict name); no other content appears.

Replacements and deletions are made while the daemon is down, so that the test knows what it
removes; while it runs the test only adds new files. Set VAPRA_E2E_SEED to repeat a run."""

import os
import random
import shutil
import signal
import time

import testcloud

from conftest import md5

ROUNDS = 8


class Model:
    def __init__(self, s, rnd, seed):
        self.s, self.rnd, self.seed = s, rnd, seed
        self.written = set()   # md5 of every content the test wrote
        self.retired = set()   # md5 of contents the test itself replaced or deleted
        self.sizes = set()     # sizes already used
        self.n = 0

    def content(self):
        # Every content gets a size of its own. The daemon tells versions apart by whole-second
        # time and size; two different contents of one size written within the same second
        # (this test writes fast) are indistinguishable by design, so they would test luck.
        self.n += 1
        head = ("seed %d write %d|" % (self.seed, self.n)).encode()
        size = len(head) + self.rnd.choice((0, 10, 3000, 20000))
        while size in self.sizes:
            size += 1
        self.sizes.add(size)
        data = head + bytes(self.rnd.getrandbits(8) for _ in range(size - len(head)))
        self.written.add(md5(data))
        return data

    def new_path(self):
        dirs = ["", "/d1", "/d1/d2", "/d3 sp", "/d3 sp/x_%", "/new%d" % self.n]
        return "%s/f%d %s.txt" % (self.rnd.choice(dirs), self.n + 1, self.rnd.choice(("a", "b_c", "é")))

    def files(self, tree):
        return sorted(p for p, h in tree.items() if h is not None)

    def folders(self, tree):
        return sorted(p for p, h in tree.items() if h is None)

    def op_stopped(self):
        """One operation on one side while the daemon is down."""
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

    def put(self, local, p, data):
        if local:
            self.s.lwrite(p, data)
        else:
            self.s.rput(p, data)


def test_random_operations_with_kills(sync):
    seed = int(os.environ.get("VAPRA_E2E_SEED") or random.SystemRandom().randrange(1 << 30))
    print("random sync test seed: VAPRA_E2E_SEED=%d" % seed)
    rnd = random.Random(seed)
    s = sync
    m = Model(s, rnd, seed)
    for _ in range(12):
        m.op_stopped()
    try:
        for r in range(ROUNDS):
            s.start()
            # While it runs: only new files, on either side.
            end = time.monotonic() + rnd.uniform(0.3, 4.0)
            while time.monotonic() < end:
                m.put(rnd.random() < 0.5, m.new_path(), m.content())
                time.sleep(rnd.uniform(0.05, 0.5))
            if r % 3 == 2:
                s.wait_converged(120, check_tables=False, idle=False)
            s.stop(signal.SIGKILL)
            for _ in range(rnd.randint(2, 8)):
                m.op_stopped()
        s.start()
        tree = s.wait_converged(240)
    except BaseException:
        print("random sync test failed with VAPRA_E2E_SEED=%d" % seed)
        raise

    present = {h for h in tree.values() if h is not None}
    live = m.written - m.retired
    missing = live - present
    assert not missing, "seed %d: %d contents lost" % (seed, len(missing))
    stray = present - m.written
    assert not stray, "seed %d: contents the test never wrote: %d" % (seed, len(stray))
