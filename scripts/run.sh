#!/usr/bin/env bash
# Installs what the programs need, builds them (optimised) and starts the hub
# with its defaults. Pass another program's name to start it instead:
#   scripts/run.sh            -> tw_hub
#   scripts/run.sh tw_sender  -> the sender, with any further arguments
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

program=${1:-tw_hub}
[ $# -gt 0 ] && shift
if [ -x "build/release/bin/$program" ]; then
  exec "build/release/bin/$program" "$@"
fi
echo "Built: $(ls build/release/bin 2>/dev/null | tr '\n' ' ')" >&2
echo "$program is not built yet." >&2
exit 1
