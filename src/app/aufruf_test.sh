#!/usr/bin/env bash
# `quenza --version` and `quenza --help` answer on standard output and end at once: no session
# (no log line), no display and no session bus needed, standard input not read.
set -euo pipefail
programm=$1 version=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/ein"
exec 3<>"$dir/ein"
fehler=0
pruefe() {  # name, expected start of the output, arguments...
  local name=$1 erwartet=$2
  shift 2
  local rc=0
  # Standard input never ends: a program that started its console shell would wait on it (the
  # time-out only keeps a broken program from hanging the suite).
  timeout 120 env -i HOME="$dir" PATH=/usr/bin:/bin "$programm" "$@" <&3 >"$dir/aus" 2>"$dir/err" ||
    rc=$?
  if [ "$rc" -ne 0 ] || [[ "$(cat "$dir/aus")" != "$erwartet"* ]] || [ -s "$dir/err" ]; then
    echo "FEHLER $name: Status $rc"
    echo "--- Ausgabe:"; cat "$dir/aus"
    echo "--- Fehlerausgabe:"; cat "$dir/err"
    fehler=1
  fi
}
# Refused at once with one line on standard error: status 2 for what the caller got wrong, 1
# without a display and without a link (the console shell would wait on its input for ever).
pruefeFehler() {  # name, expected status, expected start of the line, arguments...
  local name=$1 status=$2 erwartet=$3
  shift 3
  local rc=0
  timeout 20 env -i HOME="$dir" PATH=/usr/bin:/bin "$programm" "$@" <&3 >"$dir/aus" 2>"$dir/err" ||
    rc=$?
  if [ "$rc" -ne "$status" ] || [ "$(wc -l <"$dir/err")" -ne 1 ] ||
    [[ "$(cat "$dir/err")" != "$erwartet"* ]] || [ -s "$dir/aus" ]; then
    echo "FEHLER $name: Status $rc (erwartet $status)"
    echo "--- Fehlerausgabe:"; cat "$dir/err"
    fehler=1
  fi
}
pruefeFehler option 2 "quenza: unbekannte Option „--verbinde“" --verbinde
pruefeFehler link 2 "quenza: „https://example.com/quenza/x“: Das ist kein gültiger Link" \
  https://example.com/quenza/x
pruefeFehler ohne-anzeige 1 "quenza: Keine grafische Anzeige gefunden."
pruefe version "Tandrel Quenza $version" --version
pruefe hilfe "Aufruf: quenza [LINK]" --help
pruefe hilfe-kurz "Aufruf: quenza [LINK]" -h
pruefe hilfe-mit-link "Aufruf: quenza [LINK]" "td-quenza://verbinden?ziel=x" --help
exit $fehler
