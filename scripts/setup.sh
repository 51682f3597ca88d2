#!/usr/bin/env bash
# Installs what building and running the programs needs, from Debian's
# packages. Quick when all of it is already there. The tests and benchmarks
# need more: scripts/setup_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# libpulse is the client of the sound server (PulseAudio or PipeWire);
# libavcodec is loaded at run time for the AAC stream. pactl tells
# scripts/run.sh whether a sound server is running, and PulseAudio is the one
# it starts where none is. A machine whose sound server is PipeWire keeps it:
# PulseAudio installed beside it would claim the same socket at the next login.
sound_server=pulseaudio
dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q 'install ok installed' && sound_server=
scripts/install_packages.sh \
  build-essential cmake pkg-config \
  nlohmann-json3-dev libpulse-dev libavcodec-dev libavutil-dev \
  pulseaudio-utils $sound_server
