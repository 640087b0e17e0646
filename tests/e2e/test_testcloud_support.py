"""The pytest side of the test-cloud client: users, direct Swift access, faults, HOME files."""

import json
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testcloud  # noqa: E402
from testcloud import testcloud_user  # noqa: E402,F401


def token(u):
    c = testcloud.config()
    r = testcloud.http("POST", c["emulator_url"] + "/oauth/token/",
                       {"Authorization": "Basic " + c["client_credential"]},
                       "refresh_token=%s&grant_type=refresh_token" % u.refresh_token)
    return r.json()


def test_swift_round_trip_and_listing(testcloud_user):
    u = testcloud_user
    assert testcloud.swift_list(u) == []
    names = ["a b.txt", "dir/caf\u00e9 #1?.txt", "pct%2F.txt"]
    for n in names:
        assert testcloud.swift_put(u, "/" + n, n.encode()).status == 201
    assert testcloud.swift_mkdir(u, "dir").status == 201
    assert testcloud.swift_list(u) == sorted(names + ["dir"], key=lambda s: s.encode())
    assert testcloud.swift_get(u, names[1]).body == names[1].encode()
    assert testcloud.swift_list(u, "dir/") == [names[1]]
    assert testcloud.swift_delete(u, names[0]).status == 204
    assert testcloud.swift_head(u, names[0]).status == 404


def test_faults_revoke_and_counters(testcloud_user):
    u = testcloud_user
    assert "access_token" in token(u)
    testcloud.add_fault(u, "/oauth/token/", status=503, body="down")
    assert testcloud.http("POST", testcloud.config()["emulator_url"] + "/oauth/token/",
                          {"Authorization": "Basic " + testcloud.config()["client_credential"]},
                          "refresh_token=%s&grant_type=refresh_token" % u.refresh_token).status == 503
    testcloud.revoke(u)
    assert token(u)["error"] == "invalid_grant"
    assert testcloud.counters(u)["/oauth/token/"] == 3

    assert testcloud.swift_put(u, "f.bin", b"x" * 10000).ok
    testcloud.add_proxy_fault(u, "f.bin", cut_after=100)
    r = testcloud.http("GET", u.proxy_storage_url + "/default/f.bin",
                       {"X-Auth-Token": u.swift_token})
    assert not r.ok
    assert testcloud.http("GET", u.proxy_storage_url + "/default/f.bin",
                          {"X-Auth-Token": u.swift_token}).body == b"x" * 10000


def test_quota_and_home(testcloud_user, tmp_path):
    u = testcloud_user
    testcloud.set_quota(u, 10)
    assert testcloud.swift_put(u, "big", b"y" * 100).status == 413
    testcloud.set_quota(u, None)

    home = testcloud.make_home(u, tmp_path)
    auth = os.path.join(home, ".vapra", "auth.json")
    assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
    with open(auth) as f:
        assert json.load(f)["refresh_token"] == u.refresh_token
    e = testcloud.env(home)
    assert e["HOME"] == home
    with open(e["VAPRA_DEPLOY_CONF"]) as f:
        assert json.load(f)["token_endpoint"].endswith("/oauth/token/")
