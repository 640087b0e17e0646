#!/usr/bin/env bash
# Remote side benchmark on a loopback Swift (a test cloud of its own, started in benchmark
# mode): one remote index pass over OBJECTS objects (pages of 1,000 unless the deployment says otherwise), and a SIZE_MIB upload and
# download through VapraApiFSM against curl on the same object in the same run.
#   bench/remote_bench.sh [BUILD_DIR]
# Environment: OBJECTS (100000), SIZE_MIB (1024), ROUNDS (2), VAPRA_BENCH_CLOUD_DIR
# (/tmp/vapra-benchcloud), FILL_THREADS (32), FILL_ONLY=1 (stop after the fill). The filled
# user is kept in the cloud folder and reused by later runs while that cloud runs (filling
# 100,000 objects took about 18 minutes here); `testcloud/testcloud.sh stop` with that
# folder ends the cloud and drops its storage.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/.." && pwd)
BUILD=${1:-${VAPRA_BUILD_DIR:-$SRC/build}}
BIN=$BUILD/bench/remote_bench
OBJECTS=${OBJECTS:-100000}
SIZE_MIB=${SIZE_MIB:-1024}
ROUNDS=${ROUNDS:-2}
PY=/usr/bin/python3
export VAPRA_TESTCLOUD_DIR=${VAPRA_BENCH_CLOUD_DIR:-/tmp/vapra-benchcloud}
[ -x "$BIN" ] || { echo "remote_bench: build $BIN first" >&2; exit 2; }

VAPRA_TESTCLOUD_BENCH=1 "$SRC/testcloud/testcloud.sh" start
jget() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
CLOUD=$VAPRA_TESTCLOUD_DIR/cloud.json
EMU=$(jget "$CLOUD" emulator_url)
export VAPRA_DEPLOY_CONF=$(jget "$CLOUD" deploy_conf)

# One user per object count, kept for later runs.
USERFILE=$VAPRA_TESTCLOUD_DIR/remote_bench_user_$OBJECTS.json
# A user of an earlier cloud (a stop removes the storage) no longer exists: make a new one.
if [ -s "$USERFILE" ] && ! curl -sS -f -o /dev/null -I -H "X-Auth-Token: $(jget "$USERFILE" swift_token)" \
    "$(jget "$USERFILE" storage_url)/default" 2>/dev/null; then
  rm -f "$USERFILE"
fi
if [ ! -s "$USERFILE" ]; then
  curl -sS -f -X POST -H 'Content-Type: application/json' -d '{}' "$EMU/_test/user" >"$USERFILE.new"
  mv "$USERFILE.new" "$USERFILE"
fi
STORAGE=$(jget "$USERFILE" storage_url)
TOKEN=$(jget "$USERFILE" swift_token)
WORK=$(mktemp -d /tmp/vapra-remote-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/.vapra"
jget "$USERFILE" auth_json >"$WORK/.vapra/auth.json"
chmod 600 "$WORK/.vapra/auth.json"

echo "== fill: $OBJECTS objects (+ one folder object per 1000)"
"$PY" "$HERE/remote_fill.py" "$STORAGE" "$TOKEN" "$OBJECTS" "${FILL_THREADS:-32}"
[ "${FILL_ONLY:-0}" = 1 ] && exit 0

echo "== index pass"
/usr/bin/time -f "index_max_rss_time %M KiB" "$BIN" index "$WORK" 2>&1

echo "== transfer: $SIZE_MIB MiB, $ROUNDS rounds (VapraApiFSM vs curl, same object)"
# Within a round the two tools take turns on the same object; the order of the downloads
# alternates between rounds and dirty pages are flushed first, so neither tool always reads
# an object whose upload is still being written back.
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/big.bin"
OUT=$WORK/transfer.txt
fsm_get() { "$BIN" get "$WORK" /bench-big.bin | sed "s/^/round${r}_fsm_/" | tee -a "$OUT"; }
curl_get() {
  curl -sS -f -o "$WORK/curl-dl.bin" -H "X-Auth-Token: $TOKEN" \
    -w "round${r}_curl_get_time %{time_total} s\n" "$STORAGE/default/bench-big.bin" | tee -a "$OUT"
  rm -f "$WORK/curl-dl.bin"
}
for r in $(seq 1 "$ROUNDS"); do
  "$BIN" put "$WORK" "$WORK/big.bin" /bench-big.bin | sed "s/^/round${r}_fsm_/" | tee -a "$OUT"
  curl -sS -f -o /dev/null -X PUT -T "$WORK/big.bin" -H "X-Auth-Token: $TOKEN" \
    -w "round${r}_curl_put_time %{time_total} s\n" "$STORAGE/default/bench-big.bin" | tee -a "$OUT"
  sync
  if [ $((r % 2)) = 1 ]; then fsm_get; curl_get; else curl_get; fsm_get; fi
done
curl -sS -o /dev/null -X DELETE -H "X-Auth-Token: $TOKEN" "$STORAGE/default/bench-big.bin" || true
# Best time of each tool and direction, and VapraApiFSM's rate as a share of curl's.
"$PY" - "$OUT" "$SIZE_MIB" <<'PYEOF'
import re, sys
best, total, rounds = {}, {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"round\d+_(fsm|curl)_(put|get)_time ([0-9.]+)", line)
    if m:
        k = (m.group(1), m.group(2))
        best[k] = min(best.get(k, 1e9), float(m.group(3)))
        total[k] = total.get(k, 0) + float(m.group(3))
        rounds[k] = rounds.get(k, 0) + 1
size = float(sys.argv[2])
for d in ("put", "get"):
    f, c = best.get(("fsm", d)), best.get(("curl", d))
    if f and c:
        print("best_%s fsm %.1f MiB/s curl %.1f MiB/s share %.0f%%" % (d, size / f, size / c, 100 * c / f))
    f, c = total.get(("fsm", d)), total.get(("curl", d))
    if f and c:
        n = rounds[("fsm", d)]
        print("all_rounds_%s fsm %.1f MiB/s curl %.1f MiB/s share %.0f%%" % (
            d, n * size / f, rounds[("curl", d)] * size / c, 100 * (c / rounds[("curl", d)]) / (f / n)))
PYEOF
