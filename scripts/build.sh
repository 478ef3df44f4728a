#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh DIR [cmake options...]
# BRENIX_TARGETS, when set, names the targets to build (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DBRENIX_WERROR=ON "$@" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j2 ${BRENIX_TARGETS:+--target $BRENIX_TARGETS}
