#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test: the unit tests
# and the system tests (root, the built daemon, real PAM, real Xorg on the dummy driver).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DPLIMO_WERROR=ON
ninja -C "$build"

# The names check (.clang-tidy): a finding fails the run. It takes minutes on two cores;
# PLIMO_TIDY=0 skips it locally.
if [ "${PLIMO_TIDY:-1}" != 0 ]; then
  BUILD_DIR="$build" bash scripts/tidy.sh
fi

# Real hosts run a system bus; this Xorg hangs at exit without one.
if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid /run/dbus/system_bus_socket
  # The bus outlives this run: it gets no descriptor of ours beyond the standard streams (a
  # lock held around this script would otherwise stay held).
  (
    for fd in $(ls /proc/self/fd); do
      if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
    done 2>/dev/null
    exec dbus-daemon --system --fork
  )
fi

ctest --test-dir "$build" --output-on-failure --timeout 600 -j2 "$@"
