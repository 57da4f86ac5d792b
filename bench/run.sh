#!/usr/bin/env bash
# Runs the benchmark programs (bench/<name>_bench) against the built daemon and prints one
# table. Needs root.
#
#   bash bench/run.sh [start|footprint|load|slow|idle ...]
#
# BENCH_DAEMON_ARGS   the daemon options of the start benchmark's second column, compared
#                     with the default one (-fast_start; empty: no second column)
# BENCH_RUNS          session starts per kind and column (5)
# BENCH_IDLE          seconds of each footprint window (60)
# BENCH_SESSIONS      sessions in a row for the growth check (50)
# BENCH_DURATION      seconds of each wrk run (10)
# BUILD_DIR           the build folder (build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
lock=/run/plimo-tests.lock

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root" >&2
  exit 1
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# The daemon's network worker runs as its own account.
bash "$root/scripts/worker-account.sh" >&2

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
fi
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(start footprint load slow idle)
targets=()
for b in "${benches[@]}"; do
  case $b in
    start | footprint | load | slow | idle) targets+=("${b}_bench") ;;
  esac
done
[ ${#targets[@]} -eq 0 ] || ninja -C "$build" "${targets[@]}" >&2

echo "plimo-launcher benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "load average before the run: $(cut -d" " -f1-3 /proc/loadavg)"
echo
echo "| benchmark | measure | result | reference | ratio | goal |"
echo "|---|---|---|---|---|---|"
status=0
for b in "${benches[@]}"; do
  # Display :99, the test accounts and the streaming server's path are shared with the system
  # tests: one benchmark at a time holds the lock.
  case $b in
    start | footprint | load | slow | idle) ;;
    *) echo "bench: unknown benchmark $b" >&2; status=1; continue ;;
  esac
  flock "$lock" "$build/bench/${b}_bench" \
    --runs "${BENCH_RUNS:-5}" --idle "${BENCH_IDLE:-60}" --sessions "${BENCH_SESSIONS:-50}" \
    --duration "${BENCH_DURATION:-10}" --mode-args "${BENCH_DAEMON_ARGS--fast_start}" ||
    { echo "bench: $b failed" >&2; status=1; }
done
exit $status
