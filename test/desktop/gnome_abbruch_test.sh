#!/usr/bin/env bash
# gnome.sh killed without a chance to clear up (SIGKILL, as ctest does at its time-out): nothing of
# its desktop may survive, and its folder goes too.
set -uo pipefail
hier=$(cd "$(dirname "$0")" && pwd)
marke=$(mktemp)
trap 'rm -f "$marke"' EXIT
# The command tells where the desktop lives once it runs, then waits to be killed with it.
"$hier/gnome.sh" /bin/sh -c 'echo "$XDG_RUNTIME_DIR" >"$1"; exec sleep 600' sh "$marke" &
gnome=$!
for _ in $(seq 600); do
  [ -s "$marke" ] && break
  kill -0 "$gnome" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$marke" ]; then
  wait "$gnome"
  rc=$?
  [ "$rc" -eq 77 ] && exit 77
  echo "FEHLER: der Desktop kam nicht (Code $rc)" >&2
  exit 1
fi
lauf=$(cat "$marke")
ihre() {
  local p z
  for p in /proc/[0-9]*; do
    while IFS= read -r -d '' z; do
      [ "$z" = "XDG_RUNTIME_DIR=$lauf" ] && { echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"; break; }
    done 2>/dev/null <"$p/environ" || true
  done
}
[ -n "$(ihre)" ] || { echo "FEHLER: keine Prozesse des Desktops gefunden" >&2; exit 1; }
kill -KILL "$gnome"
wait "$gnome" 2>/dev/null
# The watcher needs a moment; anything left after 30 s has survived.
ende=$((SECONDS + 30))
while [ "$SECONDS" -lt "$ende" ]; do
  [ -z "$(ihre)" ] && [ ! -e "$lauf" ] && break
  sleep 0.2
done
rest=$(ihre)
if [ -n "$rest" ] || [ -e "$lauf" ]; then
  echo "FEHLER: nach SIGKILL blieb übrig:" >&2
  [ -n "$rest" ] && echo "$rest" >&2
  [ -e "$lauf" ] && echo "der Ordner $lauf" >&2
  # Not left behind by the test either.
  # shellcheck disable=SC2046
  kill -KILL $(echo "$rest" | cut -d' ' -f1) 2>/dev/null
  exit 1
fi
echo "nach SIGKILL nichts übrig"
