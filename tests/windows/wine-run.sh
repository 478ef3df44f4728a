#!/bin/sh
# Runs a Windows test program under Wine: wine-run.sh WINE PROGRAM [ARGS...].
# Now and then Wine gives up on a program it is starting, within a few
# hundredths of a second, before the program has run any of its own code
# (nothing written, a failure status; the quickest test here takes 0.15 s).
# Such a start is made once more, and said so; a program that fails again,
# or later than that, fails as it did.
wine="$1"
shift
started=$(date +%s%N)
"$wine" "$@"
status=$?
if [ "$status" -ne 0 ] && [ $(($(date +%s%N) - started)) -lt 100000000 ]; then
  echo "wine-run: Wine ended the program as it started it (status $status); starting it again" >&2
  "$wine" "$@"
  status=$?
fi
exit "$status"
