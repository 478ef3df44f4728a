#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program: the window on any
# X11 or Wayland display, the command console where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/brenix-davevezorizoro
fi
echo "run: no DISPLAY or WAYLAND_DISPLAY set: starting the command console build/brenix-headless instead" >&2
exec build/brenix-headless
