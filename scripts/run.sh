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

# A headless box or a container often runs no sound server. The user's own
# PulseAudio then gives the sender and the receiver their devices; on a
# machine without a sound card that is the null sink "auto_null" and its
# monitor. It stays up after the programs stop, for the next one.
start_sound_server() {
  pactl info >/dev/null 2>&1 && return 0
  # As root (a container) PulseAudio warns that it is meant to run per user,
  # which is what it is asked for here: only errors are shown then.
  local quiet=()
  [ "$(id -u)" -ne 0 ] || quiet=(--log-level=error)
  if ! pulseaudio --start --exit-idle-time=-1 "${quiet[@]}" || ! pactl info >/dev/null 2>&1; then
    echo "run.sh: no sound server is running and PulseAudio did not start" >&2
    exit 1
  fi
  echo "run.sh: no sound server was running: started PulseAudio (pulseaudio --start)"
}

program=${1:-tw_hub}
[ $# -gt 0 ] && shift
if [ -x "build/release/bin/$program" ]; then
  case $program in
    tw_sender | tw_receiver) start_sound_server ;;
  esac
  exec "build/release/bin/$program" "$@"
fi
# The folder also holds what the programs keep beside them (identity and
# routes files, the web folder): name only the programs.
built=()
for p in tw_hub tw_sender tw_receiver; do
  [ -x "build/release/bin/$p" ] && built+=("$p")
done
echo "Built: ${built[*]:-nothing yet}" >&2
echo "$program is not built yet." >&2
exit 1
