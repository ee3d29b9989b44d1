#!/bin/sh
# Runs a command inside a private network namespace: loopback plus a veth pair with addresses
# of its own (10.213.0.1/24, 10.213.0.2/24), so that ICE has usable host candidates and no
# packet can reach anything outside this namespace. Needs root (or CAP_SYS_ADMIN).
set -e
if [ "${QUENZA_IM_NETNS:-}" != "1" ]; then
  QUENZA_IM_NETNS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
ip link add qv0 type veth peer name qv1
ip addr add 10.213.0.1/24 dev qv0
ip addr add 10.213.0.2/24 dev qv1
ip link set qv0 up
ip link set qv1 up
exec "$@"
