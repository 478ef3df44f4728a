#!/bin/sh
# The window program where WebView2 cannot run, under Wine without a display
# (no desktop to show a message box): the text goes to standard error, the log
# names the step that failed, and the program exits with status 1 at once.
# window_program_test.sh PROGRAM.exe WINE LOADER.dll
set -u
exe="$1"
wine="$2"
loader="$3"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# check CASE STEP: runs the copy in $dir and checks its exit and its texts.
check() {
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 120 "$wine" "$dir/brenix-davevezorizoro.exe" \
    </dev/null >"$dir/out" 2>&1
  rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "$1: exit status $rc, expected 1 (124: it waited)"
    failed=1
  fi
  for text in "BrenixDaveVezorizoro necesita el componente Microsoft Edge WebView2 Runtime." \
    "https://developer.microsoft.com/microsoft-edge/webview2/" "$2"; do
    if ! grep -qF "$text" "$dir/out"; then
      echo "$1: no \"$text\" in the output:"
      cat "$dir/out"
      failed=1
    fi
  done
}

cp "$exe" "$dir/brenix-davevezorizoro.exe"
check "without the loader" "WebView2Loader.dll"
# The package's loader finds no WebView2 runtime under Wine.
cp "$loader" "$dir/WebView2Loader.dll"
check "without the runtime" "CreateCoreWebView2EnvironmentWithOptions"
exit $failed
