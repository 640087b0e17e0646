#!/usr/bin/env bash
# Builds and runs the fuzz targets of fuzz/ (docs/HACKING.md, "Fuzzing"):
#   scripts/fuzz.sh [TARGET|all] [SECONDS]  fuzz each target SECONDS (default 300), FUZZ_JOBS
#                                           (default 4) at a time; TARGET may be a,b,c
#   scripts/fuzz.sh --smoke                 CI: replay every kept corpus, then fuzz each target 20 s
#                                           (timeout per input 120 s, FUZZ_SMOKE_TIMEOUT)
#   scripts/fuzz.sh --merge [TARGET|all]    keep the found inputs that reach new code in
#                                           fuzz/corpus/<target>/
#   scripts/fuzz.sh --coverage [TARGET|all] line coverage of the project's sources by the corpora
# Inputs found go to $FUZZ_BUILD/work/<target>/, crashes, hangs and leaks to
# $FUZZ_BUILD/findings/<target>/, logs to $FUZZ_BUILD/logs/. The kept corpus is only read,
# except by --merge. Exits non-zero when any target failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${FUZZ_BUILD:-$top/build-fuzz}
covbuild=${FUZZ_COV_BUILD:-$top/build-fuzz-cov}
jobs=${FUZZ_JOBS:-4}
# Limits that make a hang, a runaway allocation or unbounded growth a finding.
limits=(-timeout=5 -rss_limit_mb=512 -malloc_limit_mb=64 -detect_leaks=1)
# A smaller quarantine than ASan's 256 MiB keeps a target's own memory visible under the RSS
# limit; freed memory is still caught when it is used again soon after.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:quarantine_size_mb=64"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The dictionary of each target that has one (fuzz/dict/<name>.dict).
dict_of() {
  case "$1" in
    listing_entry|listing_page|account_answers|settings_file|deploy_settings|request_file|\
      login_state|root_marker|store_info|summary_reader|segment_answers) echo json ;;
    object_headers) echo http ;;
    cgi_request|cgi_actions) echo form ;;
  esac
}

all_targets() {
  local f
  for f in fuzz/*_fuzz.cpp; do
    f=${f##*/}
    echo "${f%_fuzz.cpp}"
  done
}

# "all" (or nothing), or target names separated by commas.
targets_of() {
  local t
  if [ -z "${1:-}" ] || [ "$1" = all ]; then
    all_targets
    return
  fi
  for t in ${1//,/ }; do
    if [ ! -f "fuzz/${t}_fuzz.cpp" ]; then
      echo "no fuzz target '$t' (have: $(all_targets | tr '\n' ' '))" >&2
      exit 2
    fi
    echo "$t"
  done
}

configure() {  # DIR [cmake options]
  local dir=$1
  shift
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DVAPRA_FUZZ=ON -DVAPRA_TESTS=OFF -DVAPRA_BENCH=OFF \
    -DVAPRA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"${BUILD_JOBS:-$(nproc)}" --target vapra_fuzzers >/dev/null
}

# A scratch folder for the files a target writes (memory file system when there is one),
# removed when the target ends however it ends.
with_scratch() {  # COMMAND...
  local parent=/tmp rc=0
  [ -d /dev/shm ] && parent=/dev/shm
  VAPRA_FUZZ_SCRATCH=$(mktemp -d "$parent/vapra-fuzz-run.XXXXXX")
  export VAPRA_FUZZ_SCRATCH
  "$@" || rc=$?
  rm -rf "$VAPRA_FUZZ_SCRATCH"
  return $rc
}

# One run of a target: logs to $build/logs/<target>.log; the exit status is libFuzzer's.
run_target() {  # TARGET SECONDS
  local t=$1 secs=$2 dict
  local work=$build/work/$t findings=$build/findings/$t
  mkdir -p "$work" "$findings" "$build/logs"
  # Mutations stay below 64 KiB (faster runs); larger kept inputs run whole in the replay.
  local args=("${limits[@]}" -close_fd_mask=3 -print_final_stats=1 -max_total_time="$secs"
              -max_len="${FUZZ_MAX_LEN:-65536}" -artifact_prefix="$findings/")
  dict=$(dict_of "$t")
  if [ -n "$dict" ]; then args+=(-dict="$top/fuzz/dict/$dict.dict"); fi
  # New inputs go to the work folder (the first one named); the kept corpus is read only.
  (cd "$build" && "$build/fuzz/$t" "${args[@]}" "$work" "$top/fuzz/corpus/$t") >"$build/logs/$t.log" 2>&1
}

# Replays the kept corpus of a target once, every input whole.
replay_target() {  # TARGET
  local t=$1
  mkdir -p "$build/logs" "$build/findings/$t"
  (cd "$build" && "$build/fuzz/$t" "${limits[@]}" -close_fd_mask=3 -runs=0 \
    -artifact_prefix="$build/findings/$t/" "$top/fuzz/corpus/$t") >"$build/logs/$t.replay.log" 2>&1
}

# Runs "FUNCTION TARGET ARGS..." for each target, $jobs at a time; prints one line per target.
parallel() {  # FUNCTION ARGS... -- TARGETS...
  local fn=() t failed=0
  while [ "$1" != -- ]; do fn+=("$1"); shift; done
  shift
  mkdir -p "$build/logs"
  for t in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    rm -f "$build/logs/$t.status"
    { set +e; with_scratch "${fn[0]}" "$t" "${fn[@]:1}"; echo $? >"$build/logs/$t.status"; } &
  done
  wait
  for t in "$@"; do
    if [ "$(cat "$build/logs/$t.status" 2>/dev/null)" = 0 ]; then
      summary "$t" ok
    else
      summary "$t" FAILED
      failed=1
    fi
  done
  return $failed
}

# "<target> <result> execs <n> cov <edges> ft <features> corpus <inputs>" from the log.
summary() {  # TARGET RESULT
  local log=$build/logs/$1.log execs=- cov=- ft=- corp=-
  if [ -f "$log" ]; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
    ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
    corp=$( (grep -o 'corp: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  fi
  printf '%-16s %-7s execs %-10s cov %-6s ft %-6s corpus %s\n' "$1" "$2" "${execs:--}" "${cov:--}" \
    "${ft:--}" "${corp:--}"
  if [ "$2" = FAILED ]; then
    tail -n 40 "$log" 2>/dev/null || true
    ls "$build/findings/$1" 2>/dev/null || true
  fi
}

smoke_target() {  # TARGET SECONDS
  replay_target "$1" || { cat "$build/logs/$1.replay.log"; return 1; }
  run_target "$1" "$2"
}

coverage() {  # TARGETS...
  configure "$covbuild" -DVAPRA_FUZZ_COVERAGE=ON
  local profdata cov t
  profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
  cov=$(command -v llvm-cov || command -v llvm-cov-14)
  rm -rf "$covbuild/prof" && mkdir -p "$covbuild/prof" "$covbuild/report"
  for t in "$@"; do
    local dirs=("$top/fuzz/corpus/$t")
    [ -d "$build/work/$t" ] && dirs+=("$build/work/$t")
    (cd "$covbuild" && LLVM_PROFILE_FILE="$covbuild/prof/$t-%p.profraw" \
      with_scratch "$covbuild/fuzz/$t" -runs=0 -close_fd_mask=3 "${dirs[@]}") >"$covbuild/prof/$t.log" 2>&1 || true
    "$profdata" merge -sparse "$covbuild/prof/$t"-*.profraw -o "$covbuild/prof/$t.profdata"
    # Per function of our sources (not fuzz/): the functions the corpus reached, with the
    # lines of each it ran.
    local sources=()
    mapfile -t sources < <(cd "$top" && ls host/*.cpp src/{foundation,local,cloud,control,vapra_cgi,vaprad}/*.cpp | sed "s|^|$top/|")
    "$cov" report -show-functions -Xdemangler=c++filt "$covbuild/fuzz/$t" \
      -instr-profile="$covbuild/prof/$t.profdata" "${sources[@]}" >"$covbuild/report/$t.txt"
    echo "== $t: functions of our sources reached (lines run of lines; full report: $covbuild/report/$t.txt)"
    awk '/^File / { f = $2; gsub(/.*\/(src|host)\//, "", f); gsub(/[:\x27]/, "", f) }
         NF >= 10 && $(NF-3) ~ /%$/ && $(NF-3) != "0.00%" && $1 != "Name" && $1 != "TOTAL" {
           n = NF - 9; name = $1; for (i = 2; i <= n; ++i) name = name " " $i
           sub(/\(.*/, "", name)
           printf "  %-18s %-44s %4d of %4d (%s)\n", f, name, $(NF-5) - $(NF-4), $(NF-5), $(NF-3) }' \
      "$covbuild/report/$t.txt"
  done
}

mode=run
case "${1:-}" in
  --smoke|--merge|--coverage) mode=${1#--}; shift ;;
esac

case "$mode" in
  run)
    mapfile -t list < <(targets_of "${1:-all}")
    configure "$build"
    parallel run_target "${2:-300}" -- "${list[@]}"
    ;;
  smoke)
    # A loaded machine can slow one input many times over: here the timeout only catches a
    # real hang (by-hand runs keep 5 s, where a slow input is a finding).
    limits=("${limits[@]/#-timeout=*/-timeout=${FUZZ_SMOKE_TIMEOUT:-120}}")
    mapfile -t list < <(all_targets)
    configure "$build"
    parallel smoke_target 20 -- "${list[@]}"
    ;;
  merge)
    mapfile -t list < <(targets_of "${1:-all}")
    configure "$build"
    for t in "${list[@]}"; do
      [ -d "$build/work/$t" ] || continue
      (cd "$build" && with_scratch "$build/fuzz/$t" "${limits[@]}" -close_fd_mask=3 -merge=1 \
        "$top/fuzz/corpus/$t" "$build/work/$t") >"$build/logs/$t.merge.log" 2>&1
      echo "$t: $(ls "fuzz/corpus/$t" | wc -l) kept inputs"
    done
    ;;
  coverage)
    mapfile -t list < <(targets_of "${1:-all}")
    coverage "${list[@]}"
    ;;
esac
