#!/usr/bin/python3
"""The quick start's side of the local test cloud: the demo's cloud account, an authorisation
code from the real authorisation page, and direct Swift access to put and look at objects.

    quickstart_cloud.py account STATE          reuse or make the cloud account; prints new|reused
    quickstart_cloud.py login STATE CGI_URL    signs the session of $VAPRA_SID in through the
                                               authorisation page and the CGI's login window
    quickstart_cloud.py put STATE NAME FILE    uploads FILE as object NAME of container default
    quickstart_cloud.py has STATE NAME...      exit 0 when every NAME is an object of default
    quickstart_cloud.py list STATE             prints the object names of default

STATE is a JSON file (mode 0600) holding the account's tokens; nothing here prints a token or
the session id. The cloud is the one of $VAPRA_TESTCLOUD_DIR.
"""

import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import testcloud  # noqa: E402


def load(state):
    try:
        with open(state) as f:
            return testcloud.User(json.load(f))
    except (OSError, ValueError):
        return None


def save(state, user):
    tmp = state + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(user, f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, state)


def account(state):
    user = load(state)
    # The emulator forgets its accounts when the cloud restarts; only a known one is reused.
    if user is not None and testcloud.control("user", {"user": user.user}, method="GET").ok:
        print("reused")
        return 0
    save(state, testcloud.new_user())
    print("new")
    return 0


def cgi(cgi_url, params, post=False):
    body = urllib.parse.urlencode(params)
    if post:
        return testcloud.http("POST", cgi_url, {"Content-Type": "application/x-www-form-urlencoded"},
                              body, timeout=60)
    return testcloud.http("GET", cgi_url + "?" + body, timeout=60)


def login(state, cgi_url, sid):
    """What the page and its login window do: "check_login" gives the authorisation address
    with the session's one-time state; the authorisation page answers with a redirect to the
    relay page carrying the code and the state; the relay page posts both to the login window
    (act=login, code, state, no sid), which stores the login."""
    user = load(state)
    r = cgi(cgi_url, {"sid": sid, "act": "check_login"})
    ans = r.json() if r.ok else {}
    if not ans.get("success"):
        print("check_login answered %d %s" % (r.status, ans.get("error_code", "")), file=sys.stderr)
        return 1
    if ans.get("login"):
        return 0
    url = ans["url"] + "&login_hint=" + urllib.parse.quote(user.user, safe="")
    r = testcloud.http("GET", url, timeout=30)
    got = urllib.parse.parse_qs(urllib.parse.urlsplit(r.header("location")).query)
    if r.status != 302 or not got.get("code") or not got.get("state"):
        print("authorisation page answered %d without a code" % r.status, file=sys.stderr)
        return 1
    r = cgi(cgi_url, {"act": "login", "code": got["code"][0], "state": got["state"][0]}, post=True)
    if not r.ok or b"alert(" in r.body or b"window.close" not in r.body:
        print("login window: %s" % r.body.decode(errors="replace").strip(), file=sys.stderr)
        return 1
    r = cgi(cgi_url, {"sid": sid, "act": "check_login"})
    if not (r.ok and r.json().get("login")):
        print("still not logged in after the login window", file=sys.stderr)
        return 1
    return 0


def put(state, name, path):
    with open(path, "rb") as f:
        data = f.read()
    r = testcloud.swift_put(load(state), name, data)
    if not r.ok:
        print("Swift PUT %s answered %d" % (name, r.status), file=sys.stderr)
        return 1
    return 0


def names(state):
    return [e["name"] for e in testcloud.swift_list_json(load(state))]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, state = argv[1], argv[2]
    if cmd == "account" and len(argv) == 3:
        return account(state)
    if cmd == "login" and len(argv) == 4 and os.environ.get("VAPRA_SID"):
        return login(state, argv[3], os.environ["VAPRA_SID"])
    if cmd == "put" and len(argv) == 5:
        return put(state, argv[3], argv[4])
    if cmd == "has" and len(argv) >= 4:
        have = set(names(state))
        return 0 if all(n in have for n in argv[3:]) else 1
    if cmd == "list" and len(argv) == 3:
        for n in names(state):
            print(n)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
