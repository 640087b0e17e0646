"""Races between the daemon's transfers and changes made meanwhile on either side, with the
real daemon and Swift. The daemon's storage requests pass through the test cloud's fault
proxy, which holds a chosen request at a named gate: the test makes its change while the
daemon is held exactly there, then opens the gate. Every version written on either side must
survive, at its path or beside it under a conflict name, and nothing the test never wrote may
appear."""

import os

import testcloud

from conftest import md5, wait_until


def held_at(s, gate, what):
    wait_until(lambda: testcloud.held(s.u, gate), 90, what=what)


def contents(s, tree, prefix):
    """{path: content} of the files whose path begins with prefix."""
    return {p: s.lread(p) for p, h in tree.items() if h is not None and p.startswith(prefix)}


def started_via_proxy(s, **files):
    testcloud.set_via_proxy(s.u)
    for rel, data in files.items():
        s.lwrite("/" + rel, data)
    s.start()
    s.wait_converged(120)


def test_new_file_never_replaces_a_cloud_file_it_has_not_seen(sync):
    s = sync
    started_via_proxy(s, **{"seed.txt": b"seed"})
    # The daemon has decided to upload; the cloud gets its own file at the path before the
    # upload arrives (another device, the web page: the next listing is minutes away).
    testcloud.add_proxy_fault(s.u, "race.txt", method="PUT", direction="request",
                              hold="put", hold_after=-1)
    s.lwrite("/race.txt", b"written on the NAS")
    held_at(s, "put", "the upload of race.txt")
    s.rput("/race.txt", b"written in the cloud meanwhile")
    testcloud.release_proxy_gate(s.u, "put")
    tree = s.wait_converged(120)
    # A first meeting of two versions: the NAS version takes the conflict name.
    assert contents(s, tree, "/race") == {"/race.txt": b"written in the cloud meanwhile",
                                          "/race(1).txt": b"written on the NAS"}


def test_changed_file_never_replaces_a_cloud_change_it_has_not_seen(sync):
    s = sync
    started_via_proxy(s, **{"mod.txt": b"first version"})
    # The update task's lookup has been answered (the cloud still holds the first version);
    # the cloud copy changes before the daemon acts on that answer.
    testcloud.add_proxy_fault(s.u, "", method="GET", container=True, query="prefix=mod.txt&",
                              hold="look", hold_after=-1)
    s.lwrite("/mod.txt", b"changed on the NAS")
    held_at(s, "look", "the update task's lookup of mod.txt")
    s.rput("/mod.txt", b"changed in the cloud meanwhile")
    testcloud.release_proxy_gate(s.u, "look")
    tree = s.wait_converged(120)
    assert contents(s, tree, "/mod") == {"/mod.txt": b"changed in the cloud meanwhile",
                                         "/mod(1).txt": b"changed on the NAS"}


def test_save_during_an_update_download_is_kept(sync):
    s = sync
    # A quiet period of 5 s: the save below is not yet indexed when the download lands.
    s.time_scale = "0.5"
    started_via_proxy(s, **{"doc.txt": b"version both sides had"})
    assert s.stop() == 0
    cloud = b"changed in the cloud, " + b"x" * 4000
    s.rput("/doc.txt", cloud)
    testcloud.add_proxy_fault(s.u, "doc.txt", method="GET", hold="get", hold_after=100)
    s.start()
    held_at(s, "get", "the download of doc.txt")
    s.lwrite("/doc.txt", b"saved on the NAS during the download")
    testcloud.release_proxy_gate(s.u, "get")
    tree = s.wait_converged(180)
    assert contents(s, tree, "/doc") == {"/doc.txt": cloud,
                                         "/doc(1).txt": b"saved on the NAS during the download"}


def test_file_written_during_its_upload_is_never_kept_torn(sync):
    s = sync
    started_via_proxy(s, **{"seed.txt": b"seed"})
    path = s.lpath("/rec.bin")
    first = os.urandom(32 << 20)
    # The upload has sent its first 64 KiB when the recording goes on: a part the upload
    # has not read yet is rewritten and more is appended.
    testcloud.add_proxy_fault(s.u, "rec.bin", method="PUT", direction="request",
                              hold="put", hold_after=64 << 10)
    with open(path, "wb") as f:
        f.write(first)
    held_at(s, "put", "the upload of rec.bin")
    later = os.urandom(1 << 20)
    with open(path, "r+b") as f:
        f.seek(30 << 20)
        f.write(later)
        f.seek(0, os.SEEK_END)
        f.write(later)
    final = first[:30 << 20] + later + first[(31 << 20):] + later
    testcloud.release_proxy_gate(s.u, "put")
    tree = s.wait_converged(240)
    # No torn or truncated copy anywhere, no numbered duplicate: one file, the whole recording.
    assert {p: h for p, h in tree.items() if p.startswith("/rec")} == {"/rec.bin": md5(final)}
    assert md5(s.rget("rec.bin")) == md5(final)


def test_same_size_rewrite_with_its_old_time_is_uploaded(sync):
    s = sync
    started_via_proxy(s, **{"same.txt": b"AAAA version one", "meta.txt": b"metadata only"})
    p = s.lpath("/same.txt")
    st = os.stat(p)
    with open(p, "r+b") as f:
        f.write(b"BBBB version two")
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))   # as cp -p, rsync -t, tar x keep it
    wait_until(lambda: s.rget("same.txt") == b"BBBB version two", 90,
               what="the rewritten content to reach the cloud")
    assert os.stat(p).st_mtime_ns == st.st_mtime_ns   # the user's file was never touched

    # A change of metadata only costs a read, never an upload.
    testcloud.reset_counters(s.u)
    m = s.lpath("/meta.txt")
    os.chmod(m, 0o600)
    ctime = os.stat(m).st_ctime_ns

    def recorded():
        db = os.path.join(s.conf_dir, "test.db")
        import sqlite3
        c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            row = c.execute("SELECT CTIMENS FROM SyncFiles WHERE PATH = '/meta.txt'").fetchone()
        finally:
            c.close()
        return row is not None and row[0] == ctime
    wait_until(recorded, 90, what="the new change time of meta.txt in its sync record")
    assert testcloud.counters(s.u).get("proxy:PUT meta.txt", 0) == 0
    s.wait_converged(90)


def test_a_path_that_cannot_be_settled_never_stalls_the_others(sync):
    s = sync
    testcloud.set_via_proxy(s.u)
    # Its time-map entry once was its own name plus a suffix: too long for a file name.
    long_name = "/" + "L" * 246 + ".txt"
    s.lwrite(long_name, b"a file with a long name")
    # Cloud names no NAS path can hold.
    bad = ["dots/../x.txt", "a/./b.txt", "c/" + "n" * 256 + ".txt"]
    for n in bad:
        s.rput("/" + n, b"unholdable")
    s.rput("/good.txt", b"an ordinary cloud file")
    s.start()
    wait_until(lambda: testcloud.swift_get(s.u, long_name[1:]).ok, 120,
               what="the long name to be uploaded")
    s.lwrite("/after.txt", b"a change made afterwards")
    wait_until(lambda: testcloud.swift_get(s.u, "after.txt").body == b"a change made afterwards",
               90, what="a later change to be synced")
    wait_until(lambda: long_name in (s.table("SyncFiles") or {}), 120,
               what="the long name to be recorded as in sync")
    assert s.lread("/good.txt") == b"an ordinary cloud file"
    remote = s.table("RemoteFiles")
    assert not [n for n in bad if "/" + n in remote]
    got = testcloud.counters(s.u)
    assert not [n for n in bad if got.get("proxy:GET " + n, 0)], got
    assert not os.path.exists(s.lpath("/c"))


def test_file_written_while_its_folder_deletion_asks_the_cloud_stays_at_its_name(sync):
    s = sync
    folder = {"busy/old.txt": b"old", "busy/sub/inner.txt": b"inner", "busy/log.txt": b"line 0\n",
              "other/keep.txt": b"keeps the deletion below the hold"}
    started_via_proxy(s, **folder)
    # The folder is deleted in the cloud, all but the log: an upload of it, taken while its
    # program paused, reached the cloud after the deletion. The program keeps it open.
    for n in sorted(testcloud.swift_list(s.u, "busy"), reverse=True):
        if n != "busy/log.txt":
            s.rdel(n)
    s.rdel("busy")
    # The folder deletion on the NAS asks the cloud about the log; it is written meanwhile.
    testcloud.add_proxy_fault(s.u, "", method="GET", container=True, query="prefix=busy/log.txt&",
                              hold="look", hold_after=-1)
    written = [b"line 0\n"]
    with open(s.lpath("/busy/log.txt"), "ab") as f:
        def write(line):
            f.write(line)
            f.flush()
            written.append(line)
        held_at(s, "look", "the folder deletion's lookup of log.txt")
        write(b"line 1\n")
        # Indexed while the deletion waits: the next cycle meets the new version.
        wait_until(lambda: ((s.table("LocalFiles") or {}).get("/busy/log.txt") or (0, 0, 0))[2] == 14,
                   90, what="the written log to be indexed")
        testcloud.release_proxy_gate(s.u, "look")
        wait_until(lambda: "/busy/old.txt" not in s.ltree(), 90,
                   what="the folder deletion to reach the NAS")
        s.wait_converged(120)
        write(b"line 2\n")   # the program writes on, to the file at its name
        tree = s.wait_converged(120)
    assert {p for p in tree if p.startswith("/busy")} == {"/busy", "/busy/log.txt"}
    assert s.lread("/busy/log.txt") == b"".join(written)
    assert s.rget("busy/log.txt") == b"".join(written)
