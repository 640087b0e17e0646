#!/usr/bin/env bash
# Puts the built programs and the package scripts into an app root:
#   scripts/install_app.sh APP_ROOT [BUILD_DIR]
# APP_ROOT gets bin/ (vaprad, vapractl, vapra_cgi when built, addcron.sh, delcron.sh) and etc/
# with an empty global user list unless one exists. BUILD_DIR defaults to build/.
# The folders are made readable for everyone: daemons run as the users and exec bin/vaprad.
# Point the programs at a non-default root with the deployment setting "app_root".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?usage: install_app.sh APP_ROOT [BUILD_DIR]}
build=${2:-$top/build}

[ -x "$build/vaprad" ] || echo "install_app.sh: no vaprad in $build; bin/vaprad left out" >&2
install -d -m 0755 "$root" "$root/bin" "$root/etc"
for prog in vaprad vapractl vapra_cgi; do
  if [ -x "$build/$prog" ]; then
    install -m 0755 "$build/$prog" "$root/bin/$prog"
  fi
done
install -m 0755 "$top/scripts/package/addcron.sh" "$top/scripts/package/delcron.sh" "$root/bin/"
if [ ! -e "$root/etc/vapra_setting.json" ]; then
  printf '{ "user": [ ] }\n' > "$root/etc/vapra_setting.json"
  chmod 0644 "$root/etc/vapra_setting.json"
fi
