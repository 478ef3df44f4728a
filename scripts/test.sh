#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the normal build with all tests and the benchmarks' figures, the unit tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer, and the front end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== format"
find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

echo "== front end"
(cd ui && npm run --silent typecheck && npm test --silent && npm run --silent build)

echo "== build"
scripts/build.sh build
(cd build && ctest -j2 --output-on-failure)

echo "== sanitizers (address, undefined)"
scripts/build.sh build-asan -DBRENIX_SANITIZE=address,undefined -DBRENIX_BENCH=OFF
(cd build-asan && ctest -j2 --output-on-failure)

echo "== benchmarks"
build/brenix_bench_foundation
