#!/usr/bin/env bash
# Fetches the WebView2 SDK for the Windows build with the NuGet client:
# scripts/fetch-webview2.sh [build folder, build-win by default]. The package
# lands in <build folder>/nuget; nothing happens when the version named in
# cmake/windows/webview2-sdk.csproj is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-win}"
project=cmake/windows/webview2-sdk.csproj
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")
if [ -z "$version" ]; then
  echo "fetch-webview2: no Microsoft.Web.WebView2 version in $project" >&2
  exit 1
fi
packages="$PWD/$dir/nuget"
if [ -f "$packages/microsoft.web.webview2/$version/build/native/include/WebView2.h" ]; then
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "fetch-webview2: the .NET SDK (dotnet) is needed to fetch the WebView2 SDK" >&2
  exit 1
fi
echo "setup: fetching Microsoft.Web.WebView2 $version"
work="$PWD/$dir/nuget-restore"
mkdir -p "$work" "$packages"
cp "$project" "$work/webview2-sdk.csproj"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/webview2-sdk.csproj" --packages "$packages" --verbosity quiet
test -f "$packages/microsoft.web.webview2/$version/build/native/include/WebView2.h"
