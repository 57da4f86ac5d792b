#!/usr/bin/env bash
# Runs scripts/demo.sh on this build tree, as an operator would on a fresh host, and checks
# that it gets through to its end and that its two screenshots show what it asked for: the
# desktop at 1600x900 and the application's screen at 1280x800, each more than one colour.
#
# Needs root: the demo creates an account, installs the streaming server fixture and runs X.
# Usage: demo_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$1
source=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (the demo's account, /opt/plimo-server and X on :99)"
  exit 77
fi

out=$build/demo-test
rm -rf "$out"

status=0
PLIMO_DEMO_BUILD=$build PLIMO_DEMO_OUT=$out bash "$source/scripts/demo.sh" || status=$?
if [ $status -ne 0 ]; then
  echo "FAIL: the demo exited with status $status"
  [ -f "$out/daemon.log" ] && tail -n 40 "$out/daemon.log"
  exit 1
fi

failed=0
for expected in screen-1600x900:1600x900 app-xterm-1280x800:1280x800; do
  shot=$out/${expected%%:*}.png
  size=${expected##*:}
  if [ ! -s "$shot" ]; then
    echo "FAIL: no screenshot $shot"
    failed=1
    continue
  fi
  got=$(identify -format '%wx%h %k' "$shot" 2>&1) || got="unreadable: $got"
  # An empty or undrawn screen is one colour.
  if [ "${got% *}" != "$size" ] || [ "${got#* }" -le 1 ] 2>/dev/null; then
    echo "FAIL: $shot is '$got' (size, colours), not $size with more than one colour"
    failed=1
  else
    echo "ok: $shot is $size, ${got#* } colours"
  fi
done
exit $failed
