#!/bin/sh
# Runs a command (a Windows test under Wine) with an X display: the one named
# by BRENIX_TEST_DISPLAY when it is set (scripts/test-windows.sh starts one for
# the whole run), otherwise a private X server of its own.
if [ -n "${BRENIX_TEST_DISPLAY:-}" ]; then
  DISPLAY="$BRENIX_TEST_DISPLAY" exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
