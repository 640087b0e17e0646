"""Name filters, path filters and the size limit keep entries out in both directions; the
upload-only and download-only settings move changes one way only."""

import os

import testcloud

from conftest import md5, wait_until

MIB = 1024 * 1024


def sentinel_round(s, tag):
    """Puts one file on each side and waits until both crossed: by then the daemon has run
    whole cycles (and a cloud re-list) over everything that was there before."""
    s.lwrite("/sentinel-%s-l.txt" % tag, tag)
    s.rput("/sentinel-%s-r.txt" % tag, tag)
    wait_until(lambda: os.path.exists(s.lpath("/sentinel-%s-r.txt" % tag)) and
               testcloud.swift_head(s.u, "sentinel-%s-l.txt" % tag).ok, 90,
               what="the sentinel files to cross")


def test_filters_and_size_limit_keep_entries_out_both_ways(sync):
    s = sync
    left_out = ["/a.tmp", "/~$doc.docx", "/my backup copy.txt", "/Thumbs.db", "/sub/Thumbs.db",
                "/private/secret.txt", "/private/deeper/s.txt", "/exact.bin", "/huge.bin"]
    kept = ["/keep.txt", "/sub/keep_tmp.txt", "/below.bin", "/private_not/x.txt"]
    sizes = {"/exact.bin": MIB, "/huge.bin": MIB + 1, "/below.bin": MIB - 1}

    def data(p, side):
        n = sizes.get(p)
        return (side * n)[:n].encode() if n else (side + p).encode()

    def local_name(p, side):
        # Files of each side in their own folder; the path-filter cases keep their top folder.
        top, rest = p[1:].split("/", 1) if p.count("/") > 1 else ("", p[1:])
        return "/%s/%s/%s" % (top, side, rest) if top.startswith("private") else "/%s/%s" % (side, p[1:])

    for p in left_out + kept:
        s.lwrite(local_name(p, "L"), data(p, "l"))
        s.rput(local_name(p, "R"), data(p, "r"))
    s.start(filter_extname=["*.tmp", "~$*", "*backup*", "Thumbs.db"], filter_path=["/private"],
            size_limit=1)
    wait_until(lambda: all(local_name(p, "R") in s.ltree() and local_name(p, "L") in s.rtree()
                           for p in kept), 90, what="the files that pass the filters")
    sentinel_round(s, "one")

    lt, rt = s.ltree(), s.rtree()
    for p in kept:
        assert lt[local_name(p, "R")] == md5(data(p, "r")), p
        assert rt[local_name(p, "L")] == md5(data(p, "l")), p
    for p in left_out:
        assert local_name(p, "R") not in lt, p
        assert local_name(p, "L") not in rt, p
        # Nothing is deleted on the side that has it.
        assert local_name(p, "L") in lt and local_name(p, "R") in rt, p

    # Deleting a filtered file on one side leaves the other side's filtered files alone.
    os.remove(s.lpath("/L/a.tmp"))
    s.rdel("R/Thumbs.db")
    sentinel_round(s, "two")
    assert testcloud.swift_head(s.u, "R/a.tmp").ok
    assert os.path.exists(s.lpath("/L/Thumbs.db"))


def test_upload_only_and_download_only(make_sync):
    for upload in (True, False):
        s = make_sync()
        s.lwrite("/both.txt", b"both")
        s.start()
        s.wait_converged(90)
        assert s.stop() == 0
        s.lwrite("/from_nas.txt", b"nas")
        s.rput("/from_cloud.txt", b"cloud")
        s.start(upload=upload, download=not upload)
        if upload:
            wait_until(lambda: testcloud.swift_head(s.u, "from_nas.txt").ok, 60,
                       what="the upload")
            os.remove(s.lpath("/both.txt"))
            wait_until(lambda: not testcloud.swift_head(s.u, "both.txt").ok, 60,
                       what="the deletion in the cloud")
            # A cloud re-list and more cycles pass; nothing comes down.
            s.lwrite("/late.txt", b"late")
            wait_until(lambda: testcloud.swift_head(s.u, "late.txt").ok, 60, what="late upload")
            wait_until(lambda: s.table("RemoteFiles") and "/from_cloud.txt" in s.table("RemoteFiles"),
                       60, what="the cloud file in the index")
            assert not os.path.exists(s.lpath("/from_cloud.txt"))
        else:
            wait_until(lambda: os.path.exists(s.lpath("/from_cloud.txt")), 60,
                       what="the download")
            s.rdel("both.txt")
            wait_until(lambda: not os.path.exists(s.lpath("/both.txt")), 60,
                       what="the deletion on the NAS")
            wait_until(lambda: s.table("LocalFiles") and "/from_nas.txt" in s.table("LocalFiles"),
                       60, what="the NAS file in the index")
            s.rput("/late.txt", b"late")
            wait_until(lambda: os.path.exists(s.lpath("/late.txt")), 60, what="late download")
            assert not testcloud.swift_head(s.u, "from_nas.txt").ok
        s.close()
