#!/usr/bin/env bash
# Runs a command inside a private headless GNOME Wayland desktop:
#
#   gnome.sh COMMAND [ARG...]
#
# A private runtime folder, home and session bus of its own; in it PipeWire, WirePlumber and
# `mutter --headless --wayland --no-x11` with one virtual monitor (connector Meta-0). The desktop
# portals (xdg-desktop-portal, -gnome) are started by the bus when first called. The command sees
#   XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP=GNOME, XDG_RUNTIME_DIR, HOME,
#   DBUS_SESSION_BUS_ADDRESS, GSETTINGS_BACKEND=memory, no DISPLAY,
#   QUENZA_GNOME_WERKZEUG  the folder of the test tools (run them with /usr/bin/python3):
#       token.py UUID           seeds a ScreenCast restore token, so the portal shows no dialog
#       dialog.py zulassen|ablehnen rd|sc [s]   answers the portal's dialog by clicking it
#       fenster.py              a full-screen window in four known colours; logs its input events
#       bild.py DATEI.png       a screenshot of the monitor (mutter's own API, no portal)
#   QUENZA_GNOME_PROTOKOLL  the folder of the desktop's logs (gone afterwards unless set by the caller)
# Settings (environment): QUENZA_GNOME_MONITOR=1280x800 (the dialog clicks assume this size),
#   QUENZA_GNOME_OHNE_PORTAL=1: the bus cannot start xdg-desktop-portal (a desktop without portal).
# Exits 77 (skipped) when a part of the desktop is not installed, otherwise with the command's code.
# Everything started is stopped by process id at the end, including what the bus activated; a
# watcher of its own does the same when this script is killed without a chance to (SIGKILL, as
# ctest does at its time-out).
set -euo pipefail
hier=$(cd "$(dirname "$0")" && pwd)

# Processes carrying the runtime folder $wurzel/run in their environment are ours: the ones
# started here and the ones the bus activated (portals, permission store, document portal).
# Read with builtins only: a program started from here would carry the folder itself.
unsere_pids() {
  local p z
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    while IFS= read -r -d '' z; do
      [ "$z" = "XDG_RUNTIME_DIR=$wurzel/run" ] && { echo "$p"; break; }
    done 2>/dev/null <"/proc/$p/environ" || true
  done
}
aufraeumen() {
  local pids
  pids=$(unsere_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 40); do
      pids=$(unsere_pids)
      [ -z "$pids" ] && break
      sleep 0.05
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  # The document portal's FUSE mount outlives its process.
  if grep -qF " $wurzel/run/doc " /proc/mounts; then
    fusermount3 -u "$wurzel/run/doc" 2>/dev/null || umount -l "$wurzel/run/doc" 2>/dev/null || true
  fi
  rm -rf "$wurzel/run" "$wurzel/home" "$wurzel/dienste" "$wurzel/bus.conf" 2>/dev/null || true
  [ -n "$eigene_protokolle" ] || rm -rf "$wurzel/protokoll" 2>/dev/null || true
  rmdir "$wurzel" 2>/dev/null || true
}

# The watcher: waits for the script (pid $2) to end, then clears up what is left of its run.
if [ "${1:-}" = "--waechter" ]; then
  haupt=$2 wurzel=$3 eigene_protokolle=${4:-}
  tail --pid="$haupt" -s 0.2 -f /dev/null
  [ -d "$wurzel" ] && aufraeumen
  exit 0
fi

if [ "${1:-}" != "--innen" ]; then
  fehlt=()
  for p in dbus-run-session dbus-update-activation-environment gdbus pipewire wireplumber mutter; do
    command -v "$p" >/dev/null 2>&1 || fehlt+=("$p")
  done
  for p in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome; do
    [ -x "$p" ] || fehlt+=("$p")
  done
  /usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0"); gi.require_version("Gst", "1.0")
from gi.repository import Gtk, Gst' >/dev/null 2>&1 || fehlt+=(python3-gi/gtk/gst)
  if [ ${#fehlt[@]} -gt 0 ]; then
    echo "gnome.sh: nicht installiert: ${fehlt[*]} (übersprungen)" >&2
    exit 77
  fi
  [ $# -gt 0 ] || { echo "gnome.sh: kein Befehl" >&2; exit 2; }

  wurzel=$(mktemp -d /tmp/quenza-gnome.XXXXXX)
  mkdir -p "$wurzel/run" "$wurzel/home" "$wurzel/dienste"
  chmod 700 "$wurzel/run"
  eigene_protokolle=${QUENZA_GNOME_PROTOKOLL:-}
  export QUENZA_GNOME_PROTOKOLL=${eigene_protokolle:-$wurzel/protokoll}
  mkdir -p "$QUENZA_GNOME_PROTOKOLL"

  trap aufraeumen EXIT
  # In a session of its own, so that a kill of our process group spares it; started before the
  # runtime folder is exported, so that it is not one of ours. Its output goes nowhere: ctest
  # would wait for the pipe.
  setsid "$0" --waechter $$ "$wurzel" "$eigene_protokolle" </dev/null >/dev/null 2>&1 &
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 141' PIPE
  trap 'exit 143' TERM

  # Only the machine's session services, minus the portal if asked; nothing from $HOME.
  for d in /usr/share/dbus-1/services/*.service; do
    [ -e "$d" ] || continue
    case $(basename "$d") in
      org.freedesktop.portal.Desktop.service) [ -n "${QUENZA_GNOME_OHNE_PORTAL:-}" ] && continue ;;
      org.freedesktop.systemd1.service) continue ;;
    esac
    ln -s "$d" "$wurzel/dienste/"
  done
  cat >"$wurzel/bus.conf" <<KONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$wurzel/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$wurzel/dienste</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
KONF

  unset DISPLAY WAYLAND_SOCKET
  export XDG_RUNTIME_DIR=$wurzel/run HOME=$wurzel/home XDG_CONFIG_HOME=$wurzel/home/.config \
    XDG_DATA_HOME=$wurzel/home/.local/share XDG_CACHE_HOME=$wurzel/home/.cache \
    XDG_STATE_HOME=$wurzel/home/.local/state XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME \
    WAYLAND_DISPLAY=wayland-quenza GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none \
    QUENZA_GNOME_WERKZEUG=$hier/gnome
  set +e
  # The bus and what it starts write to a log; the command keeps our standard error (fd 3).
  dbus-run-session --config-file="$wurzel/bus.conf" -- "$0" --innen "$@" 3>&2 2>"$QUENZA_GNOME_PROTOKOLL/bus.log"
  rc=$?
  set -e
  exit $rc
fi

# Inside the private bus.
shift
exec 2>&3 3>&-
P=$QUENZA_GNOME_PROTOKOLL
gestartet=()
ende() {
  local p
  for p in "${gestartet[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${gestartet[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap ende EXIT
zeige_protokolle() {
  local f
  for f in "$P"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f") (Ende)" >&2
    tail -n 25 "$f" >&2
  done
}

pipewire >"$P/pipewire.log" 2>&1 &
gestartet+=($!)
# WirePlumber gives up when PipeWire is not there yet, and without it no stream gets linked.
for _ in $(seq 200); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.05
done
wireplumber >"$P/wireplumber.log" 2>&1 &
wireplumber_pid=$!
gestartet+=("$wireplumber_pid")
mutter --headless --wayland --no-x11 --wayland-display="$WAYLAND_DISPLAY" \
  --virtual-monitor "${QUENZA_GNOME_MONITOR:-1280x800}" >"$P/mutter.log" 2>&1 &
mutter_pid=$!
gestartet+=("$mutter_pid")

bereit=
for _ in $(seq 300); do
  if [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] &&
    gdbus introspect --session -d org.gnome.Mutter.RemoteDesktop -o /org/gnome/Mutter/RemoteDesktop \
      >/dev/null 2>&1 &&
    gdbus introspect --session -d org.gnome.Mutter.ScreenCast -o /org/gnome/Mutter/ScreenCast \
      >/dev/null 2>&1; then
    bereit=1
    break
  fi
  kill -0 "$mutter_pid" 2>/dev/null && kill -0 "$wireplumber_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$bereit" ]; then
  echo "gnome.sh: der Desktop wurde nicht bereit" >&2
  zeige_protokolle
  exit 1
fi
# Without gnome-session nobody tells the bus the desktop's environment, and the portals it
# starts would not find the compositor.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME \
  GSETTINGS_BACKEND NO_AT_BRIDGE GTK_A11Y

set +e
"$@"
rc=$?
set -e
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || zeige_protokolle
exit "$rc"
