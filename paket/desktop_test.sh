#!/usr/bin/env bash
# The packages on a desktop of their own (run under src/app/linux/desktop.sh: a private Xvfb and
# session bus): unpacked into a root that stands in for /usr, the desktop entry becomes the
# handler of td-quenza links; `gio open` on such a link starts the unpacked program with it, and
# a second `gio open` hands its link to the running program, which keeps the invitation shown
# until the customer has answered it (the new one would otherwise take the customer's click).
# Two unpacked workshop services on loopback ports serve the invitations.
set -euo pipefail
pakete=$(cd "${1:?Aufruf: paket/desktop_test.sh PAKET-ORDNER}" && pwd)
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "ÜBERSPRUNGEN: keine Anzeige oder kein Sitzungsbus (Xvfb/dbus-run-session fehlen)"
  exit 0
fi
frist=$((SECONDS + 120))  # generous: WebKit's first start on a loaded machine is slow

dir=$(mktemp -d)
wurzel="$dir/wurzel"
dienste=()
aufraeumen() {
  for p in "${dienste[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in $(programme); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap aufraeumen EXIT

# The processes of the unpacked program (and only those), by their executable.
programme() {
  local e
  for e in /proc/[0-9]*/exe; do
    [ "$(readlink "$e" 2>/dev/null)" = "$wurzel/usr/bin/quenza" ] && basename "$(dirname "$e")"
  done
  return 0
}
warte_auf() {  # description, command...
  local was=$1
  shift
  until "$@"; do
    if [ $SECONDS -gt $frist ]; then
      echo "FEHLER: $was"
      echo "--- Protokoll des Programms:"
      cat "$dir/quenza.log" 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

for p in "$pakete"/*.deb; do dpkg-deb -x "$p" "$wurzel"; done
# What the desktop-file-utils trigger does on installation.
update-desktop-database "$wurzel/usr/share/applications"

# A desktop that knows nothing but the unpacked tree and the machine's own data.
mkdir -p "$dir/heim" "$dir/daten" "$dir/konfig" "$dir/xdg-konfig"
export HOME="$dir/heim" XDG_DATA_HOME="$dir/daten" XDG_CONFIG_HOME="$dir/konfig"
export XDG_CONFIG_DIRS="$dir/xdg-konfig" XDG_DATA_DIRS="$wurzel/usr/share:/usr/share"
export PATH="$wurzel/usr/bin:$PATH"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION
unset QUENZA_TESTBILD QUENZA_PROTOKOLL QUENZA_AUTO_ERLAUBEN QUENZA_OHNE_FENSTER QUENZA_PRUEF_DATEI

standard=$(xdg-mime query default x-scheme-handler/td-quenza)
if [ "$standard" != de.tandrel.Quenza.desktop ]; then
  echo "FEHLER: xdg-mime nennt »$standard« als Programm für td-quenza-Links"
  exit 1
fi
echo "xdg-mime: td-quenza-Links öffnet $standard"

# Two workshop services from the package, each with one invitation; each finds the technician's
# page in the unpacked tree without being told where it is.
starte_dienst() {  # number
  "$wurzel/usr/bin/quenza-werkstatt" --port 0 --einladung >"$dir/dienst$1.json" 2>"$dir/dienst$1.log" &
  dienste+=($!)
}
starte_dienst 1
starte_dienst 2
warte_auf "der Werkstattdienst meldet sich nicht" test -s "$dir/dienst1.json" -a -s "$dir/dienst2.json"
feld() { sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" "$dir/dienst$1.json"; }
for n in 1 2; do
  # Read whole first: `grep -q` stops at the first match, and curl's broken pipe fails the test.
  seite=$(curl -fsS "$(feld $n dienst)/techniker/") && [[ $seite == *"<html"* ]] ||
    { echo "FEHLER: Dienst $n liefert die Seite des Technikers nicht aus"; exit 1; }
done
# The scheme form of the invitation link, with the local link as its percent-encoded target.
schemalink() {
  local l
  l=$(feld "$1" kundenLink)
  local i c ziel=""
  for ((i = 0; i < ${#l}; i++)); do
    c=${l:i:1}
    case $c in
      [A-Za-z0-9._~-]) ziel+=$c ;;
      *) printf -v c '%%%02X' "'$c" && ziel+=$c ;;
    esac
  done
  echo "td-quenza://verbinden?ziel=$ziel"
}
host() { feld "$1" dienst | sed 's|^http://||'; }

# The link as a browser hands it to the desktop. The program's log is gio's output (the programs
# it starts inherit it).
export QUENZA_TESTBILD=1 QUENZA_PROTOKOLL=1
gio open "$(schemalink 1)" >>"$dir/quenza.log" 2>&1
zeigt() {  # the program shows the invitation of service $1
  grep -F 'Ansicht: {"zustand":"einladung"' "$dir/quenza.log" | grep -qF "\"host\":\"$(host "$1")\""
}
warte_auf "das Programm zeigt die erste Einladung nicht" zeigt 1
erstes=$(programme)
[ "$(echo "$erstes" | wc -w)" -eq 1 ] || { echo "FEHLER: Programme: $erstes"; exit 1; }
grep -qF "$(schemalink 1)" "/proc/$erstes/cmdline" || { echo "FEHLER: ohne den Link gestartet"; exit 1; }
echo "gio open: das ausgepackte Programm ($erstes) zeigt die Einladung von $(host 1)"

gio open "$(schemalink 2)" >>"$dir/quenza.log" 2>&1
wartet() { grep -qF 'Link: wartet, bis die gezeigte Einladung beantwortet ist' "$dir/quenza.log"; }
warte_auf "das laufende Programm bekommt den zweiten Link nicht" wartet
# The second start handed its link on and ended; the first one still runs and still shows the
# first invitation.
nur_erstes() { [ "$(programme)" = "$erstes" ]; }
warte_auf "der zweite Start endet nicht" nur_erstes
if zeigt 2; then echo "FEHLER: die zweite Einladung ersetzt die gezeigte"; exit 1; fi
echo "gio open: das laufende Programm ($erstes) behält die Einladung von $(host 1), die zweite wartet"

kill -TERM "$erstes"
keins() { [ -z "$(programme)" ]; }
warte_auf "das Programm endet nicht auf SIGTERM" keins
grep -qF 'Ansicht: {"zustand":"beendet"' "$dir/quenza.log" ||
  { echo "FEHLER: die Sitzung endete nicht"; cat "$dir/quenza.log"; exit 1; }
