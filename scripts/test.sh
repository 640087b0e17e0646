#!/usr/bin/env bash
# Installs what is needed, builds the tests with AddressSanitizer+UndefinedBehaviorSanitizer
# and runs them all, replays the fuzz corpora and fuzzes every target briefly (clang), then
# runs the multithreaded tests again under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install_deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

bash scripts/build.sh build-asan -DVAPRA_SANITIZE=address -DVAPRA_WERROR=ON -DVAPRA_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs")

bash scripts/fuzz.sh --smoke

bash scripts/build.sh build-tsan -DVAPRA_SANITIZE=thread -DVAPRA_BENCH=OFF
(cd build-tsan && ctest --output-on-failure -j"$jobs")
