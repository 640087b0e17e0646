#!/usr/bin/python3
"""Emulator of the cloud service's OAuth 2.0 server and account API for tests (stdlib only).

Serves on 127.0.0.1 (HTTP, and HTTPS with the test CA's certificate):
  /oauth/auth/   authorisation page: approves at once, redirects to redirect_uri with code+state
  /oauth/token/  token endpoint: HTTP Basic client authentication, authorization_code and
                 refresh_token grants
  /1.0/account, /1.0/account/usage, /1.0/account/credentials   account API (Bearer tokens)
  /_test/...     control API for tests (see README.md)
Each emulated user owns a fresh Swift account: the emulator writes the account's token into
tempauth's memcache entry itself, exactly as tempauth would after a login, so Swift accepts it
as the account owner's token. It also runs the fault proxy (fault_proxy.py) in this process.
Error answers of the grants come with status 200 and an `error` member, as the client expects
of this service; tests that need another status use a fault. Nothing here logs a token.
"""

import argparse
import base64
import hashlib
import http.client
import http.server
import json
import os
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_proxy  # noqa: E402

ACCESS_TOKEN_LIFE = 3600
SWIFT_TOKEN_LIFE = 86400
DEFAULT_QUOTA = 10 * 1024 ** 3
MAX_DELAY = 600.0
MAX_BODY = 1024 * 1024


def iso_utc(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))


class Memcache:
    """Just enough of memcached's text protocol for tempauth's token entries."""

    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.addr = (host, int(port))

    def _call(self, data):
        with socket.create_connection(self.addr, timeout=5) as s:
            s.sendall(data)
            buf = b""
            while not (buf.endswith(b"END\r\n") or buf.endswith(b"STORED\r\n")
                       or buf.endswith(b"ERROR\r\n") or buf.endswith(b"DELETED\r\n")
                       or buf.endswith(b"NOT_FOUND\r\n")):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            return buf

    @staticmethod
    def _key(key):
        # Swift's memcache client stores md5(key) as hex.
        return hashlib.md5(key.encode()).hexdigest().encode()

    def set_json(self, key, value, ttl):
        data = json.dumps(value).encode()
        r = self._call(b"set %s 2 %d %d\r\n%s\r\n" % (self._key(key), int(ttl), len(data), data))
        if not r.startswith(b"STORED"):
            raise OSError("memcache set failed: %r" % r[:80])

    def get_json(self, key):
        r = self._call(b"get %s\r\n" % self._key(key))
        if not r.startswith(b"VALUE"):
            return None
        body = r.split(b"\r\n", 2)[1]
        return json.loads(body)


class Swift:
    """Requests to the Swift proxy: as the reseller admin (quotas) or with a given token."""

    def __init__(self, cloud):
        u = urllib.parse.urlsplit(cloud["swift_url"])
        self.host, self.port = u.hostname, u.port
        self.admin_user = cloud["swift_admin_user"]
        self.admin_key = cloud["swift_admin_key"]
        self.lock = threading.Lock()
        self.admin_token = None

    def request(self, method, path, token=None, headers=None, body=None):
        h = dict(headers or {})
        if token:
            h["X-Auth-Token"] = token
        c = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def admin(self, method, path, headers=None, body=None):
        for _ in range(2):
            with self.lock:
                if self.admin_token is None:
                    st, hd, _b = self.request("GET", "/auth/v1.0", headers={
                        "X-Auth-User": self.admin_user, "X-Auth-Key": self.admin_key})
                    if st // 100 != 2:
                        raise OSError("swift admin login failed: %d" % st)
                    self.admin_token = hd.get("x-auth-token")
                token = self.admin_token
            st, hd, data = self.request(method, path, token, headers, body)
            if st != 401:
                return st, hd, data
            with self.lock:
                self.admin_token = None
        return st, hd, data

    def healthy(self):
        try:
            st, _h, _b = self.request("GET", "/healthcheck")
            if st != 200:
                return False
            st, _h, _b = self.admin("HEAD", "/v1/AUTH_admin")
            return st // 100 == 2
        except OSError:
            return False


class User:
    def __init__(self, uid, account):
        self.id = uid
        self.account = account            # AUTH_vt…
        self.email = "%s@users.vapra.test" % uid
        self.firstname = "Test"
        self.lastname = "User " + uid
        self.swift_token = None
        self.swift_expires = 0.0
        self.expires_text = None           # override of `expires` in the credentials answer
        self.via_proxy = False


class State:
    """Everything the emulator knows; one lock guards all of it (never held during I/O)."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.lock = threading.Lock()
        self.users = {}          # id -> User
        self.codes = {}          # code -> {"user", "redirect_uri"}
        self.refresh = {}        # refresh token -> {"user", "revoked"}
        self.access = {}         # access token -> {"user", "expires"}
        self.faults = []         # dicts, see add_fault
        self.counters = {}       # user id ("" for none) -> {key: n}
        self.mc = Memcache(cloud["memcached"])
        self.swift = Swift(cloud)
        self.rules = fault_proxy.Rules()
        self.expected_credential = cloud["client_credential"]

    # -- tokens -------------------------------------------------------------------------
    def mint_swift_token(self, user):
        """Writes a tempauth token entry for the user's account; -> (token, expires)."""
        token = "AUTH_tk" + secrets.token_hex(16)
        expires = time.time() + SWIFT_TOKEN_LIFE
        short = user.account[len("AUTH_"):]
        groups = "%s,%s:%s,%s" % (short, short, user.id, user.account)
        self.mc.set_json("AUTH_/token/" + token, [expires, groups], SWIFT_TOKEN_LIFE)
        return token, expires

    def swift_token_for(self, user):
        with self.lock:
            token, expires = user.swift_token, user.swift_expires
        if token and expires > time.time() + 60:
            cached = self.mc.get_json("AUTH_/token/" + token)
            if cached and cached[0] > time.time():
                return token, expires
        token, expires = self.mint_swift_token(user)
        with self.lock:
            user.swift_token, user.swift_expires = token, expires
        return token, expires

    def expire_swift_token(self, user):
        with self.lock:
            token = user.swift_token
            user.swift_token, user.swift_expires = None, 0.0
        if token:
            short = user.account[len("AUTH_"):]
            groups = "%s,%s:%s,%s" % (short, short, user.id, user.account)
            self.mc.set_json("AUTH_/token/" + token, [time.time() - 1, groups], 60)

    def new_access_token(self, uid):
        tok = secrets.token_urlsafe(32)
        with self.lock:
            self.access[tok] = {"user": uid, "expires": time.time() + ACCESS_TOKEN_LIFE}
        return tok

    def new_refresh_token(self, uid):
        tok = secrets.token_urlsafe(48)
        with self.lock:
            self.refresh[tok] = {"user": uid, "revoked": False}
        return tok

    def new_code(self, uid, redirect_uri):
        code = secrets.token_urlsafe(24)
        with self.lock:
            self.codes[code] = {"user": uid, "redirect_uri": redirect_uri}
        return code

    def code_answer(self, uid):
        """The token endpoint's answer to a successful code exchange (auth.json content)."""
        return {"access_token": self.new_access_token(uid), "token_type": "Bearer",
                "expires_in": ACCESS_TOKEN_LIFE, "refresh_token": self.new_refresh_token(uid),
                "scope": "account storage"}

    # -- users --------------------------------------------------------------------------
    def create_user(self, via_proxy=False):
        uid = "u" + secrets.token_hex(6)
        user = User(uid, "AUTH_vt" + secrets.token_hex(8))
        user.via_proxy = bool(via_proxy)
        token, expires = self.mint_swift_token(user)
        user.swift_token, user.swift_expires = token, expires
        # A new account is created on its first request; under a burst of new users the
        # storage servers can answer 503 for a moment, so a few bounded retries.
        for attempt in range(20):
            st, _h, body = self.swift.request("PUT", "/v1/%s/default" % user.account, token,
                                              {"Content-Length": "0"}, b"")
            if st < 500:
                break
            time.sleep(0.25)
        if st not in (201, 202):
            raise OSError("container PUT for a new user gave %d: %r" % (st, body[:200]))
        with self.lock:
            self.users[uid] = user
        return user

    def storage_url(self, user, via_proxy=None):
        vp = user.via_proxy if via_proxy is None else via_proxy
        base = self.cloud["fault_proxy_url"] if vp else self.cloud["swift_url"]
        return "%s/v1/%s" % (base, user.account)

    def user(self, uid):
        with self.lock:
            return self.users.get(uid)

    # -- faults and counters ------------------------------------------------------------
    def count(self, uid, key):
        with self.lock:
            c = self.counters.setdefault(uid or "", {})
            c[key] = c.get(key, 0) + 1

    def take_fault(self, uid, method, path):
        with self.lock:
            for f in self.faults:
                if f["count"] <= 0 or f["path"] != path:
                    continue
                if f["method"] and f["method"] != method:
                    continue
                if not f["global"] and f["user"] != uid:
                    continue
                if f["skip"] > 0:
                    f["skip"] -= 1
                    return None
                f["count"] -= 1
                self.faults = [x for x in self.faults if x["count"] > 0]
                return dict(f)
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VapraTestCloud/1"
    timeout = 120

    def log_message(self, fmt, *args):
        pass    # the default line carries the query string (codes); see log_request

    def log_request(self, code="-", size="-"):
        # Method, path without its query, status: no token or code reaches the log.
        path = self.path.split("?", 1)[0] if isinstance(self.path, str) else "-"
        sys.stderr.write("%s %s %s %s\n" % (time.strftime("%H:%M:%S"), self.command, path, code))
        sys.stderr.flush()

    # -- plumbing -----------------------------------------------------------------------
    @property
    def st(self):
        return self.server.state

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n else b""

    def send(self, status, body, ctype="application/json", headers=None, fault=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        if fault is not None:
            if fault.get("status"):
                status = fault["status"]
            if fault.get("body_set"):
                body = fault["body"].encode() if isinstance(fault["body"], str) else b""
                ctype = fault.get("content_type") or ctype
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        cut = fault.get("cut_after", -1) if fault else -1
        if cut is not None and cut >= 0:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def apply_fault(self, uid, path):
        """Counts the request and takes a matching fault; sleeps its delay. -> fault or None."""
        self.st.count(uid, path)
        f = self.st.take_fault(uid, self.command, path)
        if f and f.get("delay"):
            time.sleep(min(float(f["delay"]), MAX_DELAY))
        return f

    def route(self):
        try:
            u = urllib.parse.urlsplit(self.path)
            path, query = u.path, urllib.parse.parse_qs(u.query, keep_blank_values=True)
            if path.startswith("/_test/"):
                return self.control(path, query)
            if path == "/oauth/auth/" or path == "/oauth/auth":
                return self.auth_page(query)
            if path == "/oauth/token/" or path == "/oauth/token":
                return self.token(path)
            if path.startswith("/1.0/account"):
                return self.account(path.rstrip("/") or path)
            if path.startswith("/relay/"):
                return self.send(200, "<html><body>Login relay</body></html>", "text/html")
            return self.send(404, {"error": "not_found"})
        except (ValueError, TypeError, KeyError) as e:
            return self.send(400, {"error": "invalid_request", "error_description": str(e)})
        except OSError as e:
            try:
                return self.send(502, {"error": "upstream", "error_description": str(e)})
            except OSError:
                pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = lambda self: self.route()

    # -- OAuth --------------------------------------------------------------------------
    def auth_page(self, q):
        get = lambda k: (q.get(k) or [""])[0]
        cloud = self.st.cloud
        redirect = get("redirect_uri")
        if get("client_id") != cloud["client_id"]:
            return self.send(400, "<html><body>Unknown client.</body></html>", "text/html")
        if not redirect:
            redirect = cloud["redirect_uri"]
        host = urllib.parse.urlsplit(redirect).hostname or ""
        if redirect != cloud["redirect_uri"] and host not in ("127.0.0.1", "localhost"):
            return self.send(400, "<html><body>Redirect address not allowed.</body></html>",
                             "text/html")
        uid = get("login_hint") or get("user")
        user = self.st.user(uid) if uid else None
        if user is None:
            user = self.st.create_user()
        self.st.count(user.id, "/oauth/auth/")
        code = self.st.new_code(user.id, redirect)
        params = {"code": code}
        if "state" in q:
            params["state"] = get("state")
        sep = "&" if "?" in redirect else "?"
        loc = redirect + sep + urllib.parse.urlencode(params)
        return self.send(302, "", "text/html", {"Location": loc})

    def token(self, path):
        body = self.read_body()
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        get = lambda k: (form.get(k) or [""])[0]
        grant = get("grant_type")
        st = self.st
        uid = None
        with st.lock:
            if grant == "refresh_token" and get("refresh_token") in st.refresh:
                uid = st.refresh[get("refresh_token")]["user"]
            elif grant == "authorization_code" and get("code") in st.codes:
                # Spent codes stay known, so their requests still count for their user.
                uid = st.codes[get("code")]["user"]
        fault = self.apply_fault(uid, "/oauth/token/")
        if grant:
            st.count(uid, "grant:" + grant)
        if self.command != "POST":
            return self.send(405, {"error": "invalid_request",
                                   "error_description": "Use POST."}, fault=fault)
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Basic ") or auth[6:].strip() != st.expected_credential:
            return self.send(401, {"error": "invalid_client",
                                   "error_description": "Client authentication failed."},
                             headers={"WWW-Authenticate": 'Basic realm="oauth"'}, fault=fault)
        if grant == "authorization_code":
            with st.lock:
                rec = st.codes.get(get("code"))
                spent = rec is None or rec.get("used", False)
                if not spent:
                    rec["used"] = True                  # a code is good for one exchange
            if spent:
                return self.send(200, {"error": "invalid_grant", "error_description":
                                       "The authorization code is invalid or was already used."},
                                 fault=fault)
            if get("redirect_uri") != rec["redirect_uri"]:
                return self.send(200, {"error": "invalid_grant", "error_description":
                                       "The redirect_uri does not match the authorization request."},
                                 fault=fault)
            return self.send(200, st.code_answer(rec["user"]), fault=fault)
        if grant == "refresh_token":
            with st.lock:
                rec = st.refresh.get(get("refresh_token"))
                valid = rec is not None and not rec["revoked"]
            if not valid:
                return self.send(200, {"error": "invalid_grant", "error_description":
                                       "The refresh token is invalid or was revoked."},
                                 fault=fault)
            return self.send(200, {"access_token": st.new_access_token(rec["user"]),
                                   "token_type": "Bearer", "expires_in": ACCESS_TOKEN_LIFE,
                                   "scope": "account storage"}, fault=fault)
        return self.send(400, {"error": "unsupported_grant_type",
                               "error_description": "Unsupported grant_type."}, fault=fault)

    # -- account API --------------------------------------------------------------------
    def account(self, path):
        st = self.st
        auth = self.headers.get("Authorization") or ""
        tok = auth[7:].strip() if auth.startswith("Bearer ") else ""
        with st.lock:
            rec = st.access.get(tok) if tok else None
            uid = rec["user"] if rec else None
            expired = rec is not None and rec["expires"] <= time.time()
        fault = self.apply_fault(uid, path)
        if path not in ("/1.0/account", "/1.0/account/usage", "/1.0/account/credentials"):
            return self.send(404, {"error": "not_found"}, fault=fault)
        if self.command != "GET":
            return self.send(405, {"error": "invalid_request"}, fault=fault)
        if not tok:
            return self.send(401, {"error": "invalid_request",
                                   "error_description": "Missing bearer token."}, fault=fault)
        if rec is None:
            return self.send(401, {"error": "invalid_token",
                                   "error_description": "Unknown access token."}, fault=fault)
        if expired:
            # The client renews its token when a 2xx answer carries `error`.
            return self.send(200, {"error": "invalid_token",
                                   "error_description": "The access token expired."},
                             fault=fault)
        user = st.user(uid)
        if fault and fault.get("body_set") and not fault.get("status"):
            return self.send(200, "", fault=fault)   # skip the real work, answer the fault body
        if path == "/1.0/account":
            return self.send(200, {"id": user.id, "email": user.email,
                                   "firstname": user.firstname, "lastname": user.lastname},
                             fault=fault)
        if path == "/1.0/account/usage":
            quota, used = self.usage(user)
            return self.send(200, {"quota": quota, "used": used}, fault=fault)
        token, expires = st.swift_token_for(user)
        with st.lock:
            text = user.expires_text
        return self.send(200, {"token": token, "endpoint": st.storage_url(user),
                               "expires": text if text is not None else iso_utc(expires)},
                         fault=fault)

    def usage(self, user):
        """Quota from the account's quota metadata; used summed from the containers, whose
        byte counts are current at once (the account's own lag behind the updater)."""
        st = self.st
        code, hd, _b = st.swift.admin("HEAD", "/v1/%s" % user.account)
        if code // 100 != 2:
            raise OSError("account HEAD gave %d" % code)
        q = hd.get("x-account-meta-quota-bytes")
        quota = int(q) if q and q.isdigit() else DEFAULT_QUOTA
        code, _h, body = st.swift.admin("GET", "/v1/%s?format=json" % user.account)
        used = 0
        for c in json.loads(body or b"[]") if code == 200 else []:
            name = urllib.parse.quote(c["name"], safe="")
            code, hd, _b = st.swift.admin("HEAD", "/v1/%s/%s" % (user.account, name))
            if code // 100 == 2:
                used += int(hd.get("x-container-bytes-used", "0"))
        return quota, used

    # -- control API --------------------------------------------------------------------
    def control(self, path, query):
        st = self.st
        body = self.read_body()
        req = json.loads(body.decode() or "{}") if body else {}
        if not isinstance(req, dict):
            raise ValueError("JSON object expected")
        qget = lambda k: (query.get(k) or [""])[0]
        name = path[len("/_test/"):].rstrip("/")

        if name == "health":
            if qget("deep") and not st.swift.healthy():
                return self.send(503, {"ok": False})
            return self.send(200, {"ok": True})

        if name == "user" and self.command == "POST":
            user = st.create_user(req.get("via_proxy", False))
            answer = st.code_answer(user.id)
            token, _e = st.swift_token_for(user)
            return self.send(200, {
                "user": user.id, "email": user.email,
                "code": st.new_code(user.id, st.cloud["redirect_uri"]),
                "refresh_token": answer["refresh_token"],
                "auth_json": json.dumps(answer),
                "storage_url": st.storage_url(user, False),
                "proxy_storage_url": st.storage_url(user, True),
                "swift_token": token, "account": user.account})

        uid = req.get("user") or qget("user")
        user = st.user(uid) if uid else None
        if name not in ("reset",) and user is None:
            return self.send(404, {"error": "unknown user"})

        if name == "user" and self.command == "GET":
            with st.lock:
                rts = [t for t, r in st.refresh.items() if r["user"] == uid and not r["revoked"]]
            return self.send(200, {"user": user.id, "email": user.email,
                                   "account": user.account, "refresh_tokens": rts,
                                   "via_proxy": user.via_proxy})
        if name == "code":
            return self.send(200, {"code": st.new_code(uid, req.get("redirect_uri")
                                                       or st.cloud["redirect_uri"])})
        if name == "fault":
            f = {"user": uid, "path": req["path"], "method": (req.get("method") or "").upper(),
                 "count": int(req.get("count", 1)), "skip": int(req.get("skip", 0)),
                 "status": int(req.get("status", 0)),
                 "body_set": "body" in req, "body": req.get("body", ""),
                 "content_type": req.get("content_type", ""),
                 "delay": min(float(req.get("delay", 0)), MAX_DELAY),
                 "cut_after": int(req.get("cut_after", -1)), "global": bool(req.get("global"))}
            if not isinstance(f["body"], str):
                f["body"] = json.dumps(f["body"])
            with st.lock:
                st.faults.append(f)
            return self.send(200, {"ok": True})
        if name == "proxy_fault":
            rule = dict(req)
            rule.pop("user", None)
            rule["account"] = user.account
            st.rules.add(rule)
            return self.send(200, {"ok": True})
        if name == "proxy_release":
            st.rules.release(user.account, req.get("gate", ""))
            return self.send(200, {"ok": True})
        if name == "revoke":
            n = 0
            with st.lock:
                for t, r in st.refresh.items():
                    if r["user"] == uid and (not req.get("refresh_token")
                                             or t == req["refresh_token"]):
                        r["revoked"] = True
                        n += 1
            return self.send(200, {"revoked": n})
        if name == "expire":
            what = req.get("what", "access")
            if what in ("access", "all"):
                with st.lock:
                    for r in st.access.values():
                        if r["user"] == uid:
                            r["expires"] = 0
            if what in ("swift", "all"):
                st.expire_swift_token(user)
            return self.send(200, {"ok": True})
        if name == "credentials":
            with st.lock:
                if "expires" in req:
                    user.expires_text = req["expires"] or None
                if "via_proxy" in req:
                    user.via_proxy = bool(req["via_proxy"])
            return self.send(200, {"storage_url": st.storage_url(user)})
        if name == "quota":
            if "bytes" in req:
                b = req["bytes"]
                h = ({"X-Remove-Account-Meta-Quota-Bytes": "x"} if b is None or int(b) < 0
                     else {"X-Account-Meta-Quota-Bytes": str(int(b))})
                code, _h, data = st.swift.admin("POST", "/v1/%s" % user.account, h)
                if code // 100 != 2:
                    return self.send(502, {"error": "quota POST gave %d" % code})
            if "container_bytes" in req:
                b = req["container_bytes"]
                h = ({"X-Remove-Container-Meta-Quota-Bytes": "x"} if b is None or int(b) < 0
                     else {"X-Container-Meta-Quota-Bytes": str(int(b))})
                code, _h, data = st.swift.admin("POST", "/v1/%s/default" % user.account, h)
                if code // 100 != 2:
                    return self.send(502, {"error": "container quota POST gave %d" % code})
            return self.send(200, {"ok": True})
        if name == "counters":
            if self.command == "POST":    # reset
                with st.lock:
                    st.counters.pop(uid, None)
                st.rules.reset(user.account, counters=True, rules=False)
                return self.send(200, {"ok": True})
            with st.lock:
                c = dict(st.counters.get(uid, {}))
            c.update(st.rules.get_counters(user.account))
            return self.send(200, c)
        if name == "reset":
            with st.lock:
                if user is None:
                    st.faults = []
                    st.counters = {}
                else:
                    st.faults = [f for f in st.faults if f["user"] != uid]
                    st.counters.pop(uid, None)
            st.rules.reset(user.account if user else None)
            return self.send(200, {"ok": True})
        return self.send(404, {"error": "unknown control path"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, state, tls=None):
        self.state = state
        self.tls = tls
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake runs in the request's own thread, so a silent client cannot
            # block the accept loop.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass    # a client that went away (or failed the TLS handshake) is not our error


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cloud", required=True, help="cloud.json written by setup_cloud.py")
    a = ap.parse_args()
    with open(a.cloud) as f:
        cloud = json.load(f)
    state = State(cloud)
    ports = cloud["ports"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cloud["tls_cert"], cloud["tls_key"])
    servers = [Server(ports["emulator"], state), Server(ports["emulator_https"], state, ctx),
               fault_proxy.FaultProxy(ports["fault_proxy"], ("127.0.0.1", ports["proxy"]),
                                      state.rules)]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1.0):
        pass
    for s in servers:
        if isinstance(s, fault_proxy.FaultProxy):
            s.stop_event.set()
        s.shutdown()


if __name__ == "__main__":
    main()
