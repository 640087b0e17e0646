#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format 14 and the tree's .clang-format.
#   scripts/format.sh [FILE...]           rewrite the files (default: every tracked *.cpp *.h *.c
#                                         in src/ host/ tests/ fuzz/ bench/)
#   scripts/format.sh --check [FILE...]   change nothing; list the files that differ, exit 1 if any
# Another clang-format major version lays code out differently, so only 14 is accepted
# (CLANG_FORMAT names the binary; default clang-format-14, else clang-format).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
case "${1:-}" in
-*) echo "usage: scripts/format.sh [--check] [FILE...]" >&2; exit 2 ;;
esac

tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
    tool=$(command -v clang-format-14 || command -v clang-format || true)
fi
if [ -z "$tool" ] || ! version=$("$tool" --version 2>/dev/null); then
    echo "format.sh: clang-format 14 not found (Debian package clang-format; or set CLANG_FORMAT)" >&2
    exit 2
fi
if ! [[ $version =~ version\ 14\. ]]; then
    echo "format.sh: $tool is not clang-format 14: $version" >&2
    exit 2
fi

files=()
if [ "$#" -gt 0 ]; then
    for f in "$@"; do
        case "$f" in
        /*) files+=("$f") ;;
        *) files+=("$PWD/$f") ;;
        esac
    done
else
    cd "$top"
    # Tracked files only: build folders and scratch files are never touched.
    while IFS= read -r -d '' f; do
        files+=("$f")
    done < <(git ls-files -z -- 'src/*.cpp' 'src/*.h' 'src/*.c' 'host/*.cpp' 'host/*.h' 'host/*.c' \
        'tests/*.cpp' 'tests/*.h' 'tests/*.c' 'fuzz/*.cpp' 'fuzz/*.h' 'fuzz/*.c' \
        'bench/*.cpp' 'bench/*.h' 'bench/*.c')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
# The tree's style file, wherever the files are.
style="--style=file:$top/.clang-format"

jobs=$(nproc 2>/dev/null || echo 1)
[ "$jobs" -le 4 ] || jobs=4

if [ "$check" = 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$tool" -i "$style"
    exit 0
fi

# One line per file whose formatted text differs from what is on disk (the inner script is
# quoted on purpose: sh expands it).
# shellcheck disable=SC2016
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" sh -c '
    tool=$1; style=$2; shift 2
    for f; do
        "$tool" "$style" "$f" | cmp -s - "$f" || echo "$f"
    done' sh "$tool" "$style" | sort)
if [ -n "$differ" ]; then
    echo "$differ"
    echo "format.sh: $(echo "$differ" | wc -l) file(s) need formatting: run scripts/format.sh" >&2
    exit 1
fi
