#!/usr/bin/env bash
# Runs a command in a fresh network namespace of its own: loopback up with
# multicast, a test address 10.77.0.1 and a route for 224.0.0.0/4 over it.
# Nothing sent inside can reach the machine's real interfaces.
set -euo pipefail
if [ "${TW_IN_NETNS:-}" != 1 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo -E"
  exec $SUDO env TW_IN_NETNS=1 unshare --net "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip addr add 10.77.0.1/32 dev lo
ip route add 224.0.0.0/4 dev lo src 10.77.0.1
exec "$@"
