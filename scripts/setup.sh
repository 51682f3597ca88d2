#!/usr/bin/env bash
# Installs everything the build, the programs and the tests need, from Debian's
# packages (and playwright-core from npm for the browser tests). Quick when all
# of it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libpulse-dev libavcodec-dev libavutil-dev
  pulseaudio pulseaudio-utils ffmpeg sox
  iproute2 util-linux xxd nftables
  python3-zeroconf
  chromium nodejs wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# npm comes with some builds of nodejs and separately with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The browser tests drive Debian's chromium; playwright-core never downloads a browser.
# A copy of the lock file beside the modules tells whether they are still the pinned ones.
if [ -f tests/web/package-lock.json ] &&
   ! cmp -s tests/web/package-lock.json tests/web/node_modules/.installed-lock.json; then
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent &&
     cp package-lock.json node_modules/.installed-lock.json)
fi
