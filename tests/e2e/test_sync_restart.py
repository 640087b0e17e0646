"""A stop signal in the middle of a large first sync, then a restart: the sides converge with
nothing lost, duplicated or truncated and no temporary file left in the sync folder."""

import os
import signal

from conftest import md5, wait_until

# Under 512 new files per side, so one cycle queues uploads and then downloads.
LOCAL_FILES = 500
REMOTE_FILES = 500


def content(tag, i):
    # Sizes from a few bytes to ~40 KiB, so that a cut-off copy would show.
    return (("%s-%d|" % (tag, i)) * (1 + (i * 37) % 4000)).encode()


def test_sigterm_during_a_sync_of_1000_files_then_restart(sync):
    s = sync
    expect = {}
    for i in range(LOCAL_FILES):
        p = "/up %02d/file_%04d.txt" % (i % 10, i)
        expect[p] = content("l", i)
        s.lwrite(p, expect[p])
    for i in range(REMOTE_FILES):
        p = "/down %02d/obj_%04d.bin" % (i % 6, i)
        expect[p] = content("r", i)
        s.rput(p, expect[p])

    s.start()
    # Stop while downloads run (the uploads were queued first in the same cycle).
    wait_until(lambda: sum(1 for p in s.ltree() if p.startswith("/down")) >= 60, 120, step=0.05,
               what="downloads under way")
    assert s.stop(signal.SIGTERM, timeout=60) == 0
    lt = s.ltree()
    assert not [p for p in lt if os.path.basename(p).startswith(".vapra_put.")]
    # What arrived before the stop is whole.
    for p, h in lt.items():
        if h is not None:
            assert h == md5(expect[p]), p

    s.start()
    tree = s.wait_converged(300)
    files = {p: h for p, h in tree.items() if h is not None}
    assert set(files) == set(expect), sorted(set(files) ^ set(expect))[:10]
    for p, d in expect.items():
        assert files[p] == md5(d), p
    assert "Daemon stop by User" in s.log_text()
