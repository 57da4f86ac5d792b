#!/usr/bin/env bash
# Installs what is needed and runs every check, each build in its own folder, in an order that
# stops early at a fault; each stage prints its time:
#   plain  g++ with warnings as errors (build/), the unit tests
#   fuzz   the libFuzzer targets, FUZZ_SECONDS (30) each (scripts/fuzz.sh, build-fuzz/)
#   tsan   the unit tests built with ThreadSanitizer (build-tsan/)
#   asan   the unit tests, then the system tests (root, the built daemon, real PAM, real Xorg on
#          the dummy driver), built with AddressSanitizer and UBSan (build-asan/)
#   tidy   clang-tidy with the checks of .clang-tidy on every source file (scripts/tidy.sh)
# Tidy needs only the plain configuration and takes the longest; it runs niced in the
# background from the plain stage on, on what CPU the builds and the waiting tests leave, and
# its result is awaited at the end.
# PLIMO_STAGES picks stages ("plain tidy"); PLIMO_TIDY=0 drops tidy. Arguments go to ctest
# instead and select tests (e.g. -L system, -R Xorg): then only the plain build is made, whole,
# and runs them. BUILD_DIR renames the plain build folder. PLIMO_TEST_LOCK names a lock file
# held around each test run (not around builds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
stages=" ${PLIMO_STAGES:-plain fuzz tsan asan tidy} "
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

tidyPid=
tidyOut=$(mktemp)
trap 'if [ -n "$tidyPid" ]; then kill -- "-$tidyPid" 2>/dev/null || true; fi; rm -f "$tidyOut"' EXIT
startTidy() {
  configure "$build" -DCMAKE_BUILD_TYPE=Release
  tidyStart=$SECONDS
  # Its own process group, so that a failure elsewhere ends all of it.
  set -m
  BUILD_DIR="$build" nice -n 19 bash scripts/tidy.sh >"$tidyOut" 2>&1 &
  tidyPid=$!
  set +m
}

# finishTidy [now]: waits for tidy (with "now", only when it has already ended) and fails the
# run on its findings.
finishTidy() {
  if [ -z "$tidyPid" ]; then return 0; fi
  if [ "${1:-}" = now ] && kill -0 "$tidyPid" 2>/dev/null; then return 0; fi
  echo "== tidy (started $((SECONDS - tidyStart)) s ago)"
  local start=$SECONDS status=0
  wait "$tidyPid" || status=$?
  tidyPid=
  cat "$tidyOut"
  echo "== tidy: waited $((SECONDS - start)) s more"
  total=$((total + SECONDS - start))
  if [ "$status" -ne 0 ]; then exit "$status"; fi
}

# Release: the code is that of the default RelWithDebInfo, less the debug information's time.
if has plain; then
  if has tidy; then startTidy; fi
  stage "plain build" buildIn "$build" "${unitTargets[@]}" -DCMAKE_BUILD_TYPE=Release
  stage "plain unit tests" runTests "$build" -j2 -L unit
elif has tidy; then
  startTidy
fi
finishTidy now
if has fuzz; then stage fuzz bash scripts/fuzz.sh; fi
finishTidy now
if has tsan; then
  stage "tsan build" buildIn build-tsan "${unitTargets[@]}" -DPLIMO_TSAN=ON
  stage "tsan unit tests" runTests build-tsan -j2 -L unit
fi
finishTidy now
if has asan; then
  stage "asan build" buildIn build-asan all -DPLIMO_SANITIZE=ON
  stage "asan unit tests" runTests build-asan -j2 -L unit
  bash scripts/system-bus.sh
  stage "asan system tests" runTests build-asan -j2 -L system
fi
finishTidy
echo "== all stages: $total s"
