"""Changes that meet: a touched file, a file changed on both sides, a file deleted on one side
while changed on the other, and a folder deleted on one side while files inside it are new or
changed on the other. Concurrent changes are made while the daemon is stopped, so that both
indexers see them together on the next start; the quiet-period case runs live."""

import os
import threading
import time

import testcloud

from conftest import md5, wait_until


def test_touched_file_is_not_transferred_again(sync):
    s = sync
    s.lwrite("/t.txt", b"same content")
    s.start()
    s.wait_converged(90)
    before = testcloud.swift_head(s.u, "t.txt").header("x-timestamp")
    new_time = int(time.time()) - 7200
    os.utime(s.lpath("/t.txt"), (new_time, new_time))
    wait_until(lambda: (s.table("SyncFiles") or {}).get("/t.txt", (0, 0))[1] == new_time, 90,
               what="the touched time to reach SyncFiles")
    s.wait_converged(60)
    # The object was not written again: it still has the first upload's timestamp.
    assert testcloud.swift_head(s.u, "t.txt").header("x-timestamp") == before
    assert "sha1 is match" in s.log_text()
    assert s.table("RemoteFiles")["/t.txt"][1] == new_time


def test_file_changed_on_both_sides_keeps_both_versions(sync):
    s = sync
    s.lwrite("/both.txt", b"base")
    s.lwrite("/same.txt", b"base too")
    s.start()
    s.wait_converged(90)
    assert s.stop() == 0
    s.lwrite("/both.txt", b"changed on the NAS")
    s.rput("/both.txt", b"changed in the cloud, longer")
    # Changed to the same content on both sides: no conflict copy.
    s.lwrite("/same.txt", b"identical change")
    s.rput("/same.txt", b"identical change")
    s.start()
    tree = s.wait_converged(120)
    versions = sorted([s.lread("/both.txt"), s.lread("/both(1).txt")])
    assert versions == sorted([b"changed on the NAS", b"changed in the cloud, longer"])
    assert s.lread("/same.txt") == b"identical change"
    assert "/same(1).txt" not in tree


def test_file_deleted_on_one_side_and_changed_on_the_other_comes_back(sync):
    s = sync
    s.lwrite("/ldel_rmod.txt", b"one")
    s.lwrite("/rdel_lmod.txt", b"two")
    s.start()
    s.wait_converged(90)
    assert s.stop() == 0
    os.remove(s.lpath("/ldel_rmod.txt"))
    s.rput("/ldel_rmod.txt", b"one, changed in the cloud")
    s.rdel("rdel_lmod.txt")
    s.lwrite("/rdel_lmod.txt", b"two, changed on the NAS")
    s.start()
    tree = s.wait_converged(120)
    assert tree["/ldel_rmod.txt"] == md5(b"one, changed in the cloud")
    assert tree["/rdel_lmod.txt"] == md5(b"two, changed on the NAS")
    assert s.rget("rdel_lmod.txt") == b"two, changed on the NAS"


def make_folder(s, top):
    s.lwrite(top + "/old.txt", b"unchanged " + top.encode())
    s.lwrite(top + "/mod.txt", b"to be changed " + top.encode())
    s.lwrite(top + "/sub/inner.txt", b"inner " + top.encode())


def test_folder_deleted_on_one_side_keeps_new_and_changed_files_of_the_other(sync):
    s = sync
    make_folder(s, "/cloud_gone")
    make_folder(s, "/nas_gone")
    s.start()
    s.wait_converged(90)
    assert s.stop() == 0
    # Deleted in the cloud; on the NAS a new file appears and one changes inside it.
    for n in sorted((n for n in testcloud.swift_list(s.u, "cloud_gone")),
                    reverse=True):
        s.rdel(n)
    s.rdel("cloud_gone")
    s.lwrite("/cloud_gone/new.txt", b"new on the NAS")
    s.lwrite("/cloud_gone/mod.txt", b"changed on the NAS")
    # Deleted on the NAS; in the cloud a new file appears and one changes inside it.
    for p in ("/nas_gone/old.txt", "/nas_gone/mod.txt", "/nas_gone/sub/inner.txt"):
        os.remove(s.lpath(p))
    os.rmdir(s.lpath("/nas_gone/sub"))
    os.rmdir(s.lpath("/nas_gone"))
    s.rput("/nas_gone/new.txt", b"new in the cloud")
    s.rput("/nas_gone/mod.txt", b"changed in the cloud")
    s.start()
    tree = s.wait_converged(150)
    assert tree["/cloud_gone/new.txt"] == md5(b"new on the NAS")
    assert tree["/cloud_gone/mod.txt"] == md5(b"changed on the NAS")
    assert tree["/nas_gone/new.txt"] == md5(b"new in the cloud")
    assert tree["/nas_gone/mod.txt"] == md5(b"changed in the cloud")
    # Entries unchanged since the last sync may go with their folder; nothing else is there.
    assert set(tree) - {"/cloud_gone", "/cloud_gone/new.txt", "/cloud_gone/mod.txt",
                        "/nas_gone", "/nas_gone/new.txt", "/nas_gone/mod.txt"} <= {
        "/cloud_gone/old.txt", "/cloud_gone/sub", "/cloud_gone/sub/inner.txt",
        "/nas_gone/old.txt", "/nas_gone/sub", "/nas_gone/sub/inner.txt"}


def test_folder_deleted_in_the_cloud_while_a_local_file_in_it_is_still_being_written(sync):
    s = sync
    make_folder(s, "/busy")
    # Other synced files, so that deleting /busy is not a deletion of everything (that is held).
    make_folder(s, "/other")
    s.start()
    s.wait_converged(90)
    stop = threading.Event()
    written = []

    def writer():
        # Appends every 50 ms, so the file never leaves its quiet period while this runs.
        with open(s.lpath("/busy/growing.log"), "ab") as f:
            i = 0
            while not stop.is_set():
                line = b"line %d\n" % i
                f.write(line)
                f.flush()
                written.append(line)
                i += 1
                time.sleep(0.05)

    t = threading.Thread(target=writer)
    t.start()
    try:
        time.sleep(0.5)
        for n in sorted(testcloud.swift_list(s.u, "busy"), reverse=True):
            s.rdel(n)
        s.rdel("busy")
        # The cloud deletion is seen at the next re-list and carried out on the NAS.
        wait_until(lambda: "/busy/old.txt" not in s.ltree(), 90,
                   what="the folder deletion to reach the NAS")
    finally:
        stop.set()
        t.join()
    tree = s.wait_converged(120)
    assert s.lread("/busy/growing.log") == b"".join(written)
    assert tree["/busy/growing.log"] == md5(b"".join(written))
