"""The daemon's summary socket with the real daemon and Swift: the state through a sync
(syncing while a transfer is held at the fault proxy, then in sync, with counts that match the
folder), the states that wait for the user, and each kind of problem appearing with its path
and clearing once the user resolved it. The test reads the socket as root: it is no front
end (those read it as the user, see the control library's tests)."""

import json
import os
import time

import testcloud

from conftest import wait_until

MIB = 1024 * 1024


def summary(s):
    """The whole document, read the way every client gets it: connect, read to the end."""
    return json.loads(s.socket_text("summary_socket"))


def wait_summary(s, pred, timeout, what):
    """Polls the document until pred(doc) holds; returns the document."""
    last = [None]

    def probe():
        if not s.alive():
            raise AssertionError("vaprad ended; log tail:\n" + s.log_text()[-3000:])
        try:
            last[0] = summary(s)
        except (OSError, ValueError):
            return None
        return last[0] if pred(last[0]) else None
    try:
        return wait_until(probe, timeout, what=what)
    except BaseException:
        print("last summary:", json.dumps(last[0], indent=1))
        print("log tail:", s.log_text()[-3000:])
        raise


def problems(doc):
    return sorted((p["kind"], p["side"], p["path"], p.get("copy")) for p in doc["problems"])


def files_in(tree):
    return sum(1 for h in tree.values() if h is not None)


def in_sync(doc):
    return doc["state"] == "in_sync"


def assert_settled(doc, nfiles):
    assert doc["state"] == "in_sync"
    assert doc["files_in_sync"] == nfiles
    assert (doc["pending_upload"], doc["pending_download"], doc["bytes_pending"]) == (0, 0, 0)
    assert doc["progress"] == {"files_done": 0, "files_total": 0, "bytes_done": 0, "bytes_total": 0}
    assert doc["held_deletions"] == [] and doc["halt_reason"] is None
    assert doc["last_in_sync"] is not None and doc["last_in_sync"] <= time.time() + 1
    assert doc["updated"] <= time.time() + 1 and doc["problems_more"] == 0


def hold_upload(s, name, gate):
    testcloud.add_proxy_fault(s.u, name, method="PUT", direction="request", hold=gate,
                              hold_after=-1)


def test_state_moves_through_syncing_to_in_sync_with_counts_of_the_folder(sync):
    s = sync
    testcloud.set_via_proxy(s.u)
    for p in ("/a.txt", "/b.txt", "/dir/c.txt"):
        s.lwrite(p, p.encode())
    s.lwrite("/held.bin", b"h" * 3000)
    s.rput("/r1.txt", b"from the cloud")
    s.rput("/deep/r2.txt", b"also from the cloud")
    hold_upload(s, "held.bin", "put")
    t0 = time.time()
    s.start()
    wait_until(lambda: testcloud.held(s.u, "put"), 90, what="the upload of held.bin")
    # Everything else crossed; the one upload held is what is left.
    doc = wait_summary(s, lambda d: d["pending_upload"] == 1 and d["pending_download"] == 0 and
                       d["files_in_sync"] == 5, 90, what="all but the held upload")
    assert doc["state"] == "syncing"
    assert doc["bytes_pending"] == 3000
    prog = doc["progress"]
    assert prog["files_total"] - prog["files_done"] == 1
    assert prog["bytes_total"] - prog["bytes_done"] == 3000
    assert doc["problems"] == []

    testcloud.release_proxy_gate(s.u, "put")
    tree = s.wait_converged(90)
    # The figures follow the state once the database is free again (a moment later at most).
    doc = wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == files_in(tree), 60,
                       what="in sync")
    assert_settled(doc, files_in(tree))
    assert doc["last_in_sync"] >= int(t0)

    # A new file leaves "in sync" until it is in the cloud.
    hold_upload(s, "later.bin", "put2")
    s.lwrite("/later.bin", b"l" * 1234)
    wait_until(lambda: testcloud.held(s.u, "put2"), 90, what="the upload of later.bin")
    doc = wait_summary(s, lambda d: d["pending_upload"] == 1, 60, what="the new file pending")
    assert doc["state"] == "syncing" and doc["bytes_pending"] == 1234
    last = doc["last_in_sync"]
    testcloud.release_proxy_gate(s.u, "put2")
    tree = s.wait_converged(90)
    doc = wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == files_in(tree), 60,
                       what="in sync again")
    assert_settled(doc, files_in(tree))
    assert doc["last_in_sync"] >= last


def test_states_that_wait_for_the_user(sync):
    s = sync
    # No folder and nothing synced yet: waiting for the folder, not halted.
    os.rmdir(s.root)
    s.start()
    doc = wait_summary(s, lambda d: d["state"] == "waiting_for_folder", 60, what="waiting")
    assert doc["halt_reason"] is None
    os.makedirs(s.root)
    for p in ("/a.txt", "/b.txt", "/c/d.txt", "/c/e.txt"):
        s.lwrite(p, p.encode())
    tree = s.wait_converged(90)
    wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == 4, 60, what="in sync")

    # Deletions that would empty the NAS wait for the user: held, with the side and count.
    assert s.stop() == 0
    for e in testcloud.swift_list_json(s.u):
        s.rdel(e["name"])
    s.start()
    doc = wait_summary(s, lambda d: d["state"] == "held", 90, what="the hold")
    assert doc["held_deletions"] == [{"side": "nas", "count": 4}]
    assert s.ltree() == tree
    s.request("deletions", "restore")
    s.wait_converged(90)
    doc = wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == 4, 60,
                       what="in sync after the restore")
    assert doc["held_deletions"] == [] and doc["files_in_sync"] == 4

    # The folder goes away while the daemon runs: halted, with a sentence saying why.
    moved = s.root + ".away"
    os.rename(s.root, moved)
    doc = wait_summary(s, lambda d: d["state"] == "halted", 60, what="the halt")
    assert "sync folder" in doc["halt_reason"]
    os.rename(moved, s.root)
    s.wait_converged(90)
    doc = wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == 4, 60,
                       what="in sync once the folder is back")
    assert doc["halt_reason"] is None and doc["files_in_sync"] == 4


def test_each_problem_is_listed_with_its_path_and_clears_when_resolved(sync, tmp_path):
    s = sync
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not the sync's")
    s.lwrite("/keep.txt", b"an ordinary file")
    s.lwrite("/big.bin", b"b" * (MIB + 10))
    s.lwrite("/what?.txt", b"a name the cloud side refuses")
    os.symlink(str(outside), s.lpath("/ln"))
    s.lwrite("/c.txt", b"the NAS version")
    s.rput("/c.txt", b"the cloud version")
    s.rput("/x:y.txt", b"a name the NAS refuses")
    s.rput("/a//b.txt", b"a name no NAS file can have")
    s.rput("/big-r.bin", b"r" * (MIB + 10))
    s.start(size_limit=1)
    expected = [
        ("conflict_copy", "nas", "/c.txt", "/c(1).txt"),
        ("link_skipped", "nas", "/ln", None),
        ("name_not_allowed", "cloud", "/a//b.txt", None),
        ("name_not_allowed", "cloud", "/x:y.txt", None),
        ("name_not_allowed", "nas", "/what?.txt", None),
        ("too_large", "cloud", "/big-r.bin", None),
        ("too_large", "nas", "/big.bin", None),
    ]
    doc = wait_summary(s, lambda d: in_sync(d) and problems(d) == expected and
                       d["files_in_sync"] == 3, 120, what="every problem listed")
    for p in doc["problems"]:
        assert len(p["text"]) > 20 and isinstance(p["since"], int), p
    # Problems do not keep the folder from being in sync, and the counts leave them out:
    # in sync are keep.txt, c.txt and the conflict copy.
    assert doc["files_in_sync"] == 3 and doc["pending_upload"] == 0 and doc["pending_download"] == 0
    assert s.lread("/c.txt") == b"the cloud version"
    assert s.lread("/c(1).txt") == b"the NAS version"

    # The user resolves each one.
    with open(s.lpath("/big.bin"), "r+b") as f:
        f.truncate(10)
    s.rdel("big-r.bin")
    os.rename(s.lpath("/what?.txt"), s.lpath("/what.txt"))
    s.rdel("x:y.txt")
    s.rdel("a//b.txt")
    os.remove(s.lpath("/ln"))
    os.remove(s.lpath("/c(1).txt"))
    wait_summary(s, lambda d: in_sync(d) and d["problems"] == [], 120,
                 what="every problem cleared")
    tree = s.wait_converged(90)
    doc = wait_summary(s, lambda d: in_sync(d) and d["files_in_sync"] == files_in(tree), 60,
                       what="the counts of the folder")
    assert_settled(doc, files_in(tree))
    assert sorted(p for p, h in tree.items() if h) == ["/big.bin", "/c.txt", "/keep.txt",
                                                      "/what.txt"]


def test_a_full_cloud_is_a_problem_until_there_is_room(sync):
    s = sync
    s.lwrite("/seed.txt", b"seed")
    s.start()
    s.wait_converged(90)
    testcloud.set_quota(s.u, 10)
    try:
        s.lwrite("/q.bin", b"q" * 5000)
        doc = wait_summary(s, lambda d: problems(d) == [("no_space", "nas", "/q.bin", None)] and
                           d["pending_upload"] == 1, 90, what="the full cloud")
        assert "full" in doc["problems"][0]["text"]
    finally:
        testcloud.set_quota(s.u, None)
    tree = s.wait_converged(90)
    doc = wait_summary(s, lambda d: in_sync(d) and d["problems"] == [] and
                       d["files_in_sync"] == files_in(tree), 90, what="the problem cleared")
    assert_settled(doc, files_in(tree))
