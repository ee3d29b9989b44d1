#!/usr/bin/env bash
# Proves the headless GNOME desktop of gnome.sh and its tools: run as `gnome.sh rauchtest.sh`.
# A known picture reaches a portal ScreenCast client (seeded token, no dialog); RemoteDesktop input
# reaches the test window once the dialog is approved; a refused dialog refuses the session.
set -uo pipefail
W=$QUENZA_GNOME_WERKZEUG
PY=/usr/bin/python3
tmp=$(mktemp -d)
fenster_pid=
trap '[ -z "$fenster_pid" ] || kill "$fenster_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
fehler=0
falsch() {
  echo "FEHLER: $*" >&2
  fehler=1
}

$PY "$W/fenster.py" >"$tmp/fenster.log" 2>"$tmp/fenster.err" &
fenster_pid=$!
for _ in $(seq 200); do
  grep -q '^bereit' "$tmp/fenster.log" && break
  sleep 0.05
done
grep -qx 'bereit 1280 800' "$tmp/fenster.log" || {
  cat "$tmp/fenster.log" "$tmp/fenster.err" >&2
  echo "FEHLER: das Testfenster kam nicht" >&2
  exit 1
}

# 1. ScreenCast with a seeded restore token: the window's four colours at the quadrants' centres.
token=00000000-0000-4000-8000-$(printf '%012x' $$)
$PY "$W/token.py" "$token" >"$tmp/sc.log" 2>&1
$PY "$W/portal.py" sc "$token" >>"$tmp/sc.log" 2>&1 || falsch "ScreenCast mit Token: Code $?"
grep -qx 'farben 255,0,0 0,255,0 0,0,255 255,255,0' "$tmp/sc.log" || falsch "falsche Farben"
cat "$tmp/sc.log"

# 2. RemoteDesktop, dialog approved: the input reaches the window.
vorher=$(wc -l <"$tmp/fenster.log")
$PY "$W/portal.py" rd >"$tmp/rd.log" 2>&1 &
client=$!
$PY "$W/dialog.py" zulassen rd 40 || falsch "Dialog nicht zugelassen"
wait "$client" || falsch "RemoteDesktop: Code $?"
cat "$tmp/rd.log"
sleep 0.3
tail -n +"$((vorher + 1))" "$tmp/fenster.log" >"$tmp/eingaben.log"
for erwartet in 'zeiger 700 500' 'knopf 1 runter' 'knopf 1 hoch' 'zeichen x' 'zeichen y' 'zeichen z'; do
  grep -qx "$erwartet" "$tmp/eingaben.log" || falsch "das Fenster sah nicht: $erwartet"
done
# The keys arrive in order.
[ "$(grep '^zeichen' "$tmp/eingaben.log" | tr -d '\n')" = "zeichen xzeichen yzeichen z" ] ||
  falsch "Zeichen: $(grep '^zeichen' "$tmp/eingaben.log" | tr '\n' ' ')"

# 3. The dialog refused: the portal answers "cancelled" (response 1).
$PY "$W/portal.py" rd >"$tmp/ab.log" 2>&1 &
client=$!
$PY "$W/dialog.py" ablehnen rd 40 || falsch "Dialog nicht abgelehnt"
wait "$client"
code=$?
cat "$tmp/ab.log"
[ "$code" -eq 11 ] || falsch "abgelehnter Dialog: Code $code statt 11"

[ "$fehler" -eq 0 ] || cat "$tmp/fenster.log" >&2
exit "$fehler"
