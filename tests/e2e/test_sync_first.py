"""First sync of two non-empty sides, then new, changed and deleted entries on each side, with
the deletion switches on and off."""

import calendar
import os
import time

import testcloud

from conftest import md5

ODD_NAMES = ["with space.txt", "quote's \"double\".txt", "50% off.txt", "under_score.txt",
             "caf\u00e9 \u65e5\u672c.txt", "sub dir/inner_%_'q'.txt"]


def listed_time(s, name):
    """The cloud's whole-second modification time of an object (its upload time)."""
    for e in testcloud.swift_list_json(s.u, name):
        if e["name"] == name:
            return calendar.timegm(time.strptime(e["last_modified"][:19], "%Y-%m-%dT%H:%M:%S"))
    raise AssertionError("no object " + name)


def test_first_sync_merges_both_sides_and_keeps_both_versions_of_a_conflict(sync):
    s = sync
    old = int(time.time()) - 3600
    local = {"/a.txt": b"local a", "/dir/b.txt": b"local b" * 100,
             "/l1/l2/l3/l4/l5/l6/deep.txt": b"deep"}
    for i, n in enumerate(ODD_NAMES):
        local["/odd/" + n] = ("odd %d" % i).encode()
    for p, d in local.items():
        s.lwrite(p, d, old)
    os.makedirs(s.lpath("/empty local"))
    remote = {"/r.txt": b"remote r", "/rdir/x.bin": bytes(range(256)) * 40,
              "/rdir/deeper/y z.txt": b"yz", "/r caf\u00e9_%.txt": b"odd remote"}
    for p, d in remote.items():
        s.rput(p, d)
    s.rmkdir("empty remote")

    # The same path with different contents on both sides.
    s.lwrite("/report.txt", b"local version of the report", old)
    s.rput("/report.txt", b"cloud version")
    # Different contents with the same whole-second time on both sides: the local copy is
    # given the cloud object's upload second. Sizes differ, so this is no "equal" pair.
    s.rput("/same second.txt", b"cloud, short")
    s.lwrite("/same second.txt", b"local, a good deal longer", listed_time(s, "same second.txt"))

    s.start()
    tree = s.wait_converged(120)

    for p, d in list(local.items()) + list(remote.items()):
        assert tree[p] == md5(d), p
        assert s.rget(p) == d
    assert tree["/empty local"] is None and tree["/empty remote"] is None
    # Both versions of each conflict on both sides: the cloud one at the path, the local one
    # under the numbered name.
    for name, cloud, mine in (("report", b"cloud version", b"local version of the report"),
                              ("same second", b"cloud, short", b"local, a good deal longer")):
        assert s.lread("/%s.txt" % name) == cloud
        assert s.lread("/%s(1).txt" % name) == mine
        assert s.rget("%s(1).txt" % name) == mine
    # Downloaded files carry the cloud time; uploaded ones keep theirs.
    assert int(os.stat(s.lpath("/a.txt")).st_mtime) == old
    assert s.table("RemoteFiles")["/a.txt"][1] == old




def test_changes_on_each_side_with_deletion_switches_on(sync):
    s = sync
    base = {"/keep/k.txt": b"k", "/lmod.txt": b"lmod", "/rmod.txt": b"rmod", "/ldel.txt": b"ldel",
            "/rdel.txt": b"rdel", "/ldeldir/x/f.txt": b"lf", "/rdeldir/x/f.txt": b"rf",
            "/odd/" + ODD_NAMES[1]: b"q", "/odd/" + ODD_NAMES[2]: b"pct"}
    for p, d in base.items():
        s.lwrite(p, d)
    s.start()
    s.wait_converged(90)

    # Local: new file and folder, a deep new tree, a modification, deletions.
    s.lwrite("/lnew/deep er/x y/new file.txt", b"new local")
    os.makedirs(s.lpath("/lnewdir"))
    s.lwrite("/lmod.txt", b"lmod, changed locally")
    os.remove(s.lpath("/ldel.txt"))
    for p in ("/ldeldir/x/f.txt",):
        os.remove(s.lpath(p))
    os.rmdir(s.lpath("/ldeldir/x"))
    os.rmdir(s.lpath("/ldeldir"))
    os.remove(s.lpath("/odd/" + ODD_NAMES[1]))
    # Cloud: the same kinds.
    s.rput("/rnew/a b/c_%.txt", b"new remote")
    s.rmkdir("rnewdir")
    s.rput("/rmod.txt", b"rmod, changed in the cloud")
    s.rdel("rdel.txt")
    for n in ("rdeldir/x/f.txt", "rdeldir/x", "rdeldir"):
        s.rdel(n)
    s.rdel("odd/" + ODD_NAMES[2])

    tree = s.wait_converged(120)
    expect = {"/keep/k.txt": b"k", "/lmod.txt": b"lmod, changed locally",
              "/rmod.txt": b"rmod, changed in the cloud",
              "/lnew/deep er/x y/new file.txt": b"new local", "/rnew/a b/c_%.txt": b"new remote"}
    files = {p for p, h in tree.items() if h is not None}
    assert files == set(expect)
    for p, d in expect.items():
        assert s.lread(p) == d and s.rget(p) == d, p
    folders = {p for p, h in tree.items() if h is None}
    assert {"/lnewdir", "/rnewdir", "/odd"} <= folders
    assert not {"/ldeldir", "/rdeldir", "/ldeldir/x", "/rdeldir/x"} & folders


def test_deletions_are_undone_when_the_switches_are_off(sync):
    s = sync
    for p in ("/ldel.txt", "/rdel.txt", "/ldir/f.txt", "/rdir/f.txt", "/stay.txt"):
        s.lwrite(p, "content of " + p)
    s.start(delete_local=False, delete_remote=False)
    s.wait_converged(90)

    os.remove(s.lpath("/ldel.txt"))
    os.remove(s.lpath("/ldir/f.txt"))
    os.rmdir(s.lpath("/ldir"))
    s.rdel("rdel.txt")
    s.rdel("rdir/f.txt")
    s.rdel("rdir")
    # Deleted on one side only: with its switch off the other side's copy comes back.
    tree = s.wait_converged(120)
    for p in ("/ldel.txt", "/rdel.txt", "/ldir/f.txt", "/rdir/f.txt", "/stay.txt"):
        assert tree[p] == md5(("content of " + p).encode()), p
