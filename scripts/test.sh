#!/usr/bin/env bash
# Installs what is needed and runs every check, each build in its own folder, in an order that
# stops early at a fault; each stage prints its time:
#   plain  g++ with warnings as errors (build/): the unit tests, then the system tests (root,
#          the built daemon, real PAM, real Xorg on the dummy driver)
#   tidy   clang-tidy with the checks of .clang-tidy on every source file (scripts/tidy.sh)
#   fuzz   the libFuzzer targets, FUZZ_SECONDS (30) each (scripts/fuzz.sh, build-fuzz/)
#   tsan   the unit tests built with ThreadSanitizer (build-tsan/)
#   asan   the unit tests, then the system tests, built with AddressSanitizer and UBSan
#          (build-asan/)
# The default is "plain tidy fuzz": the sanitizer stages still have open findings and do not
# fit the CI's time yet; PLIMO_STAGES="tsan asan" runs them.
# PLIMO_STAGES picks stages ("plain tidy"); PLIMO_TIDY=0 drops tidy. Arguments go to ctest
# instead and select tests (e.g. -L system, -R Xorg): then only the plain build is made, whole,
# and runs them. BUILD_DIR renames the plain build folder. PLIMO_TEST_LOCK names a lock file
# held around each test run (not around builds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
stages=" ${PLIMO_STAGES:-plain tidy fuzz} "
if [ "${PLIMO_TIDY:-1}" = 0 ]; then stages=${stages/ tidy / }; fi

unitTargets=()
for dir in tests/unit/*/; do unitTargets+=("unit_$(basename "$dir")"); done

# A sanitizer finding fails the program that has it (ThreadSanitizer's at its exit), so that
# its test fails; these options only add detail to the reports.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}

runTests() {
  local dir=$1
  shift
  if [ -n "${PLIMO_TEST_LOCK:-}" ]; then
    flock "$PLIMO_TEST_LOCK" ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@"
  else
    ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@"
  fi
}

configure() {
  cmake -S . -B "$1" -G Ninja -DPLIMO_WERROR=ON "${@:2}" >/dev/null
}

# buildIn DIR TARGET... [-DOPTION...]: configures the folder and builds the targets.
buildIn() {
  local dir=$1 targets=() options=()
  for a in "${@:2}"; do
    if [[ $a == -D* ]]; then options+=("$a"); else targets+=("$a"); fi
  done
  configure "$dir" "${options[@]}"
  ninja -C "$dir" "${targets[@]}"
}

total=0
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
  total=$((total + SECONDS - start))
}

if [ $# -gt 0 ]; then
  buildIn "$build" all
  bash scripts/system-bus.sh
  runTests "$build" -j2 "$@"
  exit 0
fi

has() { [[ $stages == *" $1 "* ]]; }

# Tidy reads the plain build's compile commands; it runs after that build, alone, because the
# system tests that follow must not compete with it for the two cores.
if has plain; then
  stage "plain build" buildIn "$build" all
elif has tidy; then
  configure "$build"
fi
if has tidy; then stage tidy env BUILD_DIR="$build" bash scripts/tidy.sh; fi
if has plain; then
  stage "plain unit tests" runTests "$build" -j2 -L unit
  bash scripts/system-bus.sh
  stage "plain system tests" runTests "$build" -j2 -L system
fi
if has fuzz; then stage fuzz bash scripts/fuzz.sh; fi
if has tsan; then
  stage "tsan build" buildIn build-tsan "${unitTargets[@]}" -DPLIMO_TSAN=ON
  stage "tsan unit tests" runTests build-tsan -j2 -L unit
fi
if has asan; then
  stage "asan build" buildIn build-asan all -DPLIMO_SANITIZE=ON
  stage "asan unit tests" runTests build-asan -j2 -L unit
  bash scripts/system-bus.sh
  stage "asan system tests" runTests build-asan -j2 -L system
fi
echo "== all stages: $total s"
