#!/usr/bin/python3
"""A stand-in for a daemon's summary socket: serves whatever a document file holds, whole, to
each client that connects, then closes (it never reads), as a daemon serves its summary.

As a program (run as the user, e.g. with setuidgid):  summary_stand_in.py SOCKET DOCFILE
From tests:  StandIn(user, home).serve(doc) ... .stop()

The document file is read again for every client, so a test changes what is served by
writing it anew (serve); a str or bytes is served as it stands, anything else as JSON.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def main(sock_path, doc_path):
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(16)
    while True:
        c, _ = srv.accept()
        try:
            with open(doc_path, "rb") as f:
                c.sendall(f.read())
        except OSError:
            pass
        finally:
            c.close()


class StandIn:
    """The stand-in running as `user` on <home>/.vapra/summary_socket (the folder must exist
    and be the user's)."""

    def __init__(self, user, home):
        self.dir = tempfile.mkdtemp(prefix="vt_summary.")
        os.chmod(self.dir, 0o755)
        self.doc = os.path.join(self.dir, "doc.json")
        self.sock = os.path.join(home, ".vapra", "summary_socket")
        self.serve({"state": "in_sync"})
        self.proc = subprocess.Popen(["setuidgid", user, sys.executable, os.path.abspath(__file__),
                                      self.sock, self.doc], stdin=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not os.path.exists(self.sock):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the summary stand-in did not start")
            time.sleep(0.05)

    def serve(self, doc):
        if isinstance(doc, str):
            doc = doc.encode()
        elif not isinstance(doc, bytes):
            doc = json.dumps(doc).encode()
        tmp = self.doc + ".tmp"
        with open(tmp, "wb") as f:
            f.write(doc)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.doc)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        try:
            os.unlink(self.sock)
        except OSError:
            pass
        for n in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, n))
        os.rmdir(self.dir)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
