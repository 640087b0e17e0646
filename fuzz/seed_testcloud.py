#!/usr/bin/python3
"""Records real answers of the local test cloud as seed inputs of the fuzz targets.

Run with a started test cloud (testcloud/testcloud.sh start; VAPRA_TESTCLOUD_DIR as for
the tests). Writes fuzz/corpus/<target>/tc-<what> files: listing pages (plain and
delimited) and lookups of a container with folders, odd names and a deep tree; the token
endpoint's, account API's and credentials' answers (good and failing); the header block of
object answers (whole, partial, missing). Secrets in the answers are replaced by dummies of
the same shape. Run it again when a request or answer changes form.
"""

import json
import os
import re
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import testcloud  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def save(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "tc-" + name), "wb") as f:
        f.write(data)


def scrub(text, u):
    """The answer with the user's secrets (tokens, code, storage URL's account) replaced."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    for key in ("swift_token", "refresh_token", "code"):
        if u.get(key):
            text = text.replace(u[key], "x" * len(u[key]))
    text = re.sub(r'"access_token": ?"[^"]*"', '"access_token": "at-0123456789abcdef0123456789abcdef"', text)
    text = re.sub(r'"refresh_token": ?"[^"]*"', '"refresh_token": "rt-0123456789abcdef0123456789abcdef"', text)
    text = re.sub(r'"token": ?"[^"]*"', '"token": "AUTH_tk0123456789abcdef0123456789abcdef"', text)
    text = re.sub(r"AUTH_vt[0-9a-f]+", "AUTH_vt0123456789", text)
    return text.encode("utf-8", "surrogateescape")


def storage_get(u, query):
    return testcloud.http("GET", u.storage_url + "/default?" + query, {"X-Auth-Token": u.swift_token})


def raw_headers(u, obj, extra=None):
    """The status line and header lines of a GET, as the HTTP library hands them over."""
    r = testcloud.http("GET", testcloud._object_url(u, obj),
                       dict({"X-Auth-Token": u.swift_token}, **(extra or {})))
    reason = {200: "OK", 206: "Partial Content", 404: "Not Found", 416: "Requested Range Not Satisfiable"}
    lines = ["HTTP/1.1 %d %s\r\n" % (r.status, reason.get(r.status, "Status"))]
    lines += ["%s: %s\r\n" % (k.title(), v) for k, v in sorted(r.headers.items())]
    return "".join(lines) + "\r\n"


def main():
    if not testcloud.available():
        sys.exit("the test cloud is not running (testcloud/testcloud.sh start)")
    cloud = testcloud.config()
    u = testcloud.new_user()

    names = ["a.txt", "b b.txt", "d1/", "d1/sub/x.bin", "d1/sub/y z.txt", "caf\u00e9/\u00fcber.txt",
             "#Recycle/old.txt", "dir2/.cache/c", "q?x:y|z.txt", "deep/" + "/".join("l%d" % i for i in range(30)) + "/f"]
    for n in names:
        if n.endswith("/"):
            testcloud.swift_put(u, n, b"")
        else:
            testcloud.swift_put(u, n, n.encode() * 3, "text/plain")
    for n in ["d1", "d1/sub", "empty dir"]:
        testcloud.swift_mkdir(u, n)

    # Listing pages as the daemon asks for them, and lookups of one entry.
    save("listing_page", "first-page", storage_get(u, "format=json&limit=50&marker=%20").body)
    save("listing_page", "small-page", storage_get(u, "format=json&limit=3&marker=a.txt").body)
    save("listing_page", "empty-page", storage_get(u, "format=json&limit=50&marker=zzzz").body)
    save("listing_page", "delimited-top", storage_get(u, "format=json&limit=50&marker=%20&prefix=&delimiter=/").body)
    save("listing_page", "delimited-d1", storage_get(u, "format=json&limit=50&marker=%20&prefix=d1/&delimiter=/").body)
    for what, prefix in [("file", "a.txt"), ("folder", "d1"), ("prefix-only", "deep/l0"), ("unicode", "caf\u00e9/\u00fcber.txt")]:
        body = storage_get(u, "format=json&prefix=%s&delimiter=/" % urllib.parse.quote(prefix, safe="/")).body
        save("listing_entry", "lookup-" + what, body)
        page = json.loads(body.decode())
        if page:
            save("listing_entry", "element-" + what, json.dumps(page[0]))

    # The token endpoint: code exchange, refresh, and the errors it answers with.
    token_url = cloud["emulator_url"] + "/oauth/token/"
    basic = {"Authorization": "Basic " + cloud["client_credential"],
             "Content-Type": "application/x-www-form-urlencoded"}
    code = testcloud.control("code", {"user": u.user}).json()["code"]
    r = testcloud.http("POST", token_url, basic, "code=%s&redirect_uri=%s&grant_type=authorization_code"
                       % (code, urllib.parse.quote(cloud["redirect_uri"], safe="")))
    save("account_answers", "code-exchange", scrub(r.body, u))
    exchanged = r.json()
    r = testcloud.http("POST", token_url, basic, "code=%s&redirect_uri=x&grant_type=authorization_code" % code)
    save("account_answers", "code-reused", scrub(r.body, u))
    r = testcloud.http("POST", token_url, basic, "refresh_token=%s&grant_type=refresh_token" % u.refresh_token)
    save("account_answers", "refresh", scrub(r.body, u))
    access = r.json()["access_token"]
    r = testcloud.http("POST", token_url, basic, "refresh_token=nope&grant_type=refresh_token")
    save("account_answers", "refresh-invalid-grant", scrub(r.body, u))
    r = testcloud.http("POST", token_url, {}, "refresh_token=nope&grant_type=refresh_token")
    save("account_answers", "no-client", scrub(r.body, u))
    save("account_answers", "auth-json", scrub(u.auth_json, u))
    save("account_answers", "token-cache", scrub(json.dumps({"access_token": access, "time": 1799999990}, indent=2), u))
    del exchanged

    # The account API.
    bearer = {"Authorization": "Bearer " + access}
    base = cloud["emulator_url"] + "/1.0/account"
    for what, path in [("account", ""), ("usage", "/usage"), ("credentials", "/credentials")]:
        save("account_answers", what, scrub(testcloud.http("GET", base + path, bearer).body, u))
    testcloud.set_credentials_expires(u, "2031-05-06T07:08:09.123-0500")
    save("account_answers", "credentials-zone", scrub(testcloud.http("GET", base + "/credentials", bearer).body, u))
    save("account_answers", "unknown-token", scrub(testcloud.http("GET", base, {"Authorization": "Bearer x"}).body, u))
    testcloud.expire_access_tokens(u)
    save("account_answers", "expired-token", scrub(testcloud.http("GET", base, bearer).body, u))

    # Object answers' header blocks.
    save("object_headers", "whole", raw_headers(u, "a.txt"))
    save("object_headers", "partial", raw_headers(u, "a.txt", {"Range": "bytes=3-"}))
    save("object_headers", "range-beyond", raw_headers(u, "a.txt", {"Range": "bytes=999-"}))
    save("object_headers", "missing", raw_headers(u, "no such object"))


if __name__ == "__main__":
    main()
