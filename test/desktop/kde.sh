#!/usr/bin/env bash
# Runs a command inside a private headless KDE Plasma desktop (KWin): see wayland.sh.
exec "$(dirname "$0")/wayland.sh" kde "$@"
