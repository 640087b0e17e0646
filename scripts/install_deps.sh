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
  # host tools the control library runs
  daemontools dpkg passwd procps psmisc util-linux curl
  # local test cloud: a real Swift all-in-one and its cache
  swift swift-proxy swift-account swift-container swift-object python3-swift
  memcached python3-swiftclient openssl
  # end-to-end tests, peers and the web server
  python3-pytest rclone lighttpd
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
