#!/usr/bin/python3
"""Writes the hand-made seed inputs of the fuzz targets: the fixtures of the unit tests
(fx-*) and the edge cases every parser must refuse cleanly (edge-*): over-long names and
lines, inputs past a cap, deep nesting, broken and truncated documents, NUL bytes.
Run from anywhere; it rewrites only fx-* and edge-* files of fuzz/corpus/.
"""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
FUTURE = "4102444800"  # 2100-01-01


def save(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def element(name, size=12, ctype="text/plain", when="2026-12-17T10:40:05.311970", digest="8a8933dab8deebe52e30886da1ef6ee2"):
    return {"bytes": size, "hash": digest, "name": name, "content_type": ctype, "last_modified": when}


def nested(depth, open_="[", close="]"):
    return open_ * depth + close * depth


def listing():
    fixtures = [
        element("a.txt"),
        element("dir1/sub", 0, "application/directory", "2026-12-17T10:40:05.665450", "d41d8cd98f00b204e9800998ecf8427e"),
        element("p", 0, "application/directory; x=1", "2026-12-17T10:40:05", ""),
        element("dir2/", 3, digest="ab"),
        element("x/y/big.iso", 6442450944, "a/b", "2026-12-17T10:40:05.5", "00"),
        element("z.txt", when="2026-12-17T10:40:05+02:00"),
    ]
    for i, e in enumerate(fixtures):
        save("listing_entry", "fx-element-%d" % i, json.dumps(e))
    save("listing_page", "fx-page", json.dumps(fixtures + [{"subdir": "dir1/"}, element("#Recycle/x"), element("thumbs.db")]))
    edges = {
        "name-4095": [element("n" * 4095)],
        "name-4094-slash": [element("d/" + "n" * 4092)],
        "name-9000": [element("a/" * 4500)],
        "subdir-long": [{"subdir": "s" * 5000 + "/"}],
        "subdir-empty": [{"subdir": ""}, {"subdir": "/"}],
        "name-nul": [element("a\u0000b")],
        "mistyped": [{"bytes": "12", "hash": 1, "name": 5, "content_type": None, "last_modified": []}],
        "missing-members": [{"name": "a"}, {"bytes": 1}],
        "time-odd": [element("t1", when="9999-99-99T99:99:99"), element("t2", when=""), element("t3", when="-001-01-01T00:00:00+9999")],
        "size-extremes": [element("s1", -9223372036854775808), element("s2", 9223372036854775807), element("s3", 1e300)],
        "not-array": {"name": "a.txt"},
        "array-of-scalars": [1, "a", None, True, [], {}],
    }
    for name, doc in edges.items():
        save("listing_page", "edge-" + name, json.dumps(doc))
        first = doc[0] if isinstance(doc, list) and doc else doc
        save("listing_entry", "edge-" + name, json.dumps(first))
    deep = "[" * 20000 + "]" * 20000
    save("listing_page", "edge-deep-arrays", deep)
    save("listing_entry", "edge-deep-objects", '{"a":' * 5000 + "1" + "}" * 5000)
    save("listing_page", "edge-deep-17", "[" + nested(16, '{"n":', "}").replace('{"n":}', '{"n":1}') + "]")
    save("listing_page", "edge-truncated", json.dumps([element("a")])[:-7])
    save("listing_page", "edge-trailing", json.dumps([element("a")]) + "xyz")
    save("listing_page", "edge-nul-after", json.dumps([element("a")]) + "\0garbage")
    save("listing_page", "edge-many", json.dumps([element("f%05d" % i) for i in range(1200)]))


def answers():
    docs = {
        "fx-refresh": {"access_token": "at", "token_type": "Bearer", "expires_in": 3600, "scope": "s"},
        "fx-invalid-grant": {"error": "invalid_grant", "error_description": "The refresh token is \"revoked\".\n<script>"},
        "fx-error-other": {"error": 5},
        "fx-code": {"access_token": "a", "refresh_token": "r", "code": "c"},
        "fx-credentials-zones": {"token": "t", "endpoint": "http://e", "expires": "2031-05-06T07:08:09,5+0230"},
        "fx-credentials-bad": {"token": "t", "endpoint": "http://e", "expires": "2031-13-06T07:08:09Z"},
        "fx-userinfo": {"firstname": "A", "lastname": "B", "email": "a@b", "quota": 10, "used": 20},
        "edge-usage-extremes": {"firstname": "A", "lastname": "B", "quota": -9223372036854775808, "used": 9223372036854775807},
        "edge-cache-future": {"access_token": "x", "time": 9223372036854775807},
        "edge-cache-past": {"access_token": "x", "time": -9223372036854775808},
        "edge-alert-text": {"error_description": "\u2028\u2029\"\\</script>\r\n"},
        "edge-nested-tokens": {"a": [{"Refresh_Token": "s1", "b": [{"code": "s2"}]}]},
        "edge-expires-odd": {"token": "t", "endpoint": "e", "expires": "-999-01-01T00:00:00-99:99"},
    }
    for name, doc in docs.items():
        save("account_answers", name, json.dumps(doc))
    save("account_answers", "edge-deep", '{"error":' * 3000 + "1" + "}" * 3000)
    save("account_answers", "edge-long-token", json.dumps({"access_token": "t" * 200000, "time": 1}))


def settings():
    base = {"local_root": "/tmp/vapra-sync", "size_limit": 10, "upload_limit": 5, "download_limit": 0,
            "upload": True, "download": True, "delete_remote": False, "delete_local": True, "version": 2,
            "filter_extname": ["*.tmp", "zz", "a", "M"], "user_def_extname": ["x"], "filter_path": ["/a", "/b/c"]}
    save("settings_file", "fx-full", json.dumps(base, indent=4))
    variants = {
        "fx-download-off": dict(base, download=False, delete_local=True),
        "fx-no-version": {k: v for k, v in base.items() if k != "version"},
        "fx-no-filter-path": {k: v for k, v in base.items() if k != "filter_path"},
        "fx-odd-lists": dict(base, filter_extname=[None, 1, True, {"x": 1}, ["y"], "keep"]),
        "fx-list-object": dict(base, filter_extname={"a": 1}),
        "fx-strings": dict(base, size_limit="12", upload_limit="abc", upload="true", version="2"),
        "edge-negative-size": dict(base, size_limit=-5, upload_limit=-2147483649),
        "edge-huge-size": dict(base, size_limit=1e30, download_limit=9223372036854775807),
        "edge-relative-root": dict(base, local_root="relative/path"),
        "edge-root-dotdot": dict(base, local_root="/tmp/../tmp/./x/../vapra"),
        "edge-root-long": dict(base, local_root="/" + "a/" * 3000),
        "edge-root-quadratic": dict(base, local_root="/" + "a/" * 30000),
        "edge-root-long-component": dict(base, local_root="/tmp/" + "c" * 300),
        "edge-root-null": dict(base, local_root=None),
    }
    for name, doc in variants.items():
        save("settings_file", name, json.dumps(doc))
    save("settings_file", "edge-nul-after", json.dumps(base) + "\0{")
    save("settings_file", "edge-nul-inside", json.dumps(base).replace('"/a"', '"/a\u0000b"'))
    save("settings_file", "edge-trailing", json.dumps(base) + " x")
    save("settings_file", "edge-deep", '{"filter_path":' + "[" * 4000 + "]" * 4000 + "}")
    save("settings_file", "edge-many-filters", json.dumps(dict(base, filter_path=["/p%06d" % i for i in range(20000)])))


def deploy():
    save("deploy_settings", "fx-host-test", '{"client_id":"abc","lock_dir":7,"custom_int":42,"custom_text":"17",'
         '"shares":[{"name":"Data","path":"/srv/data/","recycle_bin":true},'
         '{"name":"","path":"/x"},{"path":"relative","name":"Bad"},5]}')
    for i, text in enumerate(["", "{", "[1,2]", "not json", '{"shares":"Home"}', "\xff\xfe{}",
                              '{"client_id":null,"shares":[null,{}]}']):
        save("deploy_settings", "fx-broken-%d" % i, text)
    save("deploy_settings", "fx-testcloud", json.dumps({
        "token_endpoint": "http://127.0.0.1:18090/oauth/token/", "auth_page": "http://127.0.0.1:18090/oauth/auth/",
        "account_api": "http://127.0.0.1:18090/1.0/account", "client_id": "c" * 42, "client_credential": "Y" * 144,
        "redirect_uri": "http://127.0.0.1:18090/relay/", "file_browser_link": "http://127.0.0.1:18090/files/",
        "ca_bundle": "", "login_log": "/tmp/x/login.log", "home_root": "/home", "volume_prefix": "/tmp/v",
        "shares": [{"name": "Home", "path": "/home", "recycle_bin": False}, {"name": "Root", "path": "///", "recycle_bin": 1}]},
        indent=2))
    save("deploy_settings", "edge-int-strings", json.dumps({"volume_prefix": "99999999999999999999", "x": "-12", "y": " 7", "lock_dir": 1.5}))
    save("deploy_settings", "edge-deep", '{"shares":' + "[" * 5000 + "]" * 5000 + "}")
    save("deploy_settings", "edge-share-name-nul", json.dumps({"shares": [{"name": "\u0000Home", "path": "/home"}]}))


def cgi():
    fixtures = ["a=1&b=2", "a=x+y%20z%2Fw", "a=%2", "a=%zz%4", "a=%00b&c=1", "%00=1&d=2", "=v&k", "&&a=1&",
                "a=1=2", "sid=abc&sid=def", ""]
    for i, q in enumerate(fixtures):
        save("cgi_request", "fx-query-%d" % i, q)
    form = "application/x-www-form-urlencoded"
    conf = 'conf=%7B%22local_root%22%3A%22%2FHome%2Fvapra%22%7D&act=set_conf&sid=0123456789abcdef'
    save("cgi_request", "fx-post", "sid=s1&act=set_conf\0POST\0%s\0%d\0%s" % (form, len(conf), conf))
    save("cgi_request", "edge-post-short", "\0POST\0%s\0100\0a=1" % form)
    save("cgi_request", "edge-post-over-cap", "\0POST\0%s\0%d\0a=1" % (form, 1024 * 1024 + 1))
    save("cgi_request", "edge-post-length-odd", "\0POST\0%s\0-1\0a=1" % form)
    save("cgi_request", "edge-post-length-huge", "\0POST\0%s\018446744073709551616\0a=1" % form)
    save("cgi_request", "edge-post-other-type", "\0POST\0multipart/form-data\03\0a=1")
    save("cgi_request", "edge-long-value", "v=" + "%41" * 100000)

    def enc(s):
        from urllib.parse import quote
        return quote(s, safe="")
    base = {"local_root": "/Home/vapra", "size_limit": 0, "upload_limit": 0, "download_limit": 0,
            "upload": True, "download": True, "delete_remote": False, "delete_local": False,
            "filter_extname": [], "filter_path": ["/a"]}
    actions = {
        "fx-set-conf": "act=set_conf&conf=" + enc(json.dumps(base)),
        "fx-set-conf-absolute": "act=set_conf&conf=" + enc(json.dumps(dict(base, local_root="/tmp/sync"))),
        "edge-set-conf-dotdot": "act=set_conf&conf=" + enc(json.dumps(dict(base, local_root="/Home/../../etc"))),
        "edge-set-conf-relative": "act=set_conf&conf=" + enc(json.dumps(dict(base, local_root="Home/x"))),
        "edge-set-conf-not-string": "act=set_conf&conf=" + enc(json.dumps(dict(base, local_root=5))),
        "edge-set-conf-array": "act=set_conf&conf=" + enc("[1]"),
        "edge-set-conf-deep": "act=set_conf&conf=" + enc('{"a":' * 3000 + "1" + "}" * 3000),
        "fx-list-dir": "act=list_dir&path=%2Fa%2Fb&id=x",
        "fx-list-dir-top": "act=list_dir&path=&id=x",
        "edge-list-dir-dotdot": "act=list_dir&path=%2Fa%2F..&id=x&path=..&path=%2F..%2Fb&path=%2F...&path=a",
        # the state the cgi_actions target keeps (twice: the second is no longer there)
        "fx-login": "act=login&code=abc&state=" + "5f2b9a0c1d3e4f5a6b7c8d9e0f1a2b3c" * 2 + "&state=" + "5f2b9a0c1d3e4f5a6b7c8d9e0f1a2b3c" * 2,
        "edge-login-no-match": "act=login&code=abc&state=" + "0" * 64 + "&state=&state=" + "f" * 5000 + "&state=5f2b",
    }
    for name, q in actions.items():
        save("cgi_actions", name, q)


def session_log():
    log = ("s1 root %s\ns2 root 10\ns3 vt_no_such_user_x %s\ns4 root soon\ns5 root\n%s root %s\n"
           "s6 root %s %s\ns7 root %s\ns8 root %s\ns8 root 10\ns9 root 10\ns9 root %s\n   \ns10 root %s"
           % (FUTURE, FUTURE, "a" * 64, FUTURE, FUTURE, "x" * 5000, FUTURE, FUTURE, FUTURE, FUTURE))
    save("session_log", "fx-log", "s1\0" + log)
    save("session_log", "fx-log-s8", "s8\0" + log)
    save("session_log", "edge-long-lines", "x\0" + ("y" * 10000 + "\n") * 3 + "x root %s\n" % FUTURE)
    save("session_log", "edge-no-newline-long", "z\0z root " + "9" * 8000)
    save("session_log", "edge-fields-long", "q\0q " + "u" * 300 + " " + FUTURE + "\nq root " + "1" * 40 + "\n")
    save("session_log", "edge-nul-in-line", "s\0s ro\0ot %s\ns root %s\n" % (FUTURE, FUTURE))


def status():
    table = ("<table class=\"status\"><tr><th>Action</th><th>File</th><th>Progress</th></tr>"
             "<tr><td>Uploading</td><td>/a &lt;b&gt;.txt</td><td>42%</td></tr></table>")
    save("status_reader", "fx-table", table)
    save("status_reader", "fx-idle", "<table class=\"status\"><tr><td>Idle</td></tr></table>")
    save("status_reader", "edge-over-cap", "<tr>" + "x" * (70 * 1024) + "</tr>")
    save("status_reader", "edge-nul", "abc\0def")


def summary():
    doc = {"state": "held", "files_in_sync": 1234, "pending_upload": 12, "pending_download": 3,
           "bytes_pending": 3400000, "last_in_sync": 1797504005,
           "progress": {"files_done": 40, "files_total": 120, "bytes_done": 1200000, "bytes_total": 9000000},
           "problems": [{"path": "/big.iso", "side": "nas", "kind": "too_large", "text": "6 GB", "since": 1797504005},
                        {"path": "/doc.txt", "side": "cloud", "kind": "conflict_copy", "text": "",
                         "since": None, "copy": "/doc (conflict).txt"},
                        {"path": "/l", "side": "nas", "kind": "link_skipped", "text": "a link"}],
           "problems_more": 7, "held_deletions": [{"side": "cloud", "count": 3}], "halt_reason": None,
           "updated": 1797504006}
    save("summary_reader", "fx-held", json.dumps(doc))
    save("summary_reader", "fx-in-sync", json.dumps({"state": "in_sync", "files_in_sync": 5, "last_in_sync": 1}))
    save("summary_reader", "fx-halted", json.dumps({"state": "halted", "halt_reason": "the marker is missing"}))
    save("summary_reader", "edge-mistyped", json.dumps({"state": "syncing", "problems": [
        5, {"path": 1}, {"path": "/a", "side": "both", "kind": "too_large"},
        {"path": "/b", "side": "nas", "kind": "nope"}, {"path": "/c", "side": "nas", "kind": "conflict_copy"}],
        "held_deletions": [{"side": "nas", "count": -1}, {"side": "nas", "count": 2}, {"side": "nas", "count": 3}]}))
    save("summary_reader", "edge-wrong-state", json.dumps({"state": "fine"}))
    save("summary_reader", "edge-big-count", '{"state":"in_sync","bytes_pending":9007199254740992}')
    save("summary_reader", "edge-huge-count", '{"state":"in_sync","bytes_pending":99999999999999999999999}')
    save("summary_reader", "edge-controls", '{"state":"in_sync","problems":[{"path":"/x\\u001b[2J\\u0085\\u202e\\u0000\\\\",'
         '"side":"nas","kind":"unreadable","text":"\\u2066t\\u0007"}],"halt_reason":"\\u001b]0;t\\u0007"}')
    save("summary_reader", "edge-bad-utf8", b'{"state":"in_sync","problems":[{"path":"/a\xff\xc0\xaf\xed\xa0\x80\xe2\x82",'
         b'"side":"cloud","kind":"no_space"}]}')
    save("summary_reader", "edge-long-path", json.dumps({"state": "syncing", "problems": [
        {"path": "/" + "p" * 5000, "side": "nas", "kind": "unreadable"}], "halt_reason": "r" * 3000}))
    save("summary_reader", "edge-many", json.dumps({"state": "syncing", "problems": [
        {"path": "/f%d" % i, "side": "nas", "kind": "link_skipped"} for i in range(1100)]}))
    save("summary_reader", "edge-over-cap", json.dumps({"state": "in_sync", "halt_reason": "x" * (260 * 1024)}))
    save("summary_reader", "edge-deep", '{"state":"in_sync","x":' + "[" * 40 + "]" * 40 + "}")
    save("summary_reader", "edge-nul-after", json.dumps({"state": "in_sync"}) + "\0x")


def time_map():
    save("time_map", "fx-entry", "/a.txt\0ABCDEF0123456789ABCDEF0123456789\0ABCDEF0123456789ABCDEF0123456789 1797504005")
    save("time_map", "fx-entry-nested", "/x/y/z.bin\0D41D8CD98F00B204E9800998ECF8427E\0D41D8CD98F00B204E9800998ECF8427E 5")
    save("time_map", "fx-stale", "/b\0NEW\0OLD 12")
    save("time_map", "fx-digest-only", "/c\0H\0H")
    save("time_map", "edge-escape", "/../../etc/x\0H\0H 1")
    save("time_map", "edge-dots", "/a/./b\0H\0H 1")
    save("time_map", "edge-long-digest", "/d\0" + "H" * 200 + "\0" + "H" * 200 + " 1")
    save("time_map", "edge-long-name", "/" + "n" * 300 + "\0H\0H 1")
    save("time_map", "edge-huge-time", "/e\0H\0H 99999999999999999999999")
    save("time_map", "edge-spaces", "/f g/h\0H I\0H I 1")
    digest = "D41D8CD98F00B204E9800998ECF8427E"
    save("time_map", "edge-name-too-long-for-entry", "/leak/" + "n" * 250 + "\0" + digest + "\0" + digest + " 1")
    save("time_map", "edge-empty-components", "/x/o////y//z\0H\0H 1")
    save("time_map", "edge-folder-name-too-long", "/a/b/" + "L" * 300 + "/c\0H\0H 1")


def requests():
    save("request_file", "fx-deletions", json.dumps({"deletions": {"do": "carry", "time": 1797504005}}) + "\n")
    save("request_file", "fx-both", json.dumps({"deletions": {"do": "restore", "time": 1797504005},
                                                "adopt_root": {"time": 1797504006}}) + "\n")
    save("request_file", "edge-odd", json.dumps({"deletions": {"do": "carry", "time": "1"},
                                                 "adopt_root": {"time": -9223372036854775808}, "x": [1]}))
    save("request_file", "edge-deep", '{"adopt_root":' * 40 + '{"time":1}' + "}" * 40)


def login_states():
    state = "5f2b9a0c1d3e4f5a6b7c8d9e0f1a2b3c" * 2
    store = {"states": [{"state": state, "sid": "s1", "user": "root", "expiry": int(FUTURE)},
                        {"state": "a" * 64, "sid": "s2", "user": "admin", "expiry": 10}]}
    save("login_state", "fx-store", state + "\0" + json.dumps(store))
    save("login_state", "fx-expired", "a" * 64 + "\0" + json.dumps(store))
    save("login_state", "edge-mistyped", state + "\0" + json.dumps({"states": [
        {"state": state, "sid": 5, "user": None, "expiry": "4102444800"}, 7, [], {"state": state}]}))
    save("login_state", "edge-twice", state + "\0" + json.dumps({"states": [
        {"state": state, "sid": "s1", "user": "root", "expiry": int(FUTURE)},
        {"state": state, "sid": "s9", "user": "other", "expiry": int(FUTURE)}]}))
    save("login_state", "edge-reused-odd", json.dumps({"states": [
        {"state": "short", "sid": "fuzz-session-4f1c", "user": "fuzz-user-9b2e", "expiry": int(FUTURE)}]}))
    save("login_state", "edge-many", json.dumps({"states": [
        {"state": "%064x" % i, "sid": "s%d" % i, "user": "u", "expiry": int(FUTURE)} for i in range(1500)]}))
    save("login_state", "edge-deep", '{"states":' + "[" * 3000 + "]" * 3000 + "}")
    save("login_state", "edge-not-object", state + "\0[1,2]")


def root_marker():
    rid = "0123456789abcdef0123456789abcdef"
    save("root_marker", "fx-marker", json.dumps({"root_id": rid}) + "\n")
    for name, doc in {"edge-upper": {"root_id": rid.upper()}, "edge-short": {"root_id": rid[:31]},
                      "edge-not-string": {"root_id": 5}, "edge-escaped": '{"root_id":"\\u0030' + rid[1:] + '"}',
                      "edge-nul-inside": '{"root_id":"' + rid[:5] + '\\u0000' + rid[6:] + '"}',
                      "edge-twice": '{"root_id":"' + "f" * 32 + '","root_id":"' + rid + '"}'}.items():
        save("root_marker", name, doc if isinstance(doc, str) else json.dumps(doc))
    save("root_marker", "edge-over-cap", json.dumps({"root_id": rid, "pad": "p" * 5000}))
    save("root_marker", "edge-deep", '{"root_id":' * 100 + '"' + rid + '"' + "}" * 100)
    save("root_marker", "edge-nul-after", json.dumps({"root_id": rid}) + "\0x")


def store_info():
    info = {"swift": {"max_file_size": 5368709122, "version": "2.30.1", "policies": [{"name": "gold", "default": True}]},
            "slo": {"max_manifest_segments": 1000, "max_manifest_size": 8388608, "min_segment_size": 1},
            "tempurl": {"methods": ["GET", "HEAD", "PUT"]}, "bulk_delete": {"max_deletes_per_request": 10000}}
    save("store_info", "fx-info", json.dumps(info))
    save("store_info", "fx-no-slo", json.dumps({"swift": {"max_file_size": 1048576}}))
    save("store_info", "edge-odd-limits", json.dumps({"swift": {"max_file_size": -5},
                                                      "slo": {"max_manifest_segments": 9223372036854775807}}))
    save("store_info", "edge-mistyped", json.dumps({"swift": [1], "slo": 5}))
    save("store_info", "edge-deep", '{"swift":' * 40 + "1" + "}" * 40)


def segment_answers():
    group = "0123456789abcdef0123456789abcdef/1048576-1765968005-262144"
    page = [element(group + "/%08d" % i, 262144, "application/octet-stream") for i in range(3)]
    save("segment_answers", "fx-segment-page", json.dumps(page))
    save("segment_answers", "fx-segment-page-after", group + "/00000000\0" + json.dumps(page[1:]))
    save("segment_answers", "fx-segment-page-end", "[]")
    manifest = [{"path": "/default_segments/" + group + "/%08d" % i, "etag": "8a8933dab8deebe52e30886da1ef6ee2",
                 "size_bytes": 262144} for i in range(3)]
    save("segment_answers", "fx-manifest", json.dumps(manifest))
    save("segment_answers", "fx-manifest-foreign",
         json.dumps(manifest[:1] + [{"name": "/other/x/1", "hash": "00", "bytes": 1}]))
    save("segment_answers", "fx-delete-report", json.dumps(
        {"Number Deleted": 4, "Number Not Found": 0, "Response Body": "", "Response Status": "200 OK", "Errors": []}))
    save("segment_answers", "fx-delete-report-failed", json.dumps(
        {"Number Deleted": 0, "Response Status": "400 Bad Request", "Errors": [["/default/x", "409 Conflict"]]}))
    edges = {
        "null-members": [{"name": None, "hash": None, "bytes": None, "last_modified": None}],
        "manifest-null-path": [{"path": None}],
        "report-null-status": {"Response Status": None},
        "mistyped": [{"name": 5, "hash": [], "bytes": "12", "last_modified": {}, "path": 7}],
        "name-at-marker": [element("b"), element("a")],
        "name-empty": [element("")],
        "name-nul": [element("a\u0000b")],
        "manifest-empty-group": [{"path": "/default_segments/x"}, {"path": "/default_segments//1"}],
        "not-array": {"name": "a"},
        "deep": nested(40),
    }
    for name, doc in edges.items():
        save("segment_answers", "edge-" + name, doc if isinstance(doc, str) else json.dumps(doc))
    save("segment_answers", "edge-marker-past-page", "zzz\0" + json.dumps(page))
    save("segment_answers", "fx-head-manifest",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nEtag: \"d41d8cd98f00b204e9800998ecf8427e\"\r\n"
         "X-Static-Large-Object: True\r\nX-Object-Meta-Content-Md5: 8a8933dab8deebe52e30886da1ef6ee2\r\n"
         "X-Object-Meta-Segments: " + group + "\r\n\r\n")
    save("segment_answers", "fx-head-plain", "HTTP/1.1 200 OK\r\nEtag: 8a8933dab8deebe52e30886da1ef6ee2\r\n\r\n")


def headers():
    save("object_headers", "fx-redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")
    save("object_headers", "edge-bare-status", "HTTP/1.1 206")
    save("object_headers", "edge-no-space", "HTTP/2\n")
    save("object_headers", "edge-digits", "HTTP/1.1 " + "9" * 40)
    save("object_headers", "edge-long-line", "X-Long: " + "v" * 100000 + "\r\n")


if __name__ == "__main__":
    listing()
    answers()
    settings()
    deploy()
    cgi()
    session_log()
    status()
    summary()
    time_map()
    requests()
    login_states()
    root_marker()
    store_info()
    segment_answers()
    headers()
