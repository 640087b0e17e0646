"""What a synchronised file costs in storage requests, counted by the test cloud's fault proxy
with the real daemon and Swift: an upload is its PUT and a download its GET, with no lookup
of the object before or after, and a file the daemon just transferred is never verified."""

import os

import testcloud


def test_each_new_file_costs_one_request_and_no_verification(sync):
    s = sync
    testcloud.set_via_proxy(s.u)
    ups = {"/up/d%d/u%02d.bin" % (i % 3, i): os.urandom(4096 + i) for i in range(20)}
    downs = {"/down/d%d/g%02d.bin" % (i % 3, i): os.urandom(5000 + i) for i in range(20)}
    for rel, data in downs.items():
        s.rput(rel, data)
    for rel, data in ups.items():
        s.lwrite(rel, data)
    testcloud.reset_counters(s.u)
    # A lookup of one file is a listing whose prefix is the file's name (folders are listed
    # with a prefix ending in "/"): any would stop at this gate.
    testcloud.add_proxy_fault(s.u, "", method="GET", container=True, query=".bin&", count=1000,
                              hold="lookup", hold_after=-1)
    s.start()
    s.wait_converged(180)

    for rel, data in ups.items():
        assert s.rget(rel[1:]) == data
    for rel, data in downs.items():
        assert s.lread(rel) == data
    got = testcloud.counters(s.u)
    per_file = {k: v for k, v in got.items() if k.startswith("proxy:") and k.split(" ", 1)[1]}
    want = {"proxy:PUT " + rel[1:]: 1 for rel in ups}
    want.update({"proxy:GET " + rel[1:]: 1 for rel in downs})
    # Folder objects made in the cloud are no files; everything else is one request per file.
    folders = {k for k in per_file if k.startswith("proxy:PUT ") and "." not in k.rsplit("/", 1)[-1]}
    assert {k: v for k, v in per_file.items() if k not in folders} == want
    assert testcloud.held(s.u, "lookup") == 0
    log = s.log_text()
    assert "QQ:" not in log, "a file just transferred was verified"
