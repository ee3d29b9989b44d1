#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus that starts no services of the machine, so the
# stand-ins the tests register are the only ones; without dbus-run-session it runs without a bus
# (the bus tests then skip).
set -euo pipefail
if ! command -v dbus-run-session >/dev/null 2>&1; then
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$@"
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/bus.conf" <<KONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
KONF
dbus-run-session --config-file="$dir/bus.conf" -- "$@"
