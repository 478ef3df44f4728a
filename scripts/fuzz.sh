#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them, one target at a time.
#
#   scripts/fuzz.sh --smoke            every target for a short fixed run (the test command's step)
#   scripts/fuzz.sh TARGET [SECONDS [libFuzzer options...]]
#                                      one target for as long as asked (default 600 s)
#   scripts/fuzz.sh --list             the targets
#
# A long run keeps what it learns in build-fuzz/corpus/TARGET (seeded from
# fuzz/corpus/TARGET) and writes any failing input to build-fuzz/findings/TARGET/;
# replay one with build-fuzz/TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BRENIX_FUZZ_DIR:-build-fuzz}
targets=(fuzz_settings fuzz_console fuzz_json_writers fuzz_telegram_markdown
  fuzz_windows_command_line fuzz_extension_rule fuzz_file_content fuzz_guard_requests)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ $# -lt 1 ]; then
  sed -n '5,8p' "$0" >&2
  exit 2
fi

if [ ! -f "$dir/build.ninja" ]; then
  # -O1 with line tables: quick to build, fast enough to fuzz, readable stacks.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBRENIX_FUZZ=ON \
    -DBRENIX_TESTS=OFF -DBRENIX_BENCH=OFF -DBRENIX_WINDOW=OFF -DBRENIX_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    >/dev/null
fi
cmake --build "$dir" -j"${BRENIX_BUILD_JOBS:-2}" --target brenix_fuzz

symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run() {  # TARGET WORK_CORPUS libFuzzer options...
  local target=$1 work=$2
  shift 2
  mkdir -p "$work" "$dir/findings/$target"
  "$dir/$target" -artifact_prefix="$dir/findings/$target/" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 "$@" "$work" "fuzz/corpus/$target"
}

if [ "$1" = "--smoke" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  smoke() {
    if run "$1" "$scratch/$1" -runs=20000 -max_total_time=20 -seed=1 >"$scratch/$1.log" 2>&1; then
      echo "-- $1: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$1.log" || true)"
    else
      cat "$scratch/$1.log" >&2
      echo "fuzz smoke: $1 failed; the input is in $dir/findings/$1/" >&2
      return 1
    fi
  }
  # One target a core: each run is a single process.
  jobs=${BRENIX_BUILD_JOBS:-2} running=0 failed=0
  for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    smoke "$target" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  exit "$failed"
fi

target=$1
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))
if ! printf '%s\n' "${targets[@]}" | grep -qx "$target"; then
  echo "unknown target $target; one of: ${targets[*]}" >&2
  exit 2
fi
run "$target" "$dir/corpus/$target" -max_total_time="$seconds" "$@"
