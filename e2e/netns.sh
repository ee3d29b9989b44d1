#!/usr/bin/env bash
# Runs a command inside a private network namespace: loopback plus a veth pair of its own
# (10.213.0.1 and 10.213.0.2), so WebRTC has usable host candidates and no packet can leave
# this machine. Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
set -euo pipefail
if [ "${1:-}" != "--innen" ]; then
  exec unshare -n -- "$0" --innen "$@"
fi
shift
ip link set lo up
ip link add qv0 type veth peer name qv1
ip addr add 10.213.0.1/24 dev qv0
ip addr add 10.213.0.2/24 dev qv1
ip link set qv0 up
ip link set qv1 up
# Chromium gathers host candidates only on the interface of the default route. Inside this
# namespace that route leads into the veth pair and no further.
ip route add default dev qv0
for _ in $(seq 50); do
  # /sys still shows the outer namespace, so ask ip.
  [ "$(ip -br link show up | grep -c '^qv[01]@')" = 2 ] && break
  sleep 0.02
done
export QUENZA_NETNS=1
exec "$@"
