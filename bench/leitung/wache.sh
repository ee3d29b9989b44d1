#!/bin/sh
# Cleans up after the line benchmark: waits until the process $1 has ended (or at once with
# --jetzt), then ends every process still inside the named network namespaces (by process id,
# as `ip netns pids` lists them), deletes the namespaces and, with --ordner, the benchmark's
# temporary folder. Started in a session of its own, so that it outlives a benchmark that is
# killed.
set -u
ordner=
if [ "$1" = "--ordner" ]; then
  ordner=$2
  shift 2
fi
if [ "$1" = "--jetzt" ]; then
  shift
else
  eltern=$1
  shift
  while kill -0 "$eltern" 2>/dev/null; do sleep 0.5; done
fi
for signal in TERM KILL; do
  for ns in "$@"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -s "$signal" "$pid" 2>/dev/null; done
  done
  [ "$signal" = TERM ] && sleep 1
done
for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
# only a folder the benchmark made for itself
case "$ordner" in
  /tmp/quenza-leitung-*) rm -rf -- "$ordner" ;;
esac
exit 0
