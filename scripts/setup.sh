#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, idempotently:
# Debian packages that are missing, then the front end's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# Packages for building and running (kept in one list so CI and users agree).
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev libicu-dev
  libsodium-dev libsecret-1-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The system service: history, journal; the package and its checks.
  libsqlite3-dev libsystemd-dev systemd systemd-journal-remote dpkg-dev fakeroot lintian
  # The manual pages: Markdown to roff, and man to check that they render.
  go-md2man man-db
  # The Windows build: MinGW-w64 (POSIX threads), GoogleTest's sources, Wine to run it.
  g++-mingw-w64-x86-64-posix googletest wine64
  # The Windows installer (makensis).
  nsis
  nodejs npm
  # Loop-mounted btrfs and xfs images: the vault's reflink path in tests and benches.
  btrfs-progs xfsprogs
  # The fuzz targets: clang, its libFuzzer and sanitizer runtimes, the symbolizer.
  clang libclang-rt-14-dev llvm
  # The window program, its fonts, and its tests under a private X server.
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-noto-color-emoji
  webkit2gtk-driver xvfb trayer imagemagick libx11-dev libxtst-dev dbus-daemon
  # The emulated attacker of the tests and benchmarks (a real cipher).
  python3 python3-cryptography
  # Files in known formats made by the real tools, for the format tests, and
  # web fonts (woff, woff2) for the efficacy benchmark's copies.
  bzip2 xz-utils zstd p7zip-full flac vorbis-tools lame fonts-font-awesome
)
if [ "${BRENIX_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$BRENIX_SETUP_EXTRA"
  PACKAGES+=("${extra[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  # node and npm may come from the machine image rather than from Debian.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front end: reinstall only when the lock file changed since the last install.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.brenix-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    echo "setup: npm ci in ui/"
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
    cp ui/package-lock.json "$stamp"
  fi
fi

# The WebView2 SDK for the Windows build, with the NuGet client of the .NET
# SDK that the machine image carries (again only when its version changed).
scripts/fetch-webview2.sh build-win
