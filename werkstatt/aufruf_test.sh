#!/usr/bin/env bash
# quenza-werkstatt's command line: --help on standard output with status 0, --version, and
# values out of range refused with status 2 before anything listens.
set -euo pipefail
programm=$1 version=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fehler=0
pruefe() {  # name, expected status, expected start of stdout, expected start of stderr, arguments...
  local name=$1 status=$2 aus=$3 err=$4
  shift 4
  local rc=0
  timeout 20 "$programm" "$@" </dev/null >"$dir/aus" 2>"$dir/err" || rc=$?
  if [ "$rc" -ne "$status" ] || [[ "$(cat "$dir/aus")" != "$aus"* ]] || [[ "$(cat "$dir/err")" != "$err"* ]] ||
    { [ -z "$aus" ] && [ -s "$dir/aus" ]; } || { [ -z "$err" ] && [ -s "$dir/err" ]; }; then
    echo "FEHLER $name: Status $rc (erwartet $status)"
    echo "--- Ausgabe:"; cat "$dir/aus"
    echo "--- Fehlerausgabe:"; cat "$dir/err"
    fehler=1
  fi
}
pruefe hilfe 0 "Aufruf: quenza-werkstatt" "" --help
pruefe version 0 "quenza-werkstatt $version" "" --version
for p in 99999 65536 -1 80x ""; do
  pruefe "port $p" 2 "" "quenza-werkstatt: --port erwartet eine Zahl von 0 bis 65535" --port "$p"
done
pruefe "ohne wert" 2 "" "quenza-werkstatt: „--port“ braucht einen Wert" --port
pruefe unbekannt 2 "" "quenza-werkstatt: unbekannte Angabe „--hilfe“" --hilfe
exit $fehler
