#!/usr/bin/env bash
# Installs what the tests and benchmarks add to scripts/setup.sh: the test
# libraries, a private sound server and its tools, FFmpeg's tools, the network
# namespace tools, a browser with Node.js (and playwright-core from npm) and
# the load tool. Quick when all of it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_packages.sh \
  libgtest-dev libgmock-dev libbenchmark-dev \
  pulseaudio pulseaudio-utils ffmpeg sox \
  iproute2 util-linux xxd nftables \
  python3-zeroconf \
  chromium nodejs wrk
# npm comes with some builds of nodejs and separately with Debian's.
command -v npm >/dev/null 2>&1 || scripts/install_packages.sh npm

# The browser tests drive Debian's chromium; playwright-core never downloads a browser.
# A copy of the lock file beside the modules tells whether they are still the pinned ones.
if [ -f tests/web/package-lock.json ] &&
   ! cmp -s tests/web/package-lock.json tests/web/node_modules/.installed-lock.json; then
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent &&
     cp package-lock.json node_modules/.installed-lock.json)
fi
