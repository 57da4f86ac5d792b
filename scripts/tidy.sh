#!/usr/bin/env bash
# Checks the names in src/, cmd/ and tests/ (headers included) against .clang-tidy with
# clang-tidy 16, two files at a time. Needs a configured build (compile_commands.json);
# BUILD_DIR picks it (default build). Exits 1 when there is any finding, with the findings on
# standard output. Extra arguments go to run-clang-tidy-16 (e.g. -export-fixes fixes.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json: configure the build first" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The database is g++'s: clang 16 spells C++23 as c++2b, and warnings are not our business here.
sed -e 's/-std=c++23/-std=c++2b/g' -e 's/ -Werror\b//g' "$build/compile_commands.json" \
  >"$work/compile_commands.json"

# libstdc++ offers <expected> only to compilers that report complete concepts support, which
# clang does from 19 on although 16 has what <expected> uses.
status=0
run-clang-tidy-16 -quiet -j 2 -p "$work" \
  -header-filter "^$root/(src|cmd|tests)/" \
  -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  -extra-arg=-Wno-unknown-warning-option \
  "$@" "^$root/(src|cmd|tests)/" >"$work/out" 2>&1 || status=$?

# run-clang-tidy prints each file's command line before its findings; keep the findings.
grep -v -e '^clang-tidy-16 ' -e '^[0-9]* warnings\? generated' -e '^Suppressed ' \
  -e 'Use -header-filter=' -e '^Running clang-tidy' "$work/out" || true
findings=$(grep -cE '(warning|error): ' "$work/out" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  echo "tidy: $findings findings (run-clang-tidy status $status)" >&2
  exit 1
fi
echo "tidy: no findings"
