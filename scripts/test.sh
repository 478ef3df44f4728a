#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the normal build with all tests and the benchmarks' figures, every test again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, and the front end.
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

echo "== sanitizer (thread): engine, watcher, alerting, commands"
scripts/build.sh build-tsan -DBRENIX_SANITIZE=thread -DBRENIX_BENCH=OFF
(cd build-tsan && ctest -j2 --output-on-failure -R 'Engine|Watcher|AcceptChange|Evaluate|Decoy|Telegram|AlertDispatch|Commands|Protection|Hardening|Autostart')

echo "== benchmarks (quick sizes; --full for the design sizes)"
build/brenix_bench_foundation
build/brenix_bench_alerting
build/brenix_bench_engine
build/brenix_bench_process
