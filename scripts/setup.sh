#!/usr/bin/env bash
# Installs what kova needs, builds everything in build/, installs into build/install and runs
# the example programs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$root/scripts/install-deps.sh"
configure "$root/build"
cmake --build "$root/build" -j "$jobs"
cmake --install "$root/build" >/dev/null

if [ -d "$root/build/examples-bin" ]; then
  for example in "$root"/build/examples-bin/*; do
    [ -x "$example" ] || continue
    echo "== $(basename "$example")"
    "$example"
  done
fi
