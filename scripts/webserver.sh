#!/usr/bin/env bash
# The management page's web server: Debian's lighttpd on 127.0.0.1 serving the static page
# (web/ of the source tree) and the CGI at /cgi/vapra.cgi.
#   scripts/webserver.sh start|stop|status
# Settings (environment):
#   VAPRA_WEB_STATE   folder for the generated configuration, pid file and logs
#                     (default /tmp/vapra-web)
#   VAPRA_WEB_PORT    port on 127.0.0.1 (default 18480)
#   VAPRA_CGI         the CGI program (default build/vapra_cgi of the source tree)
#   VAPRA_WEB_ROOT    document root (default web/ of the source tree, else an empty folder)
#   VAPRA_DEPLOY_CONF deployment settings handed to the CGI (unset: its built-in default)
#   VAPRA_TIME_SCALE, ASAN_OPTIONS, UBSAN_OPTIONS  handed to the CGI when set
# The server runs as root, as the NAS's web server does, because the CGI changes users'
# files and runs their daemons as them; it listens on 127.0.0.1 only. The CGI's standard
# error (its diagnostics) goes to $VAPRA_WEB_STATE/cgi.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
state=${VAPRA_WEB_STATE:-/tmp/vapra-web}
port=${VAPRA_WEB_PORT:-18480}
cgi=${VAPRA_CGI:-$top/build/vapra_cgi}
conf="$state/lighttpd.conf"
pidfile="$state/lighttpd.pid"

usage() { echo "usage: $0 start|stop|status" >&2; exit 2; }

# A value inside a double-quoted lighttpd string.
lq() { local s=${1//\\/\\\\}; s=${s//\"/\\\"}; printf '"%s"' "$s"; }

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # Only a lighttpd started with this folder's configuration counts.
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$conf" || return 1
  echo "$pid"
}

answers() {
  curl -s -o /dev/null -m 2 "http://127.0.0.1:$port/" 2>/dev/null
}

start() {
  if running_pid >/dev/null; then
    echo "web server already running on 127.0.0.1:$port"
    return 0
  fi
  [ -x "$cgi" ] || { echo "webserver.sh: no CGI program at $cgi" >&2; exit 1; }
  mkdir -p "$state"
  local docroot=${VAPRA_WEB_ROOT:-}
  if [ -z "$docroot" ]; then
    if [ -d "$top/web" ]; then docroot="$top/web"; else docroot="$state/www"; mkdir -p "$docroot"; fi
  fi
  local env_lines=()
  for name in VAPRA_DEPLOY_CONF VAPRA_TIME_SCALE ASAN_OPTIONS UBSAN_OPTIONS; do
    if [ -n "${!name:-}" ]; then env_lines+=("  $(lq "$name") => $(lq "${!name}"),"); fi
  done
  {
    echo 'server.modules = ( "mod_access", "mod_alias", "mod_setenv", "mod_cgi" )'
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $port"
    echo "server.document-root = $(lq "$docroot")"
    echo "server.pid-file = $(lq "$pidfile")"
    echo "server.errorlog = $(lq "$state/error.log")"
    echo "server.breakagelog = $(lq "$state/cgi.log")"
    echo 'index-file.names = ( "index.html" )'
    echo 'mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".js" => "text/javascript",'
    echo '  ".css" => "text/css", ".json" => "application/json", ".png" => "image/png",'
    echo '  ".svg" => "image/svg+xml", ".ico" => "image/x-icon" )'
    echo "alias.url = ( \"/cgi/vapra.cgi\" => $(lq "$cgi") )"
    echo '$HTTP["url"] =~ "^/cgi/" { cgi.assign = ( "" => "" ) }'
    echo 'setenv.add-environment = ('
    if [ "${#env_lines[@]}" -gt 0 ]; then printf '%s\n' "${env_lines[@]}"; fi
    echo ')'
  } > "$conf.tmp"
  mv "$conf.tmp" "$conf"
  lighttpd -tt -f "$conf" >/dev/null
  rm -f "$pidfile"
  lighttpd -f "$conf"
  for _ in $(seq 100); do
    if running_pid >/dev/null && answers; then
      echo "web server on http://127.0.0.1:$port/ (CGI at /cgi/vapra.cgi, state $state)"
      return 0
    fi
    sleep 0.1
  done
  echo "webserver.sh: lighttpd did not come up; see $state/error.log" >&2
  exit 1
}

stop() {
  local pid
  if ! pid=$(running_pid); then
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status)
    if pid=$(running_pid); then echo "running (pid $pid) on 127.0.0.1:$port"; else echo "stopped"; exit 1; fi ;;
  *) usage ;;
esac
