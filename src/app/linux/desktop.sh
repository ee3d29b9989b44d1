#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus and a private Xvfb (xvfb.sh). Without
# dbus-run-session the command runs without a bus (the window tests then skip).
set -euo pipefail
xvfb="$(dirname "$0")/../../../test/desktop/xvfb.sh"
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "dbus-run-session fehlt: die Fenster-Tests laufen ohne Sitzungsbus und werden übersprungen." >&2
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$xvfb" "$@"
fi
exec dbus-run-session -- "$xvfb" "$@"
