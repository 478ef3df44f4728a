#!/usr/bin/env bash
# Builds the Windows configuration with MinGW-w64 and runs its tests under
# Wine: scripts/test-windows.sh [build folder, build-win by default].
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-win}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

scripts/fetch-webview2.sh "$dir"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DBRENIX_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
fi
cmake --build "$dir" -j2

# A Wine prefix of the build's own, headless: no display, no Mono, no Gecko.
export WINEPREFIX="$PWD/$dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
fi
"$wineserver" -k 2>/dev/null || true

# One private X server for the tests of the window program (they create
# windows and tray icons); every other test runs without a display.
xvfb_log="$dir/xvfb.log"
rm -f "$dir/xvfb.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/xvfb.display" 2>"$xvfb_log" &
xvfb_pid=$!
trap '"$wineserver" -k 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$dir/xvfb.display" ] && break; sleep 0.1; done
BRENIX_TEST_DISPLAY=":$(cat "$dir/xvfb.display")"
export BRENIX_TEST_DISPLAY

"$wineserver" -p
# One Wine program before ctest starts the prefix's services, so that they do
# not inherit (and hold open) the output pipes of ctest's first test. Its
# desktop process is the one every later program's windows belong to, so it
# gets the display: started without one, no later program could make a window.
DISPLAY="$BRENIX_TEST_DISPLAY" "$wine" cmd /c exit </dev/null >/dev/null 2>&1

(cd "$dir" && ctest -j2 --output-on-failure)
