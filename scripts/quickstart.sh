#!/usr/bin/env bash
# One command that shows the system at work on this machine, all on 127.0.0.1: installs the
# packages, builds, installs the programs into an app root of the project, starts the local
# test cloud and the web server with the CGI, logs a demo NAS user in to a cloud account,
# enables its sync, puts a sample file on each side and waits until both sides hold both.
# Then it stays until Ctrl-C (or `stop` from another shell) and stops everything it started.
#   sudo bash scripts/quickstart.sh          start (a second run reuses what is there)
#   sudo bash scripts/quickstart.sh stop     stop the daemon, the web server and the cloud
# Environment:
#   VAPRA_QUICKSTART_DIR      state folder (default <repo>/run/quickstart, or
#                             /var/tmp/vapra-quickstart when other users cannot enter the repo)
#   VAPRA_QUICKSTART_USER     the demo's NAS user (default vapra_demo; made if missing)
#   VAPRA_QUICKSTART_BUILD    take the programs from this build folder: no packages, no build
#   VAPRA_QUICKSTART_DETACH=1 return once both sides hold the samples, leaving it all running
#   VAPRA_QUICKSTART_WEB_PORT first port tried for the web server (default 18480)
#   VAPRA_TESTCLOUD_DIR       test cloud folder (default <state>/testcloud); a cloud that was
#                             already running there is used and left running
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
umask 022

cmd=${1:-start}
case "$cmd" in
  start|stop) ;;
  *) echo "usage: $0 [start|stop]" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || { echo "quickstart: run as root (sudo bash $0)" >&2; exit 1; }

# The demo user's daemon must reach its home and the app root inside the state folder: a
# checkout below a private folder (such as /root) keeps its state in /var/tmp instead.
others_can_enter() {
  local d=$1
  while [ "$d" != / ] && [ -n "$d" ]; do
    [ "$(( 0$(stat -c %a "$d") & 01 ))" -ne 0 ] || return 1
    d=$(dirname "$d")
  done
}
if [ -n "${VAPRA_QUICKSTART_DIR:-}" ]; then
  state=$VAPRA_QUICKSTART_DIR
elif others_can_enter "$top"; then
  state=$top/run/quickstart
else
  state=/var/tmp/vapra-quickstart
fi
case "$state" in /*) ;; *) state=$PWD/$state ;; esac
state=${state%/}
user=${VAPRA_QUICKSTART_USER:-vapra_demo}
export VAPRA_TESTCLOUD_DIR=${VAPRA_TESTCLOUD_DIR:-$state/testcloud}
export VAPRA_DEPLOY_CONF=$state/deploy.json
app=$state/app
ctl=$app/bin/vapractl
py=/usr/bin/python3
cloudtool=("$py" "$top/scripts/quickstart_cloud.py")
account=$state/cloud_account.json
vol=$state/vol
home=$vol/volume1/homes/$user
sync=$home/Vapra
daemon_log=$home/.vapra/vapra_log.txt
web_state=$state/web
samples=(from-the-nas.txt from-the-cloud.txt)

say() { printf 'quickstart: %s\n' "$*"; }

# Stops what the quick start of this state folder started; safe to run any number of times.
stop_everything() {
  mkdir -p "$state"
  exec 8>"$state/.stop.lock"
  flock 8
  if [ -x "$ctl" ] && [ -f "$VAPRA_DEPLOY_CONF" ]; then
    say "stopping the sync daemons"
    "$ctl" stopall 2>>"$state/vapractl.log" || true
  fi
  if [ -f "$web_state/started" ]; then
    say "stopping the web server"
    VAPRA_WEB_STATE=$web_state VAPRA_WEB_PORT=$(cat "$web_state/port" 2>/dev/null || echo 0) \
      bash "$top/scripts/webserver.sh" stop || true
    rm -f "$web_state/started"
  fi
  if [ -f "$state/cloud_started" ]; then
    say "stopping the test cloud"
    bash "$top/testcloud/testcloud.sh" stop || true
    rm -f "$state/cloud_started"
  fi
  flock -u 8
}

# The process of a foreground quick start of this folder, if one is alive.
foreground_pid() {
  local pid
  pid=$(cat "$state/quickstart.pid" 2>/dev/null || true)
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  [ "$pid" != "$$" ] || return 1
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q 'quickstart\.sh' || return 1
  echo "$pid"
}

if [ "$cmd" = stop ]; then
  if pid=$(foreground_pid); then
    say "asking the running quick start ($pid) to stop"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  stop_everything
  say "stopped"
  exit 0
fi

if pid=$(foreground_pid); then
  say "already running in this folder (process $pid); stop it with: $0 stop" >&2
  exit 1
fi

# ---------------------------------------------------------------- packages, build, app root
if [ -n "${VAPRA_QUICKSTART_BUILD:-}" ]; then
  build=$VAPRA_QUICKSTART_BUILD
else
  bash scripts/install_deps.sh
  build=$top/build
  bash scripts/build.sh "$build" -DVAPRA_TESTS=OFF -DVAPRA_BENCH=OFF
fi
for prog in vaprad vapractl vapra_cgi vapra_session; do
  [ -x "$build/$prog" ] || { echo "quickstart: no $prog in $build" >&2; exit 1; }
done
install -d -m 0755 "$state" "$vol" "$vol/volume1" "$vol/volume1/homes"
install -d -m 1777 "$vol/volume1/.@tmp"
install -d -m 0700 "$state/locks"
bash scripts/install_app.sh "$app" "$build"
echo $$ >"$state/quickstart.pid"

failed() {
  echo "quickstart: $*" >&2
  if [ -f "$daemon_log" ]; then
    echo "quickstart: last lines of the daemon's log $daemon_log:" >&2
    tail -n 30 "$daemon_log" >&2 || true
  fi
  stop_everything
  rm -f "$state/quickstart.pid"
  exit 1
}

# ---------------------------------------------------------------- test cloud, web server
if bash testcloud/testcloud.sh status >/dev/null 2>&1; then
  say "using the test cloud already running in $VAPRA_TESTCLOUD_DIR"
else
  bash testcloud/testcloud.sh start || failed "the test cloud did not start"
  touch "$state/cloud_started"
fi
cloud_json=$VAPRA_TESTCLOUD_DIR/cloud.json

# The port of our own server when it still runs; else the first free one from the base up.
if [ -f "$web_state/started" ] && [ -s "$web_state/port" ]; then
  port=$(cat "$web_state/port")
else
  port=$("$py" - "${VAPRA_QUICKSTART_WEB_PORT:-18480}" <<'PY'
import socket, sys
want = int(sys.argv[1])
for port in range(want, want + 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    sys.exit("no free port from %d up" % want)
PY
  ) || failed "no free port for the web server"
fi
base_url=http://127.0.0.1:$port

# Deployment settings: the cloud's endpoints and client, the relay page of our web server,
# and every host path inside the state folder.
"$py" - "$cloud_json" "$VAPRA_DEPLOY_CONF" "$state" "$app" "$vol" "$base_url" "$user" <<'PY'
import grp, json, os, pwd, sys
cloud_json, out, state, app, vol, base, user = sys.argv[1:]
with open(json.load(open(cloud_json))["deploy_conf"]) as f:
    conf = json.load(f)
conf.update({
    "redirect_uri": base + "/relay.html",
    "app_root": app,
    "lock_dir": os.path.join(state, "locks"),
    "share_registry": os.path.join(state, "app_shares.json"),
    "login_log": os.path.join(state, "login.log"),
    "volume_prefix": vol,
    "shares": [{"name": "Home", "path": os.path.join(vol, "volume1", "homes"),
                "recycle_bin": False}],
})
tmp = out + ".tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o640)
with os.fdopen(fd, "w") as f:
    json.dump(conf, f, indent=2)
os.rename(tmp, out)
PY

mkdir -p "$web_state"
echo "$port" >"$web_state/port"
VAPRA_WEB_STATE=$web_state VAPRA_WEB_PORT=$port VAPRA_CGI=$app/bin/vapra_cgi \
  bash scripts/webserver.sh start || failed "the web server did not start"
touch "$web_state/started"

# ---------------------------------------------------------------- the demo NAS user
# useradd and usermod exit 10 while another process holds the password files: retried.
user_tool() {
  local rc
  for _ in $(seq 50); do
    rc=0
    "$@" || rc=$?
    [ "$rc" = 10 ] || return "$rc"
    sleep 0.2
  done
  return "$rc"
}
if ! getent passwd "$user" >/dev/null; then
  say "making the NAS user $user"
  user_tool useradd -M -d "$home" -s /bin/sh -U "$user" || failed "useradd $user failed"
elif [ "$(getent passwd "$user" | cut -d: -f6)" != "$home" ]; then
  user_tool usermod -d "$home" "$user" || failed "usermod $user failed"
fi
group=$(id -gn "$user")
install -d -m 0755 -o "$user" -g "$group" "$home"
# The daemon runs as the user and reads the deployment settings (the client credential too).
chgrp "$group" "$VAPRA_DEPLOY_CONF"

# The cloud account: reused while the cloud knows it. A new account starts a new sync: the
# database of the old one would read its files as deleted on the cloud side.
case "$("${cloudtool[@]}" account "$account")" in
  new)
    say "made a new cloud account for $user"
    "$ctl" stopall 2>>"$state/vapractl.log" || true
    rm -rf "$home/.vapra/test.db" "$home/.vapra/test.db-wal" "$home/.vapra/test.db-shm" \
           "$home/.vapra/time_map"
    ;;
  reused) say "reusing the cloud account of the last run" ;;
  *) failed "no cloud account" ;;
esac

# A NAS login session for the management page (the NAS's own login stands behind this on a
# real NAS), then the cloud login as the page does it: the authorisation page redirects to
# the relay page with a code and the session's one-time state, and the CGI's login window
# stores the login for the session's user.
sid=$("$build/vapra_session" "$user" 2>>"$state/vapractl.log") ||
  failed "no NAS session for $user (see $state/vapractl.log)"
(umask 077; printf '%s/#sid=%s\n' "$base_url" "$sid" >"$state/management_url.txt")
VAPRA_SID=$sid "${cloudtool[@]}" login "$account" "$base_url/cgi/vapra.cgi" ||
  failed "the cloud login through the login window failed (CGI log: $web_state/cgi.log)"
unset sid
say "$user is logged in to the cloud account"

install -d -m 0755 -o "$user" -g "$group" "$sync"
"$py" - "$home/.vapra/vapra_setting.json" "$sync" "$user" <<'PY'
import json, os, pwd, sys
path, root, user = sys.argv[1:]
pw = pwd.getpwnam(user)
settings = {"local_root": root, "size_limit": 0, "upload_limit": 0, "download_limit": 0,
            "upload": True, "download": True, "delete_remote": True, "delete_local": True,
            "version": 2, "filter_extname": [], "user_def_extname": [], "filter_path": []}
try:
    with open(path) as f:
        old = json.load(f)
    if isinstance(old, dict) and old.get("local_root") == root:
        settings = old   # keep what the user changed on the management page
except (OSError, ValueError):
    pass
tmp = path + ".tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(settings, f, indent=2)
    f.flush()
    os.fsync(f.fileno())
os.chown(tmp, pw.pw_uid, pw.pw_gid)
os.rename(tmp, path)
PY

# ---------------------------------------------------------------- samples, daemon
# Fixed contents, written only where missing, so a second run changes nothing.
local_sample=$sync/${samples[0]}
if [ ! -e "$local_sample" ]; then
  printf 'Hello from the NAS: this file was put into the sync folder.\n' >"$local_sample.tmp"
  chown "$user:$group" "$local_sample.tmp"
  mv "$local_sample.tmp" "$local_sample"
fi
if ! "${cloudtool[@]}" has "$account" "${samples[1]}"; then
  printf 'Hello from the cloud: this object was put straight into Swift.\n' >"$state/cloud-sample.txt"
  "${cloudtool[@]}" put "$account" "${samples[1]}" "$state/cloud-sample.txt" ||
    failed "could not put the cloud sample"
fi

"$ctl" enable "$user" 2>>"$state/vapractl.log" || failed "vapractl enable failed"
"$ctl" startall 2>>"$state/vapractl.log" || failed "vapractl startall failed"
say "sync enabled and daemon started for $user"

both_sides() {
  local n
  for n in "${samples[@]}"; do [ -f "$sync/$n" ] || return 1; done
  "${cloudtool[@]}" has "$account" "${samples[@]}"
}
last=""
deadline=$((SECONDS + ${VAPRA_QUICKSTART_TIMEOUT:-300}))
until both_sides; do
  now=$("$ctl" status "$user" 2>/dev/null || echo "(no status yet)")
  if [ "$now" != "$last" ]; then
    printf '%s  vapractl status %s: %s\n' "$(date +%T)" "$user" "$now"
    last=$now
  fi
  [ $SECONDS -lt $deadline ] || failed "the samples did not reach both sides in time"
  sleep 2
done
printf '%s  vapractl status %s: %s\n' "$(date +%T)" "$user" "$("$ctl" status "$user" 2>/dev/null || true)"

cat <<EOF

Both sides hold both samples.
  sync folder:      $sync
  cloud container:  default of the demo account ($("${cloudtool[@]}" list "$account" | tr '\n' ' '))
  daemon log:       $daemon_log
  management page:  $base_url/   (the address with $user's session is in $state/management_url.txt)
  control tool:     VAPRA_DEPLOY_CONF=$VAPRA_DEPLOY_CONF $ctl status $user
  stop everything:  sudo ${VAPRA_QUICKSTART_DIR:+VAPRA_QUICKSTART_DIR=$state }bash $0 stop
EOF

if [ "${VAPRA_QUICKSTART_DETACH:-0}" = 1 ]; then
  rm -f "$state/quickstart.pid"
  exit 0
fi

sleeper=""
on_signal() {
  trap - INT TERM
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
  echo
  stop_everything
  rm -f "$state/quickstart.pid"
  exit 0
}
trap on_signal INT TERM
say "running; press Ctrl-C to stop"
while :; do
  sleep 3600 &
  sleeper=$!
  wait "$sleeper" || true
done
