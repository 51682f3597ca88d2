#!/usr/bin/env bash
# scripts/run.sh asked for a program that is not built names the programs
# that are, and nothing else of the folder beside them. Runs on a copy of
# the script with set-up and build stubbed out.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/build/release/bin/web" "$work/stubs"
cp "$source_dir/scripts/run.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$work/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/stubs/cmake"
chmod +x "$work/scripts/setup.sh" "$work/stubs/cmake"
bin=$work/build/release/bin
printf '#!/bin/sh\n' > "$bin/tw_hub"
chmod +x "$bin/tw_hub"
touch "$bin/tide_whistle_id_hub" "$bin/tide_whistle_hub.json"

check() {  # expected-stderr args...
  local expected=$1 err status=0
  shift
  err=$(PATH="$work/stubs:$PATH" "$work/scripts/run.sh" "$@" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 1 ] || [ "$err" != "$expected" ]; then
    echo "run.sh $*: exit $status, said:"; echo "$err"; echo "expected:"; echo "$expected"
    exit 1
  fi
}
check $'Built: tw_hub\ntw_sender is not built yet.' tw_sender
rm "$bin/tw_hub"
check $'Built: nothing yet\ntw_hub is not built yet.'
echo ok
