"""The sync folder and the account guarded, with the real daemon and Swift. Each case once
destroyed data or stopped the sync without a word: an empty folder mounted in place of the
volume, an emptied cloud (and a container that is gone), a link to a folder outside, the sync
folder deleted and made anew while the daemon runs, and a sign-in the server refuses.

The user's answers (carry out or restore held deletions, confirm the folder) reach the daemon
through its request file, as the front ends write it (the commands themselves are tested with
real users in test_cgi.py)."""

import os
import shutil
import subprocess

import pytest

from conftest import md5, testcloud, wait_until

FILES = {"/a.txt": b"alpha", "/b.txt": b"beta", "/docs/c.txt": b"gamma",
         "/docs/deep/d.txt": b"delta"}
HALTED = 'data-guard="halted"'


def seed(s, files=FILES):
    for p, d in files.items():
        s.lwrite(p, d)
    s.start()
    return s.wait_converged(90)


def empty_cloud(s):
    for e in testcloud.swift_list_json(s.u):
        s.rdel(e["name"])


def empty_local(s):
    """Everything but the root's own marker goes."""
    for n in os.listdir(s.root):
        p = os.path.join(s.root, n)
        if n == ".vapra_root":
            continue
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def status_or_empty(s):
    try:
        return s.status()
    except OSError:
        return ""


def cycles_seen(s, n):
    """True once the daemon has listed the cloud n times since its (last) start."""
    return s.log_text().count("UpdateRemoteTable over") >= n


def test_empty_folder_mounted_over_the_sync_folder_halts_and_resumes(sync, tmp_path):
    s = sync
    before = seed(s)
    assert s.stop() == 0
    empty = tmp_path / "empty"
    empty.mkdir()
    subprocess.run(["mount", "--bind", str(empty), s.root], check=True)
    try:
        s.start()
        # Nothing goes: sync is halted at once and says why.
        wait_until(lambda: HALTED in status_or_empty(s) or s.rtree() != before, 90,
                   what="the halt, or a change in the cloud")
        assert s.rtree() == before
        assert "not the one synced before" in s.wait_status(HALTED)
        assert os.listdir(s.root) == []  # not even a marker is written into it
    finally:
        subprocess.run(["umount", "-l", s.root], check=True)
    # The volume is back: sync resumes by itself and nothing was lost on either side.
    s.lwrite("/after.txt", b"written once the volume is back")
    tree = s.wait_converged(90)
    assert tree == dict(before, **{"/after.txt": md5(b"written once the volume is back")})


@pytest.mark.parametrize("side,choice", [("cloud", "carry"), ("cloud", "restore"),
                                         ("nas", "carry"), ("nas", "restore")])
def test_mass_deletion_is_held_until_the_user_chooses(sync, side, choice):
    s = sync
    before = seed(s)
    # Deleted while the daemon is stopped, so it meets all the deletions in one cycle.
    assert s.stop() == 0
    if side == "cloud":
        empty_cloud(s)
        held = "4 deletions held on the NAS"
    else:
        empty_local(s)
        held = "4 deletions held in the cloud"
    s.start()
    other = s.ltree if side == "cloud" else s.rtree
    wait_until(lambda: held in status_or_empty(s) or other() != before, 90,
               what="the hold, or deletions on the other side")
    # Held: the other side keeps every file, and stays so over further cycles.
    assert other() == before
    n = s.log_text().count("UpdateRemoteTable over")
    wait_until(lambda: cycles_seen(s, n + 1), 60, what="another listing")
    assert other() == before
    t = s.status()
    assert held in t and HALTED not in t

    s.request("deletions", choice)
    tree = s.wait_converged(90)
    if choice == "carry":
        assert tree == {}
    else:
        assert tree == before
        for p, d in FILES.items():
            assert s.lread(p) == d and s.rget(p) == d, p


def test_a_container_that_is_gone_deletes_nothing(sync):
    s = sync
    before = seed(s)
    assert s.stop() == 0
    empty_cloud(s)
    r = testcloud.http("DELETE", s.u.storage_url + "/default", {"X-Auth-Token": s.u.swift_token})
    assert r.status == 204, r
    s.start()
    wait_until(lambda: s.log_text().count("UpdateRemoteTable Fail") >= 2, 90,
               what="two failed listings")
    assert s.ltree() == before
    assert "deletions held" not in s.status()


def test_links_are_not_followed_uploaded_or_deleted_through(sync, tmp_path):
    s = sync
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "precious.txt").write_bytes(b"not the sync's")
    (outside / "sub" / "inner.txt").write_bytes(b"nor this")
    s.lwrite("/real.txt", b"real")
    os.symlink(str(outside), s.lpath("/out"))
    os.symlink(str(outside / "precious.txt"), s.lpath("/file-link"))
    s.start()
    s.wait_converged(90)
    assert testcloud.swift_list(s.u) == ["real.txt"]
    log = s.log_text()
    assert log.count("Symbolic link /out is not synced") == 1, log[-3000:]
    assert log.count("Symbolic link /file-link is not synced") == 1

    # Cloud names that lead through the link: nothing is written or deleted there.
    s.rput("/out/new.txt", b"from the cloud")
    s.rput("/out/precious.txt", b"a cloud copy at the link's path")
    s.rdel("out/precious.txt")
    wait_until(lambda: "Put: folder" in s.log_text(), 90, what="a download refused at the link")
    assert sorted(os.listdir(outside)) == ["precious.txt", "sub"]
    assert (outside / "precious.txt").read_bytes() == b"not the sync's"
    assert (outside / "sub" / "inner.txt").read_bytes() == b"nor this"
    assert os.path.islink(s.lpath("/out")) and os.path.islink(s.lpath("/file-link"))


def test_sync_folder_deleted_and_made_anew_halts_until_confirmed(sync):
    s = sync
    before = seed(s)
    shutil.rmtree(s.root)
    os.mkdir(s.root)
    s.lwrite("/new.txt", b"made in the new folder")
    # Not "Idle": halted, saying why, and the cloud keeps everything.
    wait_until(lambda: HALTED in status_or_empty(s) or s.rtree() != before, 60,
               what="the halt, or a change in the cloud")
    assert s.rtree() == before
    assert "marker is gone" in s.wait_status(HALTED)

    # The user confirms the folder: it is indexed anew and its new file goes up; the files it
    # lacks are deletions, held because they are all there were.
    s.request("adopt_root")
    s.wait_status("4 deletions held in the cloud", 60)
    wait_until(lambda: "new.txt" in testcloud.swift_list(s.u), 60, what="new.txt uploaded")
    s.request("deletions", "restore")
    tree = s.wait_converged(90)
    assert tree == dict(before, **{"/new.txt": md5(b"made in the new folder")})


def test_sync_folder_moved_away_and_back_is_indexed_anew(sync, tmp_path):
    s = sync
    before = seed(s)
    away = str(tmp_path / "away")
    os.rename(s.root, away)
    s.wait_status("Local Sync Folder Does not Exist", 60)
    with open(os.path.join(away, "while-away.txt"), "wb") as f:
        f.write(b"written while it was away")
    os.rename(away, s.root)
    tree = s.wait_converged(90)
    assert tree == dict(before, **{"/while-away.txt": md5(b"written while it was away")})


@pytest.mark.parametrize("status", [200, 400])
def test_refused_sign_in_keeps_the_records_and_resumes_after_the_next(sync, status):
    s = sync
    seed(s)
    for n in ("vapra_setting.json", "test.db"):
        assert os.path.exists(os.path.join(s.conf_dir, n)), n
    kept = [n for n in ("vapra_setting.json", "test.db", "time_map")
            if os.path.exists(os.path.join(s.conf_dir, n))]
    # 200 is what the test service sends; 400 what servers commonly send.
    testcloud.add_fault(s.u, "/oauth/token/", count=100000, status=status,
                        body={"error": "invalid_grant", "error_description": "revoked"})
    s.wait_status("Signed out, sign in again.", 120)
    assert s.alive()
    assert not os.path.exists(os.path.join(s.conf_dir, "auth.json"))
    for n in kept:
        assert os.path.exists(os.path.join(s.conf_dir, n)), n

    # A deletion made while signed out must reach the cloud after the next sign-in, not come back.
    os.remove(s.lpath("/a.txt"))
    testcloud.reset_faults(s.u)
    auth = os.path.join(s.conf_dir, "auth.json")
    with open(auth + ".new", "w") as f:
        f.write(testcloud.new_login(s.u))
    os.rename(auth + ".new", auth)
    tree = s.wait_converged(120)
    assert "/a.txt" not in tree
    assert "a.txt" not in testcloud.swift_list(s.u)
    assert tree["/b.txt"] == md5(FILES["/b.txt"])


def test_another_account_after_a_refusal_starts_afresh(sync):
    s = sync
    before = seed(s)
    first = s.u
    objects = sorted(testcloud.swift_list(first))
    testcloud.revoke(first)
    s.wait_status("Signed out, sign in again.", 120)
    # Signed in again with another account: the records of the first one say nothing about
    # it. Everything on the NAS goes up to the new account; the old one keeps its files.
    other = testcloud.new_user()
    auth = os.path.join(s.conf_dir, "auth.json")
    with open(auth + ".new", "w") as f:
        f.write(other.auth_json)
    os.rename(auth + ".new", auth)
    s.u = other  # the cloud side compared from here on
    assert s.wait_converged(120) == before
    assert sorted(testcloud.swift_list(first)) == objects
