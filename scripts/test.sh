#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the normal build with all tests (the window program's under a private X
# server, screenshots in build/screenshots/) and the benchmarks' figures, every test again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, the front end, and the Windows build (MinGW-w64) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== format"
find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

echo "== front end"
(cd ui && npm run --silent typecheck && npm test --silent && npm run --silent build)

echo "== build"
scripts/build.sh build
(cd build && ctest -j2 --output-on-failure -LE package)

echo "== package: build, lintian, install, run, remove"
cmake --build build --target package
(cd build && ctest --output-on-failure -L package)

echo "== windows (MinGW-w64 + Wine)"
scripts/test-windows.sh build-win

echo "== sanitizers (address, undefined)"
scripts/build.sh build-asan -DBRENIX_SANITIZE=address,undefined -DBRENIX_BENCH=OFF -DBRENIX_WINDOW=OFF
(cd build-asan && ctest -j2 --output-on-failure -LE package)

echo "== sanitizer (thread): engine, watcher, alerting, commands, preservation"
scripts/build.sh build-tsan -DBRENIX_SANITIZE=thread -DBRENIX_BENCH=OFF -DBRENIX_WINDOW=OFF
(cd build-tsan && ctest -j2 --output-on-failure -R 'Engine|Watcher|AcceptChange|Evaluate|Decoy|Telegram|AlertDispatch|Commands|Protection|Hardening|Autostart|WindowApp|CommandWorkers|Faults|ChangeHandoff|FileIndex|PreservationTest|SilenceTest|AttackTest|LeasedCopyTest')

echo "== fuzz smoke (scripts/fuzz.sh TARGET SECONDS for a long run)"
scripts/fuzz.sh --smoke

echo "== benchmarks (quick sizes; --full for the design sizes)"
build/brenix_bench_foundation
build/brenix_bench_alerting
build/brenix_bench_engine
build/brenix_bench_flood
build/brenix_bench_process
build/brenix_bench_efficacy
build/brenix_bench_service
build/brenix_bench_contain
build/brenix_bench_vault
