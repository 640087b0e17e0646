"""Large files through the real daemon and Swift, with segments of 1 MiB above 2 MiB: a file
goes up as a static large object and comes back verified; changes and deletions on either
side leave no segment behind; a daemon killed in the middle of a segmented upload resumes
with the segments it had stored; a cloud change made while a changed file's segments go up
is never replaced by the manifest."""

import hashlib
import json
import os
import signal

import pytest

from conftest import md5, wait_until
import testcloud

MIB = 1 << 20
SEGMENTS = "default_segments"


def small_segments(s):
    with open(s.deploy) as f:
        deploy = json.load(f)
    deploy["segment_size"] = MIB
    deploy["segment_threshold"] = 2 * MIB
    with open(s.deploy, "w") as f:
        json.dump(deploy, f)


def data_of(seed, n):
    out = bytearray()
    block = hashlib.sha256(b"%d" % seed).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:n])


def segments(u):
    """{name: last_modified} of the companion container ({} when it does not exist)."""
    r = testcloud.http("GET", "%s/%s?format=json" % (u.storage_url, SEGMENTS),
                       {"X-Auth-Token": u.swift_token})
    if r.status == 404:
        return {}
    assert r.ok, r
    return {e["name"]: e["last_modified"] for e in r.json()}


def path_key(rel):
    return hashlib.md5(rel.encode()).hexdigest()


def cloud_put_large(u, rel, data):
    """A large object as another NAS of the same account stores it: segments under the
    path's prefix in our companion container, a manifest carrying the content's MD5."""
    auth = {"X-Auth-Token": u.swift_token}
    assert testcloud.http("PUT", "%s/%s" % (u.storage_url, SEGMENTS), auth).ok
    group = "%s/%d-1.000000000-%d" % (path_key(rel), len(data), MIB)
    manifest = []
    for i in range(0, len(data), MIB):
        name = "%s/%08d" % (group, i // MIB)
        part = data[i:i + MIB]
        assert testcloud.http("PUT", "%s/%s/%s" % (u.storage_url, SEGMENTS, name), auth, part).ok
        manifest.append({"path": "/%s/%s" % (SEGMENTS, name), "etag": md5(part),
                         "size_bytes": len(part)})
    headers = dict(auth)
    headers["X-Object-Meta-Content-Md5"] = md5(data)
    headers["X-Object-Meta-Segments"] = group
    r = testcloud.http("PUT", "%s/default/%s?multipart-manifest=put"
                       % (u.storage_url, testcloud.escape_path(rel.lstrip("/"))), headers,
                       json.dumps(manifest).encode())
    assert r.ok, r


def is_large(u, rel):
    return testcloud.swift_head(u, rel).header("X-Static-Large-Object") == "True"


def test_large_file_up_down_changed_and_deleted(sync):
    s = sync
    small_segments(s)
    first = data_of(1, 5 * MIB + 333)
    s.lwrite("/video/a.mkv", first)
    s.start()
    s.wait_converged(180)
    assert is_large(s.u, "/video/a.mkv")
    assert len(segments(s.u)) == 6
    assert testcloud.swift_get(s.u, "/video/a.mkv").body == first

    # Changed on the NAS: the new version replaces the old one and its segments.
    second = data_of(2, 3 * MIB + 5)
    s.lwrite("/video/a.mkv", second)
    s.wait_converged(180)
    assert testcloud.swift_get(s.u, "/video/a.mkv").body == second
    wait_until(lambda: len(segments(s.u)) == 4, 60, what="the old segments gone")

    # Changed in the cloud (another NAS of the account): downloaded and checked.
    third = data_of(3, 4 * MIB + 1)
    cloud_put_large(s.u, "/video/a.mkv", third)
    wait_until(lambda: s.lread("/video/a.mkv") == third, 180, what="the cloud's version downloaded")
    s.wait_converged(180)
    # New in the cloud, large from the start.
    fourth = data_of(4, 2 * MIB + 9)
    cloud_put_large(s.u, "/b.iso", fourth)
    s.wait_converged(180)
    assert s.lread("/b.iso") == fourth

    # Deleted on the NAS: manifest and segments go.
    os.unlink(s.lpath("/video/a.mkv"))
    s.wait_converged(180)
    assert testcloud.swift_head(s.u, "/video/a.mkv").status == 404
    wait_until(lambda: not [n for n in segments(s.u) if n.startswith(path_key("/video/a.mkv"))],
               60, what="segments of the deleted file gone")
    # Deleted in the cloud with its segments: the local copy goes.
    r = testcloud.http("DELETE", "%s/default/b.iso?multipart-manifest=delete" % s.u.storage_url,
                       {"X-Auth-Token": s.u.swift_token})
    assert r.ok, r
    wait_until(lambda: not os.path.exists(s.lpath("/b.iso")), 180, what="local copy deleted")
    s.wait_converged(180)
    wait_until(lambda: segments(s.u) == {}, 60, what="no segment left")
    assert "too large" not in s.log_text()


def test_killed_during_a_segmented_upload_resumes_with_stored_segments(sync):
    s = sync
    small_segments(s)
    testcloud.set_via_proxy(s.u, True)
    data = data_of(7, 12 * MIB)
    s.lwrite("/backup.img", data)
    # The segments container's PUT and five segments go through; every later PUT of the
    # account is held, so the daemon is killed with exactly those stored.
    testcloud.add_proxy_fault(s.u, "", method="PUT", prefix=True, skip=6, count=1000,
                              stall_after=0, stall_seconds=300, direction="request")
    s.start()
    stored = wait_until(lambda: (lambda seg: seg if len(seg) >= 5 else None)(segments(s.u)), 180,
                        what="five segments stored")
    assert s.stop(signal.SIGKILL) == -signal.SIGKILL
    assert testcloud.swift_head(s.u, "/backup.img").status == 404
    testcloud.reset_faults(s.u)

    s.start()
    s.wait_converged(300)
    assert testcloud.swift_get(s.u, "/backup.img").body == data
    after = wait_until(lambda: (lambda seg: seg if len(seg) == 12 else None)(segments(s.u)), 60,
                       what="twelve segments listed")
    # The stored segments were kept as they were: only the other seven were sent again.
    assert {n: after[n] for n in stored} == stored
    assert len([n for n in after if n not in stored]) == 7


def _cloud_replaces_plain(s):
    data = b"changed in the cloud while the segments went up"
    s.rput("/big.bin", data)
    return data


def _cloud_replaces_large(s):
    # Another NAS of the account: its manifest carries the content MD5 the check compares.
    data = data_of(3, 3 * MIB + 3)
    cloud_put_large(s.u, "/big.bin", data)
    return data


def _cloud_deletes(s):
    r = testcloud.http("DELETE", "%s/default/big.bin?multipart-manifest=delete" % s.u.storage_url,
                       {"X-Auth-Token": s.u.swift_token})
    assert r.ok, r
    return None


@pytest.mark.parametrize("change", [_cloud_replaces_plain, _cloud_replaces_large, _cloud_deletes],
                         ids=["plain", "large", "deleted"])
def test_cloud_change_during_the_segments_of_a_changed_file_is_kept(sync, change):
    s = sync
    small_segments(s)
    testcloud.set_via_proxy(s.u)
    s.lwrite("/big.bin", data_of(1, 5 * MIB + 1))
    s.start()
    s.wait_converged(240)
    # Changed on the NAS: the upload's first PUT (after its check of the cloud copy) is held,
    # and the cloud copy changes while the daemon is held there; uploading the segments of a
    # real large file takes that long.
    testcloud.add_proxy_fault(s.u, "", method="PUT", prefix=True, direction="request",
                              hold="seg", hold_after=-1)
    second = data_of(2, 5 * MIB + 7)
    s.lwrite("/big.bin", second)
    wait_until(lambda: testcloud.held(s.u, "seg"), 120, what="the first PUT of the upload held")
    cloud = change(s)
    testcloud.release_proxy_gate(s.u, "seg")
    tree = s.wait_converged(240)
    found = {p: h for p, h in tree.items() if p.startswith("/big")}
    if cloud is None:
        # Deleted in the cloud, changed on the NAS: the change comes back.
        assert found == {"/big.bin": md5(second)}
        assert testcloud.swift_get(s.u, "/big.bin").body == second
    else:
        # Met as two versions: the NAS version takes the conflict name.
        assert found == {"/big.bin": md5(cloud), "/big(1).bin": md5(second)}
