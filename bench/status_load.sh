#!/usr/bin/env bash
# Requests per second and latency of /api/status with 1,000 registered
# endpoints, from wrk on loopback inside a private network namespace.
# Figures only; nothing passes or fails on them.
#
#   bench/status_load.sh [build dir]     (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ "${TW_IN_NETNS:-}" != 1 ]; then exec scripts/in_netns.sh "$0" "$@"; fi
command -v wrk >/dev/null || { echo "status_load: wrk is missing (scripts/setup_tests.sh installs it)"; exit 1; }

coproc HUB { exec "$build/bench/json_api_bench" --serve; }
read -r _ port <&"${HUB[0]}"
trap 'exec {HUB[1]}>&-; wait "$HUB_PID"' EXIT
url="http://127.0.0.1:$port/api/status"
for connections in 1 10 50; do
  echo "== wrk, $connections connection(s), 10 s"
  wrk -t "$(( connections < 4 ? connections : 4 ))" -c "$connections" -d 10s --latency "$url"
done
