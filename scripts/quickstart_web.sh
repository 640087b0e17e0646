#!/usr/bin/env bash
# Installs what is needed, builds, installs the programs into a throw-away app root and
# serves the management CGI on http://127.0.0.1:${VAPRA_WEB_PORT:-18480}/cgi/vapra.cgi, with a
# session opened for a NAS user (default: the user who ran sudo).
#   sudo bash scripts/quickstart_web.sh [USER]
# Cloud settings: $VAPRA_DEPLOY_CONF when set, else the local test cloud's when it runs
# (testcloud/testcloud.sh start), else the built-in defaults. Stop the server with the
# command printed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
user=${1:-${SUDO_USER:-}}
[ -n "$user" ] && id "$user" >/dev/null 2>&1 || { echo "usage: $0 USER (an existing NAS user)" >&2; exit 2; }

bash scripts/install_deps.sh
bash scripts/build.sh build -DVAPRA_TESTS=OFF -DVAPRA_BENCH=OFF

work=$(mktemp -d /tmp/vapra-web-quickstart.XXXXXX)
chmod 0755 "$work"
bash scripts/install_app.sh "$work/app" build >/dev/null
base=${VAPRA_DEPLOY_CONF:-}
if [ -z "$base" ] && [ -f "${VAPRA_TESTCLOUD_DIR:-/tmp/vapra-testcloud}/deploy.json" ]; then
  base="${VAPRA_TESTCLOUD_DIR:-/tmp/vapra-testcloud}/deploy.json"
fi
# Host paths of this run inside the throw-away folder; cloud keys from the base file.
python3 - "$work" "$base" <<'PY'
import json, os, sys
work, base = sys.argv[1], sys.argv[2]
conf = {}
if base:
    with open(base) as f:
        conf = json.load(f)
conf.update({"app_root": work + "/app", "lock_dir": work + "/locks",
             "share_registry": work + "/app_shares.json", "login_log": work + "/login.log"})
path = work + "/deploy.json"
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(conf, f, indent=2)
PY
export VAPRA_DEPLOY_CONF="$work/deploy.json" VAPRA_WEB_STATE="$work/web" VAPRA_CGI="$work/app/bin/vapra_cgi"
bash scripts/webserver.sh start
sid=$(build/vapra_session "$user")
url="http://127.0.0.1:${VAPRA_WEB_PORT:-18480}/cgi/vapra.cgi"
cat <<EOF

Session of $user: $sid
  curl '$url?sid=$sid&act=check_login'
  curl '$url?sid=$sid&act=get_conf'
  curl '$url?sid=$sid&act=list_dir&path=&id=root'
CGI diagnostics: $work/web/cgi.log
Stop: VAPRA_WEB_STATE='$work/web' bash scripts/webserver.sh stop
EOF
