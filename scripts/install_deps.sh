#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the system needs.
# Idempotent: packages already present are left alone. Run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  # build
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libjson-c-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: clang's libFuzzer and sanitizer runtimes; llvm for the symbolizer and llvm-cov
  clang libclang-rt-14-dev llvm
  # host tools the control library runs
  daemontools dpkg passwd procps psmisc util-linux curl
  # local test cloud: a real Swift all-in-one and its cache
  swift swift-proxy swift-account swift-container swift-object python3-swift
  memcached python3-swiftclient openssl
  # end-to-end tests, peers and the web server
  python3-pytest rclone lighttpd
  # the management page's browser test: Debian's chromium driven by playwright-core from npm
  # (npm below: a nodejs from another source brings its own npm and conflicts with Debian's)
  chromium nodejs
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

command -v npm >/dev/null || apt-get install -y --no-install-recommends npm
# playwright-core for the browser test, at the version pinned in tests/web/package-lock.json.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$top/tests/web/node_modules/playwright-core/package.json" ]; then
  (cd "$top/tests/web" && npm ci --no-audit --no-fund)
fi
