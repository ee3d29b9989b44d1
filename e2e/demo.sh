#!/usr/bin/env bash
# The demo: until the live session exists it runs what is there and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Quenza-Demo: Die Live-Sitzung (Werkstatt-Dienst, WebRTC, Technikerseite) ist noch nicht gebaut."
echo "Quenza-Demo: Es laufen die vorhandenen Tests des Kerns:"
ctest --preset release
