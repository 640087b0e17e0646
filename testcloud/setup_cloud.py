#!/usr/bin/python3
"""Writes everything the local test cloud needs into its state folder, in one process:
Swift configs, 1-replica rings (through the RingBuilder API: the CLI costs ~1.6 s per call),
a throw-away certificate authority and server certificate for the emulator's HTTPS port,
cloud.json and the deployment-settings files. Starts nothing; testcloud.sh does that.
Must run under /usr/bin/python3 (the only interpreter with the swift module)."""

import argparse
import base64
import json
import os
import secrets
import socket
import subprocess
import sys

# Offsets from the port base (default base 18080 gives the documented ports).
PORT_OFFSETS = {
    "proxy": 0, "container": 1, "account": 2, "object": 3,
    "emulator": 10, "fault_proxy": 15, "memcached": 131, "emulator_https": 363,
}

# Test-only OAuth client. The credential is Base64 of "id:secret": 108 bytes -> 144 characters.
CLIENT_ID = "vapra-nas-sync-test-client-0001"
CLIENT_SECRET = "t" * (108 - len(CLIENT_ID) - 1)


def ports_free(base):
    for off in PORT_OFFSETS.values():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Closed connections in TIME_WAIT do not stop our servers, only a listener does.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", base + off))
        except OSError:
            return False
        finally:
            s.close()
    return True


def pick_base(requested):
    if requested:
        base = int(requested)
        if not ports_free(base):
            sys.exit("testcloud: ports of base %d are in use" % base)
        return base
    # Another state folder's cloud may hold the default ports: move up in steps of 1000.
    for base in range(18080, 27080, 1000):
        if ports_free(base):
            return base
    sys.exit("testcloud: no free port base between 18080 and 26080")


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def backend_conf(d, kind, port, workers, user, updater_interval):
    # The container updater sweeps every container of every account each interval; quota
    # tests need fresh usage, benchmarks a quiet machine (they pass a long interval).
    extra = ""
    if kind == "container":
        extra = "\n[container-updater]\ninterval = %d\nconcurrency = 1\n" % updater_interval
    elif kind == "object":
        extra = "\n[object-updater]\ninterval = %d\nconcurrency = 1\n" % max(updater_interval, 5)
    return """[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
workers = {workers}
user = {user}
swift_dir = {d}/etc
devices = {d}/srv/node
mount_check = false
recon_cache_path = {d}/cache
log_name = {kind}-server

[pipeline:main]
pipeline = healthcheck {kind}-server

[app:{kind}-server]
use = egg:swift#{kind}

[filter:healthcheck]
use = egg:swift#healthcheck
{extra}""".format(d=d, kind=kind, port=port, workers=workers, user=user, extra=extra)


def proxy_conf(d, ports, workers, user, admin_key):
    filters = ["catch_errors", "gatekeeper", "healthcheck", "proxy_logging",
               "listing_formats", "bulk", "tempurl", "ratelimit", "copy", "container_quotas",
               "account_quotas", "slo", "dlo", "versioned_writes", "symlink"]
    sections = "".join("\n[filter:%s]\nuse = egg:swift#%s\n" % (f, f) for f in filters)
    return """[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {proxy}
workers = {workers}
user = {user}
swift_dir = {d}/etc
log_name = proxy-server

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy_logging cache listing_formats bulk tempurl ratelimit tempauth copy container_quotas account_quotas slo dlo versioned_writes symlink proxy_logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
# Quota changes and usage must show quickly in tests.
recheck_account_existence = 2
recheck_container_existence = 2

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
user_admin_admin = {admin_key} .admin .reseller_admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcached}
{sections}""".format(d=d, workers=workers, user=user, admin_key=admin_key,
                     sections=sections, **ports)


def build_rings(d, ports):
    from swift.common.ring import RingBuilder
    for kind in ("account", "container", "object"):
        b = RingBuilder(8, 1, 1)
        b.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1",
                   "port": ports[kind], "device": "d1", "weight": 100})
        b.rebalance()
        b.get_ring().save(os.path.join(d, "etc", "%s.ring.gz" % kind))


def make_certs(d):
    """CA and a server certificate for 127.0.0.1/localhost; EC keys keep this fast."""
    tls = os.path.join(d, "tls")
    os.makedirs(tls, exist_ok=True)
    ca_key, ca_crt = os.path.join(tls, "ca.key"), os.path.join(tls, "ca.pem")
    key, csr, crt = (os.path.join(tls, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(tls, "server.ext")
    write(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl"] + list(a), check=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "30", "-subj", "/CN=Vapra test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "30", "-extfile", ext)
    os.chmod(ca_key, 0o600)
    os.chmod(key, 0o600)
    return ca_crt, crt, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--proxy-workers", type=int, default=2)
    ap.add_argument("--backend-workers", type=int, default=1)
    ap.add_argument("--updater-interval", type=int, default=2)
    ap.add_argument("--port-base", default=os.environ.get("VAPRA_TESTCLOUD_PORT_BASE", ""))
    a = ap.parse_args()
    d = os.path.abspath(a.dir)
    base = pick_base(a.port_base)
    ports = {k: base + v for k, v in PORT_OFFSETS.items()}
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name

    for sub in ("etc", "srv/node/d1", "cache", "run", "log"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    admin_key = secrets.token_hex(16)
    for kind in ("account", "container", "object"):
        write(os.path.join(d, "etc", "%s-server.conf" % kind),
              backend_conf(d, kind, ports[kind], a.backend_workers, user, a.updater_interval))
    write(os.path.join(d, "etc", "proxy-server.conf"),
          proxy_conf(d, ports, a.proxy_workers, user, admin_key), 0o600)
    build_rings(d, ports)
    ca_crt, crt, key = make_certs(d)

    emu = "http://127.0.0.1:%d" % ports["emulator"]
    emu_https = "https://127.0.0.1:%d" % ports["emulator_https"]
    credential = base64.b64encode(("%s:%s" % (CLIENT_ID, CLIENT_SECRET)).encode()).decode()
    redirect_uri = emu + "/relay/"

    def deploy(url, ca):
        return {
            "token_endpoint": url + "/oauth/token/",
            "auth_page": url + "/oauth/auth/",
            "account_api": url + "/1.0/account",
            "client_id": CLIENT_ID,
            "client_credential": credential,
            "redirect_uri": redirect_uri,
            "file_browser_link": url + "/files/",
            "ca_bundle": ca,
        }
    deploy_conf = os.path.join(d, "deploy.json")
    deploy_https_conf = os.path.join(d, "deploy_https.json")
    write(deploy_conf, json.dumps(deploy(emu, ""), indent=2) + "\n", 0o600)
    write(deploy_https_conf, json.dumps(deploy(emu_https, ca_crt), indent=2) + "\n", 0o600)

    swift_url = "http://127.0.0.1:%d" % ports["proxy"]
    cloud = {
        "dir": d,
        "port_base": base,
        "ports": ports,
        "proxy_workers": a.proxy_workers,
        "backend_workers": a.backend_workers,
        "updater_interval": a.updater_interval,
        "swift_url": swift_url,
        "swift_auth_url": swift_url + "/auth/v1.0",
        "swift_test_user": "test:tester",
        "swift_test_key": "testing",
        "swift_admin_user": "admin:admin",
        "swift_admin_key": admin_key,
        "memcached": "127.0.0.1:%d" % ports["memcached"],
        "emulator_url": emu,
        "emulator_https_url": emu_https,
        "ca_file": ca_crt,
        "tls_cert": crt,
        "tls_key": key,
        "fault_proxy_url": "http://127.0.0.1:%d" % ports["fault_proxy"],
        "deploy_conf": deploy_conf,
        "deploy_https_conf": deploy_https_conf,
        "client_id": CLIENT_ID,
        "client_secret": CLIENT_SECRET,
        "client_credential": credential,
        "redirect_uri": redirect_uri,
    }
    tmp = os.path.join(d, "cloud.json.tmp")
    write(tmp, json.dumps(cloud, indent=2) + "\n", 0o600)
    os.rename(tmp, os.path.join(d, "cloud.json"))
    print(base)


if __name__ == "__main__":
    main()
