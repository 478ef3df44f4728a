#!/bin/sh
# Installs the package on this machine, runs the guard from the installed
# paths with a client, then removes and purges it. Safe to run again: an
# earlier install is removed first. Usage: package_install_test.sh DEB
set -eu
deb="$1"
name=brenix-davevezorizoro
state=/var/lib/brenix-davevezorizoro
fail() { echo "FALLO: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to install a package"; exit 77; }
[ -f "$deb" ] || fail "no package at $deb (cmake --build build --target package)"

work=$(mktemp -d)
guard=""
cleanup() {
    [ -n "$guard" ] && kill "$guard" 2>/dev/null && wait "$guard" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || {
    cat "$work/lintian"
    fail "lintian reports errors"
}
# Every program has its manual page, and the copyright file is one lintian
# reads without complaint.
if grep -E -e "manual-page|manpage|copyright" "$work/lintian"; then
    fail "lintian: manual pages or copyright"
fi

dpkg -s "$name" >/dev/null 2>&1 && dpkg -P "$name" >/dev/null
echo "== install"
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
for f in /usr/bin/brenix-guard /usr/bin/brenix-headless /lib/systemd/system/brenix-guard.service \
         /usr/share/applications/$name.desktop /usr/share/icons/hicolor/scalable/apps/$name.svg; do
    [ -e "$f" ] || fail "missing $f"
done
getent group brenix >/dev/null || fail "group brenix not created"
grep -q "Apache License, Version 2.0" /usr/share/doc/$name/copyright || fail "copyright names no licence"
for page in man8/brenix-guard.8 man1/brenix-headless.1 man1/$name.1; do
    file=/usr/share/man/$page.gz
    [ -f "$file" ] || fail "missing $file"
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" >"$work/page" 2>"$work/page-warnings" \
        || fail "man -l $file"
    [ -s "$work/page-warnings" ] && fail "man -l $file: $(cat "$work/page-warnings")"
    grep -q "^NAME" "$work/page" || fail "man -l $file shows no NAME"
done
[ -d "$state" ] || fail "no state folder $state"
dpkg -L "$name" > "$work/files"

echo "== unit"
systemd-analyze verify /lib/systemd/system/brenix-guard.service 2>"$work/verify" || true
if grep -v -e "Failed to connect" -e "not running" -e "System has not been booted" -e "^$" \
        "$work/verify" | grep -i "brenix-guard" ; then
    fail "systemd-analyze verify complains"
fi

echo "== guard from the installed paths, one client"
mkdir -p "$work/config"
cat > "$work/config/config.json" <<JSON
{"telegram_token":null,"telegram_chat_id":null,"protection_active":false,"auto_kill_process":false,
 "monitored_paths":[],"honeypot_paths":[],"start_with_windows":false}
JSON
/usr/bin/brenix-guard --foreground --config "$work/config" --state "$work/state" \
    --socket "$work/guard.sock" 2>"$work/guard.log" &
guard=$!
i=0
while [ ! -S "$work/guard.sock" ]; do
    i=$((i + 1)); [ $i -lt 200 ] || fail "the guard did not listen: $(cat "$work/guard.log")"
    sleep 0.1
done
answer=$(echo '{"id":1,"cmd":"cmd_get_stats"}' | /usr/bin/brenix-headless --connect "$work/guard.sock")
echo "$answer" | grep -q '"id":1,"ok":{"status":"disabled"' || fail "client answer: $answer"
kill "$guard"; wait "$guard" || true; guard=""

echo "== remove (state kept), purge (state gone)"
touch "$state/kept"
dpkg -r "$name" >/dev/null || fail "dpkg -r"
while read -r f; do
    [ -f "$f" ] && fail "left behind: $f"
done < "$work/files"
[ -f "$state/kept" ] || fail "state removed without purge"
dpkg -P "$name" >/dev/null || fail "dpkg -P"
[ ! -e "$state" ] || fail "state kept after purge"
echo "package test passed"
