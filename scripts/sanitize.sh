#!/usr/bin/env bash
# Builds the daemon and the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (or ThreadSanitizer with --tsan) and runs the unit tests. Slower than scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

option=-DPLIMO_SANITIZE=ON
build=build-asan
if [ "${1:-}" = "--tsan" ]; then
  option=-DPLIMO_TSAN=ON
  build=build-tsan
fi
cmake -S . -B "$build" -G Ninja -DPLIMO_WERROR=ON "$option"
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure --timeout 600 -L unit
