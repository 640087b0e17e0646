#!/usr/bin/env bash
# Starts, stops or checks the local test cloud: a real Swift all-in-one (Debian packages) with
# tempauth and memcached, our OAuth/account emulator and the fault proxy, all on 127.0.0.1.
# State lives in $VAPRA_TESTCLOUD_DIR (default /tmp/vapra-testcloud). `start` reuses a healthy
# cloud of the same folder; `stop` stops only the processes recorded in that folder.
# Benchmarks: VAPRA_TESTCLOUD_BENCH=1 (proxy 8 workers, backends 4), or set
# VAPRA_TESTCLOUD_PROXY_WORKERS / VAPRA_TESTCLOUD_BACKEND_WORKERS; the container updater's
# sweep interval (s) is VAPRA_TESTCLOUD_UPDATER_INTERVAL (2, benchmarks 300). Ports: README.md.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DIR=${VAPRA_TESTCLOUD_DIR:-/tmp/vapra-testcloud}
PY=/usr/bin/python3
START_TIMEOUT=${VAPRA_TESTCLOUD_START_TIMEOUT:-180}

case "$DIR" in
  /*) ;;
  *) echo "testcloud: VAPRA_TESTCLOUD_DIR must be an absolute path" >&2; exit 2 ;;
esac
DIR=${DIR%/}
if [ -z "$DIR" ]; then echo "testcloud: refusing to use /" >&2; exit 2; fi

if [ "${VAPRA_TESTCLOUD_BENCH:-0}" = 1 ]; then
  PROXY_WORKERS=${VAPRA_TESTCLOUD_PROXY_WORKERS:-8}
  BACKEND_WORKERS=${VAPRA_TESTCLOUD_BACKEND_WORKERS:-4}
  UPDATER_INTERVAL=${VAPRA_TESTCLOUD_UPDATER_INTERVAL:-300}
else
  PROXY_WORKERS=${VAPRA_TESTCLOUD_PROXY_WORKERS:-2}
  BACKEND_WORKERS=${VAPRA_TESTCLOUD_BACKEND_WORKERS:-1}
  UPDATER_INTERVAL=${VAPRA_TESTCLOUD_UPDATER_INTERVAL:-2}
fi

RUN=$DIR/run
LOG=$DIR/log
# Stop order: front first so nothing new reaches the storage servers.
SERVICES=(emulator proxy object-updater container-updater object container account memcached)

cloud_get() {  # cloud_get KEY -> value from cloud.json ("" if missing)
  [ -f "$DIR/cloud.json" ] || { echo ""; return 0; }
  "$PY" -c 'import json,sys
try:
    v = json.load(open(sys.argv[1])).get(sys.argv[2], "")
except Exception:
    v = ""
print(v)' "$DIR/cloud.json" "$1"
}

# A recorded pid counts only while it is alive and its command line names this folder.
our_pid() {
  local f=$RUN/$1.pid pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null || true)
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$DIR/" || return 1
  echo "$pid"
}

# Started and not yet dead (right after the fork the command line is still the shell's).
alive() {
  local pid
  pid=$(cat "$RUN/$1.pid" 2>/dev/null || true)
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  kill -0 "$pid" 2>/dev/null
}

healthy() {
  local s url
  for s in "${SERVICES[@]}"; do our_pid "$s" >/dev/null || return 1; done
  url=$(cloud_get emulator_url)
  [ -n "$url" ] || return 1
  curl -sf --max-time 5 "$url/_test/health?deep=1" >/dev/null 2>&1
}

stop_all() {
  local s pid pids=() deadline
  for s in "${SERVICES[@]}"; do
    if pid=$(our_pid "$s"); then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  deadline=$((SECONDS + 20))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  done
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      # Swift servers lead their own process group (they call setsid); take the workers too.
      if [ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$pid" ]; then
        kill -KILL -- "-$pid" 2>/dev/null || true
      else
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
  done
  rm -f "$RUN"/*.pid
}

launch() {  # launch NAME CMD... : background, own session, output to the log, pid recorded
  local name=$1; shift
  setsid "$@" </dev/null >"$LOG/$name.log" 2>&1 8<&- 9>&- &
  echo $! >"$RUN/$name.pid"
}

start() {
  if healthy; then
    if [ "$(cloud_get proxy_workers)" = "$PROXY_WORKERS" ] &&
       [ "$(cloud_get backend_workers)" = "$BACKEND_WORKERS" ] &&
       [ "$(cloud_get updater_interval)" = "$UPDATER_INTERVAL" ]; then
      echo "testcloud: already running in $DIR ($(cloud_get swift_url), $(cloud_get emulator_url))"
      return 0
    fi
    echo "testcloud: restarting with proxy workers $PROXY_WORKERS, backend workers $BACKEND_WORKERS, updater interval $UPDATER_INTERVAL s"
  fi
  stop_all
  rm -rf "${DIR:?}/srv" "${DIR:?}/etc" "${DIR:?}/cache" "${DIR:?}/tls" "$RUN" "$LOG" \
         "$DIR/cloud.json" "$DIR/deploy.json" "$DIR/deploy_https.json"
  mkdir -p "$RUN" "$LOG"
  # Clouds of other folders choose their ports the same way: one at a time chooses free
  # ports and holds the lock until its servers listen on them.
  local portlock=${TMPDIR:-/tmp}/vapra-testcloud-ports.lock
  : >>"$portlock" 2>/dev/null || true
  exec 8<"$portlock"
  flock -w 300 8 || { echo "testcloud: $portlock stayed locked" >&2; return 1; }
  local t0=$SECONDS base
  base=$("$PY" "$HERE/setup_cloud.py" --dir "$DIR" --proxy-workers "$PROXY_WORKERS" \
         --backend-workers "$BACKEND_WORKERS" --updater-interval "$UPDATER_INTERVAL") || { echo "testcloud: setup failed" >&2; return 1; }
  local mc_port; mc_port=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"]["memcached"])' "$DIR/cloud.json")
  local me; me=$(id -un)

  launch memcached memcached -l 127.0.0.1 -p "$mc_port" -U 0 -m 64 -c 1024 -u "$me" -P "$RUN/memcached.mcpid"
  launch account swift-account-server "$DIR/etc/account-server.conf" -v
  launch container swift-container-server "$DIR/etc/container-server.conf" -v
  launch object swift-object-server "$DIR/etc/object-server.conf" -v
  launch proxy swift-proxy-server "$DIR/etc/proxy-server.conf" -v
  launch container-updater swift-container-updater "$DIR/etc/container-server.conf" -v
  launch object-updater swift-object-updater "$DIR/etc/object-server.conf" -v
  launch emulator "$PY" "$HERE/emulator.py" --cloud "$DIR/cloud.json"

  local deadline=$((SECONDS + START_TIMEOUT)) s
  until healthy; do
    for s in "${SERVICES[@]}"; do
      if ! alive "$s"; then
        echo "testcloud: $s did not stay up; last lines of $LOG/$s.log:" >&2
        tail -n 20 "$LOG/$s.log" >&2 || true
        stop_all
        return 1
      fi
    done
    if [ $SECONDS -ge $deadline ]; then
      echo "testcloud: not ready after ${START_TIMEOUT}s (logs in $LOG)" >&2
      stop_all
      return 1
    fi
    sleep 0.1
  done
  exec 8<&-
  echo "testcloud: ready in $((SECONDS - t0))s in $DIR (port base $base, proxy workers $PROXY_WORKERS, backend workers $BACKEND_WORKERS)"
}

status() {
  if healthy; then
    echo "testcloud: running in $DIR ($(cloud_get swift_url), $(cloud_get emulator_url))"
    return 0
  fi
  echo "testcloud: not running in $DIR"
  return 1
}

cmd=${1:-}
case "$cmd" in
  start|stop|status) ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
mkdir -p "$DIR"
# One start/stop per folder at a time.
exec 9>"$DIR/.lock"
flock -w 600 9 || { echo "testcloud: $DIR is locked" >&2; exit 1; }
case "$cmd" in
  start) start ;;
  stop) stop_all; rm -rf "${DIR:?}/srv"; echo "testcloud: stopped ($DIR)" ;;
  status) status ;;
esac
