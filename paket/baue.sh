#!/usr/bin/env bash
# Builds the Debian packages of a build folder into <build>/pakete (./dev paket and the tests).
set -euo pipefail
bau=$(cd "${1:?Aufruf: paket/baue.sh BUILD-ORDNER}" && pwd)
aus="$bau/pakete"
rm -rf "$aus"
mkdir -p "$aus"
if ! cpack --config "$bau/CPackConfig.cmake" -B "$aus" >"$aus/cpack.log" 2>&1; then
  cat "$aus/cpack.log" >&2
  exit 1
fi
rm -rf "$aus/_CPack_Packages"
ls "$aus"/*.deb
