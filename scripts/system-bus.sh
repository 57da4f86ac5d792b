#!/usr/bin/env bash
# Starts a system D-Bus when none answers. Real hosts run one; this Xorg hangs at exit without.
set -euo pipefail

if dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  exit 0
fi
mkdir -p /run/dbus
rm -f /run/dbus/pid /run/dbus/system_bus_socket
# The bus outlives this run: it gets no descriptor of ours beyond the standard streams (a lock
# held around the caller would otherwise stay held).
for fd in $(ls /proc/self/fd); do
  if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
done 2>/dev/null
exec dbus-daemon --system --fork
