#!/usr/bin/env bash
# Installs what is needed and runs every check, each build in its own folder, in an order that
# stops early at a fault; each stage prints its time:
#   asan   the daemon, the unit tests and the system tests (root, real PAM, real Xorg on the
#          dummy driver) built with AddressSanitizer and UBSan and warnings as errors
#          (build-asan/): the unit tests, then the system tests
#   tidy   clang-tidy with the checks of .clang-tidy on every source file (scripts/tidy.sh)
#   tsan   the unit tests built with ThreadSanitizer and assertions on (Debug, build-tsan/)
#   fuzz   the libFuzzer targets, FUZZ_SECONDS (30) each (scripts/fuzz.sh, build-fuzz/)
#   plain  the release configuration (RelWithDebInfo, build/): the unit tests, then the
#          system tests; not in the default set, which the CI's time allows
# The sanitizer builds are unity builds (a target's sources compiled a batch at a time), which
# spares most of the compiler's time on the headers and templates they share; tidy still reads
# every file on its own, so a file that does not build alone fails there.
# The tests mostly wait: on the sessions' fixed pauses, on timeouts and on each other. So the
# tidy, fuzz and tsan builds start first and run beside the asan build and its tests at idle
# priority (chrt --idle), where they take only the time that the foreground leaves unused.
# Each system test runs in a lane of its own namespaces (tests/system/lane.sh: its own
# loopback, /tmp, /etc copy, overlays, processes and system bus), so PLIMO_LANES (4) of them
# run side by side and none touches the host's display :99, accounts or processes; the unit
# tests run PLIMO_UNIT_JOBS (6) at a time.
# PLIMO_STAGES picks stages (default "asan tidy tsan fuzz"). Arguments go to ctest instead and
# select tests (e.g. -L system, -R Xorg): then only the release build is made, whole, and runs
# them. BUILD_DIR renames that build folder. PLIMO_TEST_LOCK names a lock file held around
# each test run (not around builds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
stages=" ${PLIMO_STAGES:-asan tidy tsan fuzz} "
lanes=${PLIMO_LANES:-4}
unitJobs=${PLIMO_UNIT_JOBS:-6}

unitTargets=()
for dir in tests/unit/*/; do unitTargets+=("unit_$(basename "$dir")"); done

# A sanitizer finding fails the program that has it (ThreadSanitizer's at its exit), so that
# its test fails; these options only add detail to the reports.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}

runTests() {
  local dir=$1 status=0
  shift
  if [ -n "${PLIMO_TEST_LOCK:-}" ]; then
    flock "$PLIMO_TEST_LOCK" ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@" ||
      status=$?
  else
    ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@" || status=$?
  fi
  if [ $status -ne 0 ]; then failureDigest "$dir"; fi
  return $status
}

# The failed assertions of every failed test, last: a long log of one failure would otherwise
# push the others out of a shortened output.
failureDigest() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  echo "== failed assertions"
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { test = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test) }
    / Failure$/ { if (test != shown) { print "-- " test; shown = test } left = 6 }
    left > 0 { print; left-- }
  ' "$log" | head -n 200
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
  runTests "$build" -j"$lanes" "$@"
  exit 0
fi

has() { [[ $stages == *" $1 "* ]]; }

# Builds that run beside the system tests; their output is shown when they are done.
sideLog=$(mktemp)
sidePid=
trap '[ -z "$sidePid" ] || kill -- -"$sidePid" 2>/dev/null || true; rm -f "$sideLog"' EXIT
sideBuilds() {
  if has tidy; then stage tidy env BUILD_DIR=build-tidy bash scripts/tidy.sh; fi
  if has fuzz; then stage "fuzz build" bash scripts/fuzz.sh --build-only; fi
  if has tsan; then
    # A Debug build: the library's and Boost's assertions check their preconditions too.
    stage "tsan build" buildIn build-tsan "${unitTargets[@]}" -DPLIMO_TSAN=ON \
      -DCMAKE_BUILD_TYPE=Debug "${unity[@]}"
  fi
}
startSideBuilds() {
  set -m  # its own process group, so that a failure here can stop all of it
  (
    chrt --idle -p 0 $BASHPID >/dev/null
    sideBuilds
  ) >"$sideLog" 2>&1 &
  sidePid=$!
  set +m
}
waitSideBuilds() {
  local status=0
  wait "$sidePid" || status=$?
  sidePid=
  cat "$sideLog"
  return $status
}

unity=(-DCMAKE_UNITY_BUILD=ON)
# Tidy reads the compile commands of a configured build, a file each (so not a unity build's);
# it needs no compiled object.
if has tidy; then configure build-tidy -DPLIMO_SANITIZE=ON; fi
startSideBuilds
if has asan; then
  stage "asan build" buildIn build-asan all -DPLIMO_SANITIZE=ON "${unity[@]}"
  stage "asan unit tests" runTests build-asan -j"$unitJobs" -L unit
fi
if has asan; then
  stage "asan system tests" runTests build-asan -j"$lanes" -L system
fi
stage "side builds" waitSideBuilds
if has tsan; then stage "tsan unit tests" runTests build-tsan -j"$unitJobs" -L unit; fi
if has fuzz; then stage fuzz bash scripts/fuzz.sh; fi
if has plain; then
  stage "plain build" buildIn "$build" all
  stage "plain unit tests" runTests "$build" -j"$unitJobs" -L unit
  stage "plain system tests" runTests "$build" -j"$lanes" -L system
fi
echo "== all stages: $total s"
