#!/usr/bin/env bash
# Installs what building and running the programs needs, from Debian's
# packages. Quick when all of it is already there. The tests and benchmarks
# need more: scripts/setup_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# libpulse is the client of the sound server already running (PulseAudio or
# PipeWire); libavcodec is loaded at run time for the AAC stream.
scripts/install_packages.sh \
  build-essential cmake pkg-config \
  nlohmann-json3-dev libpulse-dev libavcodec-dev libavutil-dev
