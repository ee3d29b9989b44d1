#!/usr/bin/env bash
# Runs a command inside a private headless GNOME desktop: see wayland.sh.
exec "$(dirname "$0")/wayland.sh" gnome "$@"
