#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ 16 (build folder build-fuzz, or FUZZ_BUILD_DIR) and
# runs each for FUZZ_SECONDS (default 30), two at a time. Arguments name the fuzzers to run
# (body status options cvt lspci channel; default all). New inputs go to <build>/corpus/<name>, crashes
# to <build>/crashes/; the seeds in fuzz/<name>_corpus are only read. Exits 1 on any crash.
# --build-only (first) builds them and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
buildOnly=0
if [ "${1:-}" = "--build-only" ]; then
  buildOnly=1
  shift
fi
fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then fuzzers=(body status options cvt lspci channel); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DPLIMO_FUZZ=ON \
  -DPLIMO_TESTS=OFF >/dev/null
ninja -C "$build" "${fuzzers[@]/%/_fuzzer}"
if [ "$buildOnly" = 1 ]; then exit 0; fi

mkdir -p "$build/crashes"
for f in "${fuzzers[@]}"; do mkdir -p "$build/corpus/$f"; done
# -print_final_stats gives one summary per fuzzer; the rest of libFuzzer's output goes to
# <build>/<name>.log, shown when the fuzzer fails.
printf '%s\n' "${fuzzers[@]}" | xargs -P 2 -I{} bash -c '
  build=$1 seconds=$2 f=$3
  if "$build/${f}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$f-" "$build/corpus/$f" "fuzz/${f}_corpus" \
      >"$build/$f.log" 2>&1; then
    echo "fuzz $f: $(grep -m1 -o "stat::number_of_executed_units: *[0-9]*" "$build/$f.log" |
      grep -o "[0-9]*$") runs, no crash"
  else
    echo "fuzz $f: FAILED" >&2
    tail -n 60 "$build/$f.log" >&2
    exit 1
  fi' _ "$build" "$seconds" {}
