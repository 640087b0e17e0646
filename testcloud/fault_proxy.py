#!/usr/bin/python3
"""HTTP fault proxy in front of the test cloud's Swift (stdlib only, 127.0.0.1 only).

Forwards each client request on its own upstream connection (answers carry
"Connection: close") and can, for the next N matching requests, cut the answer or the
request body after a number of body bytes, stall it, hold it at a named gate until a test
releases the gate, or answer a status itself. Rules match on account, method, object name
(decoded) and optionally a part of the decoded query, so parallel tests with their own
accounts do not see each other's faults. The emulator runs this in its own process and
drives it through its /_test/ API; run alone, it takes rules on /_fault/ of its own port:
  fault_proxy.py --listen 18095 --upstream 127.0.0.1:18080
Every wait is bounded: sockets time out after IO_TIMEOUT, a stall lasts at most MAX_STALL.
"""

import argparse
import json
import socket
import socketserver
import threading
import time
import urllib.parse

IO_TIMEOUT = 120.0
MAX_STALL = 600.0
MAX_HEAD = 64 * 1024
CHUNK = 64 * 1024


class Rule:
    def __init__(self, d):
        self.account = d.get("account", "")
        self.object = d.get("object")            # None = any object (and container requests)
        self.prefix = bool(d.get("prefix", False))
        self.method = (d.get("method") or "").upper()
        self.container = bool(d.get("container", False))   # container requests (listings)
        self.count = int(d.get("count", 1))
        self.skip = int(d.get("skip", 0))       # matching requests let through first
        self.status = int(d.get("status", 0))
        self.body = d.get("body", "")
        self.content_type = d.get("content_type") or "text/plain"
        self.cut_after = int(d.get("cut_after", -1))
        self.stall_after = int(d.get("stall_after", -1))
        self.stall_seconds = min(float(d.get("stall_seconds", 0)), MAX_STALL)
        self.direction = d.get("direction", "response")
        if self.direction not in ("response", "request"):
            raise ValueError("direction must be response or request")
        # Gate: the transfer pauses after hold_after body bytes in `direction` (-1: before
        # anything reaches Swift) until the gate of this name is released.
        self.hold = d.get("hold") or ""
        self.hold_after = int(d.get("hold_after", -1))
        self.query = d.get("query")              # None = any query; else a part of it

    def matches(self, account, method, obj, query=""):
        if self.count <= 0:
            return False
        if self.account and self.account != account:
            return False
        if self.method and self.method != method:
            return False
        if self.query is not None and self.query not in query:
            return False
        if self.container:
            return obj is None
        if self.object is None:
            return True
        name = self.object[1:] if self.object.startswith("/") else self.object
        if self.prefix and name == "":
            return True        # the whole account, container requests included
        if obj is None:
            return False
        return obj.startswith(name) if self.prefix else obj == name


class Rules:
    """Shared rule list and per-account request counters; one lock guards both."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.counters = {}   # account -> {"proxy:GET name": n, "hold:gate": n}
        self.gates = {}      # (account, gate) -> Event, set once released

    def add(self, d):
        r = Rule(d)
        with self.lock:
            self.rules.append(r)

    def gate(self, account, name):
        with self.lock:
            return self.gates.setdefault((account, name), threading.Event())

    def release(self, account, name):
        """Opens the gate: held transfers go on, later ones pass it at once."""
        self.gate(account, name).set()

    def count(self, account, key):
        with self.lock:
            c = self.counters.setdefault(account, {})
            c[key] = c.get(key, 0) + 1

    def take(self, account, method, obj, query=""):
        with self.lock:
            key = "proxy:%s %s" % (method, obj if obj is not None else "")
            c = self.counters.setdefault(account, {})
            c[key] = c.get(key, 0) + 1
            for r in self.rules:
                if r.matches(account, method, obj, query):
                    if r.skip > 0:
                        r.skip -= 1
                        return None
                    r.count -= 1
                    self.rules = [x for x in self.rules if x.count > 0]
                    return r
        return None

    def reset(self, account=None, counters=True, rules=True):
        with self.lock:
            if rules:
                self.rules = [r for r in self.rules if account is not None and r.account != account]
                for k in [k for k in self.gates if account is None or k[0] == account]:
                    self.gates.pop(k).set()     # nothing stays held by a dropped rule
            if counters:
                if account is None:
                    self.counters = {}
                else:
                    self.counters.pop(account, None)

    def get_counters(self, account):
        with self.lock:
            return dict(self.counters.get(account, {}))


def split_target(target):
    """-> (account, object, query) from /v1/<account>[/default[/<object>]][?query] (decoded)."""
    path = urllib.parse.unquote(target.split("?", 1)[0])
    query = urllib.parse.unquote(target.split("?", 1)[1]) if "?" in target else ""
    parts = path.split("/", 4)
    account = parts[2] if len(parts) > 2 else ""
    obj = parts[4] if len(parts) > 4 and parts[3] == "default" else None
    return account, obj, query


def read_head(sock, buf):
    """Reads until a blank line; -> (head bytes, rest bytes) or (None, buf) at EOF."""
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HEAD:
            return None, buf
        data = sock.recv(CHUNK)
        if not data:
            return None, buf
        buf += data
    i = buf.index(b"\r\n\r\n") + 4
    return buf[:i], buf[i:]


def set_close(head):
    lines = head.decode("latin-1").split("\r\n")
    out = [lines[0]] + [l for l in lines[1:] if l and not l.lower().startswith(
        ("connection:", "keep-alive:", "proxy-connection:"))]
    out.append("Connection: close")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")


class Pump:
    """Copies body bytes src->dst applying a rule's cut, stall or hold; False once it cut."""

    def __init__(self, rule, stop, hold=None):
        self.rule = rule
        self.stop = stop
        self.sent = 0
        self.hold = hold     # callable that waits at the rule's gate, or None

    def send(self, dst, data):
        r = self.rule
        if self.hold is not None and r.hold_after >= 0 and self.sent + len(data) >= r.hold_after:
            room = max(r.hold_after - self.sent, 0)
            if room > 0:
                dst.sendall(data[:room])
                self.sent += room
                data = data[room:]
            self.hold()
            self.hold = None
        if r is not None and r.cut_after >= 0:
            room = r.cut_after - self.sent
            if len(data) >= room:
                if room > 0:
                    dst.sendall(data[:room])
                self.sent += max(room, 0)
                return False
        if r is not None and r.stall_after >= 0:
            room = r.stall_after - self.sent
            if len(data) >= room:
                if room > 0:
                    dst.sendall(data[:room])
                self.sent += max(room, 0)
                self.stop.wait(r.stall_seconds)
                return False
        dst.sendall(data)
        self.sent += len(data)
        return True


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(IO_TIMEOUT)
        try:
            head, rest = read_head(client, b"")
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            if len(parts) != 3:
                return
            method, target = parts[0].upper(), parts[1]
            if target.startswith("/_fault/"):
                self.control(client, method, target, head, rest)
                return
            account, obj, query = split_target(target)
            rule = self.server.rules.take(account, method, obj, query)
            if rule is not None and rule.hold:
                self.forward(client, head, rest, rule, self.holder(account, rule))
                return
            if rule is not None and rule.status:
                self.drain(client, head, rest)
                body = rule.body.encode() if isinstance(rule.body, str) else b""
                client.sendall(("HTTP/1.1 %d Fault\r\nContent-Length: %d\r\nContent-Type: "
                                "%s\r\nConnection: close\r\n\r\n" % (
                                    rule.status, len(body), rule.content_type)).encode() + body)
                return
            self.forward(client, head, rest, rule)
        except (OSError, ValueError):
            pass

    @staticmethod
    def drain(client, head, rest):
        """Reads a request body announced by Content-Length, so the client sees our answer
        instead of a reset while it is still sending."""
        length = 0
        for l in head.decode("latin-1").split("\r\n")[1:]:
            if l.lower().startswith("content-length:"):
                length = int(l.split(":", 1)[1])
        left = min(length, 1 << 30) - len(rest)
        while left > 0:
            data = client.recv(min(CHUNK, left))
            if not data:
                break
            left -= len(data)

    def holder(self, account, rule):
        """A callable that counts "hold:<gate>" and waits until the gate is released."""
        rules, stop = self.server.rules, self.server.stop_event

        def wait():
            gate = rules.gate(account, rule.hold)
            rules.count(account, "hold:" + rule.hold)
            end = time.monotonic() + MAX_STALL
            while not gate.is_set() and not stop.is_set() and time.monotonic() < end:
                gate.wait(0.05)
        return wait

    def forward(self, client, head, rest, rule, hold=None):
        if hold is not None and rule.direction == "request" and rule.hold_after < 0:
            hold()      # nothing of the request has reached Swift yet
            hold = None
        up = socket.create_connection(self.server.upstream, timeout=IO_TIMEOUT)
        stop = self.server.stop_event
        done = threading.Event()
        req_rule = rule if rule is not None and rule.direction == "request" else None
        resp_rule = rule if rule is not None and rule.direction == "response" else None
        req_hold = hold if req_rule is not None else None
        resp_hold = hold if resp_rule is not None else None

        def upstream_writer():
            # Client -> Swift: the rest of the request (body, also chunked) as it comes.
            pump = Pump(req_rule, stop, req_hold)
            try:
                data = rest
                while True:
                    if data and not pump.send(up, data):
                        done.set()
                        return
                    if done.is_set():
                        return
                    data = client.recv(CHUNK)
                    if not data:
                        return
            except OSError:
                return
            finally:
                if req_rule is not None and pump.sent >= 0 and done.is_set():
                    for s in (up, client):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass

        try:
            up.sendall(set_close(head))
            t = threading.Thread(target=upstream_writer, daemon=True)
            t.start()
            buf = b""
            # Interim 1xx answers (100 Continue) pass through as they are.
            while True:
                rhead, buf = read_head(up, buf)
                if rhead is None:
                    return
                status = rhead.split(b" ", 2)[1] if rhead.count(b" ") >= 1 else b"000"
                if status.startswith(b"1"):
                    client.sendall(rhead)
                    continue
                break
            if resp_hold is not None and resp_rule.hold_after < 0:
                resp_hold()     # Swift has answered; the client sees nothing of it yet
                resp_hold = None
            client.sendall(set_close(rhead))
            pump = Pump(resp_rule, stop, resp_hold)
            data = buf
            while not done.is_set():
                if data and not pump.send(client, data):
                    break
                data = up.recv(CHUNK)
                if not data:
                    break
        finally:
            done.set()
            for s in (up, client):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            up.close()

    def control(self, client, method, target, head, rest):
        length = 0
        for l in head.decode("latin-1").split("\r\n")[1:]:
            if l.lower().startswith("content-length:"):
                length = int(l.split(":", 1)[1])
        body = rest
        while len(body) < length:
            data = client.recv(CHUNK)
            if not data:
                break
            body += data
        path = target.split("?", 1)[0]
        query = urllib.parse.parse_qs(target.split("?", 1)[1] if "?" in target else "")
        status, answer = 200, {}
        try:
            req = json.loads(body.decode() or "{}")
            if method == "POST" and path == "/_fault/rule":
                self.server.rules.add(req)
            elif method == "POST" and path == "/_fault/release":
                self.server.rules.release(req.get("account", ""), req.get("gate", ""))
            elif method == "POST" and path == "/_fault/reset":
                self.server.rules.reset(req.get("account"))
            elif method == "GET" and path == "/_fault/counters":
                answer = self.server.rules.get_counters(query.get("account", [""])[0])
            else:
                status, answer = 404, {"error": "unknown control path"}
        except (ValueError, TypeError) as e:
            status, answer = 400, {"error": str(e)}
        data = json.dumps(answer).encode()
        client.sendall(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d"
                        "\r\nConnection: close\r\n\r\n" % (status, len(data))).encode() + data)


class FaultProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, upstream, rules=None):
        self.upstream = upstream
        self.rules = rules if rules is not None else Rules()
        self.stop_event = threading.Event()
        super().__init__(("127.0.0.1", port), Handler)

    def shutdown(self):
        self.stop_event.set()
        super().shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--upstream", required=True, help="host:port of Swift's proxy")
    a = ap.parse_args()
    host, port = a.upstream.rsplit(":", 1)
    srv = FaultProxy(a.listen, (host, int(port)))
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
