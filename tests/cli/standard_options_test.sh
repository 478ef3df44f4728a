#!/bin/sh
# What a person tries first with a program: --help and -h print the help and
# exit 0, every option the help names is in the manual page, --version prints
# the name and the build's version, and an unknown option exits 2 with the
# usage line on standard error and nothing on standard output.
# standard_options_test.sh PROGRAM VERSION MANUAL_PAGE_SOURCE
set -u
prog="$1"
version="$2"
page="$3"
name=$(basename "$prog")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "$name: $*"
  failed=1
}

# No display and no service: the answers come before either is looked for.
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY BRENIX_GUARD_SOCKET="$work/none.sock" \
    "$prog" "$@" </dev/null >"$work/out" 2>"$work/err"
}

for flag in --help -h; do
  run "$flag"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$flag exited $rc: $(cat "$work/err")"
  grep -q "^Uso: $name" "$work/out" || fail "$flag printed no usage line"
  [ -s "$work/err" ] && fail "$flag wrote to standard error: $(cat "$work/err")"
done
for option in $(grep -o -E -e '--[a-z][a-z-]+' "$work/out" | sort -u); do
  grep -q -F -e "$option" "$page" || fail "the help names $option, the manual page does not"
done

run --version
rc=$?
[ "$rc" -eq 0 ] || fail "--version exited $rc"
[ "$(cat "$work/out")" = "$name $version" ] || fail "--version printed: $(cat "$work/out")"

run --no-such-option
rc=$?
[ "$rc" -eq 2 ] || fail "an unknown option exited $rc"
[ -s "$work/out" ] && fail "an unknown option wrote to standard output: $(cat "$work/out")"
grep -q -F "argumento no válido: --no-such-option" "$work/err" || fail "no error: $(cat "$work/err")"
grep -q "^Uso: $name" "$work/err" || fail "an unknown option printed no usage line"
exit $failed
