#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb of its own on a free display number.
# Without Xvfb the command runs without a display (the desktop tests then skip).
set -euo pipefail
# An X11 session, even when started from a Wayland desktop: otherwise the program would take
# the desktop's portal instead of this display.
unset WAYLAND_DISPLAY
export XDG_SESSION_TYPE=x11
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb fehlt: die Desktop-Tests laufen ohne Anzeige und werden übersprungen." >&2
  unset DISPLAY
  exec "$@"
fi
dir=$(mktemp -d)
# -noreset: otherwise the server resets whenever its last client leaves.
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$dir/nr" 2>"$dir/log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/nr" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
  sleep 0.025
done
DISPLAY=":$(head -n1 "$dir/nr")"
export DISPLAY
"$@"
