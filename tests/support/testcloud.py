"""Test-side client of the local test cloud for pytest (stdlib only; run with /usr/bin/python3).

Reads $VAPRA_TESTCLOUD_DIR/cloud.json (default /tmp/vapra-testcloud), drives the emulator's
/_test/ control API and talks to Swift directly with a user's token. Mirrors
tests/support/testcloud.h. It never starts the cloud (CTest's fixture or testcloud.sh does).

    import testcloud
    cloud = testcloud.config()
    u = testcloud.new_user()
    home = testcloud.make_home(u, tmp_path)        # <tmp_path>/home/.vapra/auth.json
    env = testcloud.env(home)                      # HOME and VAPRA_DEPLOY_CONF set
    testcloud.swift_put(u, "a b.txt", b"hello")

A pytest fixture `testcloud_user` is offered when this module is imported by a conftest.py
(`from testcloud import testcloud_user`).
"""

from http import client as http_client
import json
import os
import ssl
import urllib.error
import urllib.parse
import urllib.request

_cloud = None


def cloud_dir():
    return os.environ.get("VAPRA_TESTCLOUD_DIR") or "/tmp/vapra-testcloud"


def config():
    """cloud.json as a dict (cached); {} when the cloud was never started."""
    global _cloud
    if _cloud is None:
        try:
            with open(os.path.join(cloud_dir(), "cloud.json")) as f:
                _cloud = json.load(f)
        except (OSError, ValueError):
            return {}
    return _cloud


class Result:
    def __init__(self, status, body, headers, error=None):
        self.status = status          # 0 when no answer arrived
        self.body = body              # bytes
        self.headers = headers        # lower-case names
        self.error = error            # the transport error, if any

    @property
    def ok(self):
        return self.error is None and 200 <= self.status < 300

    def json(self):
        return json.loads(self.body.decode() or "null")

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def __repr__(self):
        return "Result(%d, %r, error=%r)" % (self.status, self.body[:200], self.error)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


def http(method, url, headers=None, body=None, timeout=120, use_test_ca=True):
    """One request; redirects are not followed; HTTP errors come back as results."""
    if isinstance(body, str):
        body = body.encode()
    req = urllib.request.Request(url, data=body, method=method, headers=dict(headers or {}))
    handlers = [_NoRedirect()]
    if url.startswith("https:"):
        ctx = ssl.create_default_context(cafile=config().get("ca_file") if use_test_ca else None)
        handlers.append(urllib.request.HTTPSHandler(context=ctx))
    opener = urllib.request.build_opener(*handlers)
    status, headers = 0, {}
    try:
        with opener.open(req, timeout=timeout) as r:
            status, headers = r.status, {k.lower(): v for k, v in r.getheaders()}
            return Result(status, r.read(), headers)
    except urllib.error.HTTPError as e:
        try:
            return Result(e.code, e.read(), {k.lower(): v for k, v in e.headers.items()})
        except (http_client.HTTPException, OSError) as e2:
            return Result(e.code, b"", {}, e2)
    except http_client.IncompleteRead as e:
        # A body cut short: the status and the bytes that came, with the error.
        return Result(status, e.partial, headers, e)
    except (urllib.error.URLError, http_client.HTTPException, OSError, ValueError) as e:
        return Result(status, b"", headers, e)


def available():
    url = config().get("emulator_url")
    return bool(url) and http("GET", url + "/_test/health", timeout=10).ok


def control(path, data=None, method="POST"):
    """POST /_test/<path> with a JSON body (or GET with query when method is GET)."""
    url = config()["emulator_url"] + "/_test/" + path
    if method == "GET":
        if data:
            url += "?" + urllib.parse.urlencode(data)
        return http("GET", url)
    return http("POST", url, {"Content-Type": "application/json"}, json.dumps(data or {}))


def _ok(r, what):
    if not r.ok:
        raise RuntimeError("test cloud %s failed: %r" % (what, r))
    return r


class User(dict):
    """The /_test/user answer; keys also as attributes (user, email, code, refresh_token,
    auth_json, storage_url, proxy_storage_url, swift_token, account)."""
    __getattr__ = dict.__getitem__


def new_user(via_proxy=False):
    return User(_ok(control("user", {"via_proxy": via_proxy}), "new user").json())


def add_fault(u, path, count=1, status=0, body=None, method="", delay=0, cut_after=-1,
              content_type="", global_=False, skip=0):
    """Emulator fault for the next `count` requests of this user to `path` (after `skip`)."""
    d = {"user": u.user, "path": path, "count": count, "status": status, "method": method,
         "skip": skip,
         "delay": delay, "cut_after": cut_after, "content_type": content_type, "global": global_}
    if body is not None:
        d["body"] = body if isinstance(body, str) else json.dumps(body)
    _ok(control("fault", d), "fault")


def add_proxy_fault(u, obj, method="GET", count=1, status=0, body="", cut_after=-1,
                    stall_after=-1, stall_seconds=0, direction="response", prefix=False,
                    container=False, skip=0, content_type="", hold="", hold_after=-1,
                    query=None):
    """Fault-proxy fault for requests to object `obj` of container `default` (container=True:
    requests to the container itself, such as listing pages), after `skip` matching ones.
    hold: a gate name; the transfer waits after `hold_after` body bytes in `direction` (-1:
    before the request reaches Swift, or before the answer reaches the client) until
    release_proxy_gate. query: only requests whose decoded query contains this text."""
    d = {"user": u.user, "object": obj, "method": method, "count": count, "status": status,
         "container": container, "skip": skip, "content_type": content_type,
         "body": body, "cut_after": cut_after, "stall_after": stall_after,
         "stall_seconds": stall_seconds, "direction": direction, "prefix": prefix,
         "hold": hold, "hold_after": hold_after}
    if query is not None:
        d["query"] = query
    _ok(control("proxy_fault", d), "proxy fault")


def release_proxy_gate(u, gate):
    """Lets the transfers held at `gate` go on; later ones pass it at once."""
    _ok(control("proxy_release", {"user": u.user, "gate": gate}), "proxy release")


def held(u, gate):
    """How many transfers have reached the gate (counter "hold:<gate>")."""
    return counters(u).get("hold:" + gate, 0)


def revoke(u, refresh_token=""):
    _ok(control("revoke", {"user": u.user, "refresh_token": refresh_token}), "revoke")


def expire_access_tokens(u):
    _ok(control("expire", {"user": u.user, "what": "access"}), "expire")


def expire_swift_token(u):
    _ok(control("expire", {"user": u.user, "what": "swift"}), "expire")


def set_credentials_expires(u, text):
    """`expires` text of the credentials answer; None or "" = the real expiry."""
    _ok(control("credentials", {"user": u.user, "expires": text or None}), "credentials")


def set_via_proxy(u, via_proxy=True):
    _ok(control("credentials", {"user": u.user, "via_proxy": via_proxy}), "credentials")


def set_quota(u, nbytes):
    """Account quota (usage answer and Swift's 413); negative or None removes it."""
    _ok(control("quota", {"user": u.user, "bytes": -1 if nbytes is None else nbytes}), "quota")


def set_container_quota(u, nbytes):
    """Quota of container `default`: Swift answers 413 above it; usage does not show it."""
    _ok(control("quota", {"user": u.user,
                          "container_bytes": -1 if nbytes is None else nbytes}), "quota")


def counters(u):
    return _ok(control("counters", {"user": u.user}, method="GET"), "counters").json()


def reset_counters(u):
    _ok(control("counters", {"user": u.user}), "counters reset")


def reset_faults(u):
    _ok(control("reset", {"user": u.user}), "reset")


# -- direct Swift ----------------------------------------------------------------------------

def escape_path(name):
    return urllib.parse.quote(name, safe="/-._~")


def _object_url(u, obj):
    if obj.startswith("/"):
        obj = obj[1:]
    return u.storage_url + "/default/" + escape_path(obj)


def swift_put(u, obj, data, content_type=None):
    h = {"X-Auth-Token": u.swift_token}
    if content_type:
        h["Content-Type"] = content_type
    return http("PUT", _object_url(u, obj), h, data if data is not None else b"", timeout=3600)


def swift_mkdir(u, obj):
    return swift_put(u, obj, b"", "application/directory")


def swift_get(u, obj):
    return http("GET", _object_url(u, obj), {"X-Auth-Token": u.swift_token}, timeout=3600)


def swift_head(u, obj):
    return http("HEAD", _object_url(u, obj), {"X-Auth-Token": u.swift_token})


def swift_delete(u, obj):
    return http("DELETE", _object_url(u, obj), {"X-Auth-Token": u.swift_token})


def swift_list_json(u, prefix=""):
    """Every listing element of `default` (all pages of 10000)."""
    out, marker = [], ""
    if prefix.startswith("/"):
        prefix = prefix[1:]
    for _ in range(100000):
        q = {"format": "json", "limit": "10000"}
        if prefix:
            q["prefix"] = prefix
        if marker:
            q["marker"] = marker
        r = _ok(http("GET", u.storage_url + "/default?" + urllib.parse.urlencode(q),
                     {"X-Auth-Token": u.swift_token}), "listing")
        page = r.json()
        if not page:
            return out
        out.extend(page)
        marker = page[-1]["name"]
    raise RuntimeError("listing did not end")


def swift_list(u, prefix=""):
    return [e["name"] for e in swift_list_json(u, prefix)]


# -- HOME and deployment settings ------------------------------------------------------------

def write_auth_json(home, u, uid=-1, gid=-1):
    """<home>/.vapra/auth.json exactly as a login writes it (0600 in a 0700 folder)."""
    d = os.path.join(home, ".vapra")
    os.makedirs(d, mode=0o700, exist_ok=True)
    path = os.path.join(d, "auth.json")
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(u.auth_json)
    os.rename(tmp, path)
    if uid >= 0 or gid >= 0:
        os.chown(d, uid, gid)
        os.chown(path, uid, gid)
    return path


def make_home(u, parent, name="home", uid=-1, gid=-1):
    """A HOME under `parent` (e.g. pytest's tmp_path) with auth.json for the user."""
    home = os.path.join(str(parent), name)
    os.makedirs(home, exist_ok=True)
    if uid >= 0 or gid >= 0:
        os.chown(home, uid, gid)
    if u is not None:
        write_auth_json(home, u, uid, gid)
    return home


def new_login(u):
    """The auth.json text of a fresh sign-in of the same user (a new code, exchanged at the
    token endpoint as the login does): a new refresh token for the same account."""
    cfg = config()
    code = _ok(control("code", {"user": u.user}), "code").json()["code"]
    with open(deploy_conf()) as f:
        redirect = json.load(f)["redirect_uri"]
    body = urllib.parse.urlencode({"code": code, "redirect_uri": redirect,
                                   "grant_type": "authorization_code"})
    r = _ok(http("POST", cfg["emulator_url"] + "/oauth/token/",
                 {"Authorization": "Basic " + cfg["client_credential"],
                  "Content-Type": "application/x-www-form-urlencoded"}, body), "code exchange")
    return r.body.decode()


def deploy_conf(https=False):
    return config()["deploy_https_conf" if https else "deploy_conf"]


def env(home=None, https=False, base=None):
    """A copy of the environment with VAPRA_DEPLOY_CONF (and HOME) set for a program run."""
    e = dict(os.environ if base is None else base)
    e["VAPRA_DEPLOY_CONF"] = deploy_conf(https)
    if home is not None:
        e["HOME"] = str(home)
    return e


try:
    import pytest

    @pytest.fixture
    def testcloud_user():
        if not available():
            pytest.fail("test cloud not running (testcloud/testcloud.sh start)")
        return new_user()
except ImportError:     # used outside pytest
    pass
