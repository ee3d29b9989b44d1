#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus; without dbus-run-session it runs without one
# (the bus tests then skip).
set -euo pipefail
if ! command -v dbus-run-session >/dev/null 2>&1; then
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$@"
fi
exec dbus-run-session -- "$@"
