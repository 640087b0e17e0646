#!/usr/bin/env bash
# Installs what is needed, builds, and starts the sync daemon for a throw-away home folder,
# showing its log until it ends. Without a cloud login the daemon stops by itself after
# about 20 s ("User isn't Login"); press Ctrl-C to stop it earlier.
#   sudo bash scripts/quickstart.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install_deps.sh
bash scripts/build.sh build -DVAPRA_TESTS=OFF -DVAPRA_BENCH=OFF

work=$(mktemp -d /tmp/vapra-quickstart.XXXXXX)
home="$work/home"
mkdir -p "$home/vapra"
# Deployment settings for this run: host locks and share registry inside the throw-away folder.
cat > "$work/deploy.json" <<JSON
{
  "lock_dir": "$work/locks",
  "share_registry": "$work/app_shares.json",
  "shares": [ { "name": "Home", "path": "$work", "recycle_bin": false } ]
}
JSON
log="$work/vapra_log.txt"

echo "vaprad for HOME=$home (sync folder $home/vapra), log $log"
HOME="$home" USER="${SUDO_USER:-${USER:-vapra}}" VAPRA_DEPLOY_CONF="$work/deploy.json" \
  "$top/build/vaprad" "$log" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
for _ in $(seq 50); do [ -s "$log" ] && break; sleep 0.1; done
tail -n +1 -f --pid="$pid" "$log" || true
status=0
wait "$pid" || status=$?
echo "vaprad ended with status $status; its files are in $home/.vapra"
