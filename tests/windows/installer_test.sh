#!/bin/sh
# The installer under Wine: a silent install (/S) puts the program, the
# WebView2 loader, the licence texts (the program's own, as its licence page
# shows it, and those of what it ships), the Start-menu shortcut and the
# uninstall entry in place; the silent uninstaller removes them again.
# installer_test.sh SETUP.exe WINE   (WINEPREFIX as the other Windows tests)
set -u
setup="$1"
wine="$2"
# No menu entries on the host for the shortcut.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winemenubuilder.exe=d"
prefix="${WINEPREFIX:-$HOME/.wine}"
dir="$prefix/drive_c/Program Files/BrenixDaveVezorizoro"
link="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/BrenixDaveVezorizoro.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenixDaveVezorizoro'
files="brenix-davevezorizoro.exe WebView2Loader.dll WebView2-LICENSE.txt WebView2-NOTICE.txt
  LICENSE.txt THIRD-PARTY-NOTICES.txt uninstall.exe"
failed=0
fail() {
  echo "$*"
  failed=1
}

timeout 300 "$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer failed ($?)"
for f in $files; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
[ -f "$link" ] || fail "no Start-menu shortcut"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r')
for text in "DisplayName    REG_SZ    BrenixDaveVezorizoro" "DisplayVersion    REG_SZ    1.0.0" \
  "UninstallString    REG_SZ    \"C:\\Program Files\\BrenixDaveVezorizoro\\uninstall.exe\""; do
  printf '%s\n' "$entry" | grep -qF "$text" || fail "uninstall entry without: $text"
done
[ "$failed" -eq 0 ] || { printf '%s\n' "$entry"; exit 1; }

# The uninstaller runs from a copy of itself and returns at once: wait for it.
"$wine" "$dir/uninstall.exe" /S </dev/null >/dev/null 2>&1
deadline=$(($(date +%s) + 120))
while [ -e "$dir" ] || "$wine" reg query "$key" >/dev/null 2>&1; do
  if [ "$(date +%s)" -gt "$deadline" ]; then
    fail "still there two minutes after the uninstaller: $(ls "$dir" 2>/dev/null)"
    break
  fi
  sleep 1
done
[ -e "$link" ] && fail "the Start-menu shortcut is still there"
exit $failed
