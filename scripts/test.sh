#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the normal build with all tests (the window program's under a private X
# server, screenshots in build/screenshots/) and the benchmarks' figures, every test again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, the front end, and the Windows build (MinGW-w64) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's time, printed as it ends and again together at the end (also
# when a stage fails).
stage_name="" stage_start=$SECONDS times=""
stage() {
  if [ -n "$stage_name" ]; then
    local took=$((SECONDS - stage_start))
    times+=$(printf '%6d s  %s' "$took" "$stage_name")$'\n'
    echo "-- $stage_name: $took s"
  fi
  stage_name="$1" stage_start=$SECONDS
  if [ -n "$1" ]; then echo "== $1"; fi
}
summary() {
  local rc=$?
  stage ""
  printf '\n== stage times (total %d min %d s)\n%s' $((SECONDS / 60)) $((SECONDS % 60)) "$times"
  return $rc
}
trap summary EXIT

stage "setup"
scripts/setup.sh

stage "format"
find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

stage "front end"
(cd ui && npm run --silent typecheck && npm test --silent && npm run --silent build)

stage "build"
scripts/build.sh build
# Four tests at a time on two cores: most of them wait on processes, the
# kernel and their clocks far more than they compute.
(cd build && ctest -j4 --output-on-failure -LE package)

stage "package: build, lintian, install, run, remove"
cmake --build build --target package
(cd build && ctest --output-on-failure -L package)

stage "windows (MinGW-w64 + Wine)"
scripts/test-windows.sh build-win

stage "sanitizers (address, undefined)"
scripts/build.sh build-asan -DBRENIX_SANITIZE=address,undefined -DBRENIX_BENCH=OFF -DBRENIX_WINDOW=OFF
(cd build-asan && ctest -j4 --output-on-failure -LE package)

stage "sanitizer (thread): engine, watcher, alerting, commands, preservation"
BRENIX_TARGETS="brenix_unit_tests brenix_e2e_tests brenix_preservation_tests" \
  scripts/build.sh build-tsan -DBRENIX_SANITIZE=thread -DBRENIX_BENCH=OFF -DBRENIX_WINDOW=OFF
(cd build-tsan && ctest -j2 --output-on-failure -L 'unit|e2e|preservation' -R 'Engine|Watcher|AcceptChange|Evaluate|Decoy|Telegram|AlertDispatch|Commands|Protection|Hardening|Autostart|WindowApp|CommandWorkers|Faults|ChangeHandoff|FileIndex|PreservationTest|SilenceTest|AttackTest|LeasedCopyTest')

stage "fuzz smoke (scripts/fuzz.sh TARGET SECONDS for a long run)"
scripts/fuzz.sh --smoke

stage "benchmarks (quick sizes; --full for the design sizes)"
build/brenix_bench_foundation
build/brenix_bench_alerting
build/brenix_bench_engine
build/brenix_bench_flood
build/brenix_bench_process
build/brenix_bench_efficacy
build/brenix_bench_service
build/brenix_bench_contain
build/brenix_bench_vault
