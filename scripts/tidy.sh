#!/usr/bin/env bash
# Runs the checks of .clang-tidy on src/, cmd/, tests/ and fuzz/ (headers included) with
# clang-tidy 22, two files at a time: since 21 it no longer walks the system headers' code,
# which made it ten times faster here than 19 (and 19 three times faster than 16). Needs a
# configured build (compile_commands.json); BUILD_DIR picks it (default build). Exits 1 when
# there is any finding, with the findings on standard output. TIDY_FILES (a regular expression
# on paths) narrows the files; extra arguments go to run-clang-tidy-22 (e.g. -export-fixes
# fixes.yaml).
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

pattern=${TIDY_FILES:-^$root/(src|cmd|tests|fuzz)/}

# The database is g++'s: its warnings are not ours to report here. The fuzzers are built only
# by clang builds; they are checked with the flags of the code they feed. Prints how many of
# its files the pattern matches.
files=$(python3 - "$root" "$build/compile_commands.json" "$work/compile_commands.json" "$pattern" <<'EOF'
import glob, json, re, sys
root, src, dst, pattern = sys.argv[1:]
db = json.load(open(src))
for e in db:
    e["command"] = " ".join(w for w in e["command"].split() if w != "-Werror")
body = next((e for e in db if e["file"] == f"{root}/src/server/body.cpp"), None)
for fuzzer in sorted(glob.glob(f"{root}/fuzz/*_fuzzer.cpp")) if body else []:
    db.append({"directory": body["directory"], "file": fuzzer,
               "command": body["command"].replace(body["file"], fuzzer)})
json.dump(db, open(dst, "w"), indent=1)
print(sum(1 for e in db if re.search(pattern, e["file"])))
EOF
)

# A pattern or a database that matches no file would pass without checking anything.
if [ "$files" -eq 0 ]; then
  echo "tidy: no file of $build/compile_commands.json matches" >&2
  exit 2
fi

status=0
run-clang-tidy-22 -quiet -j 2 -p "$work" \
  -header-filter "^$root/(src|cmd|tests|fuzz)/" \
  -extra-arg=-Wno-unknown-warning-option \
  "$@" "$pattern" >"$work/out" 2>&1 || status=$?

# run-clang-tidy prints each file's command line before its findings; keep the findings.
grep -v -e '^clang-tidy-22 ' -e '^\[ *[0-9]*/[0-9]*\]' -e '^[0-9]* warnings\? generated' -e '^Suppressed ' \
  -e 'Use -header-filter=' -e '^Running clang-tidy' "$work/out" || true
findings=$(grep -cE '(warning|error): ' "$work/out" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  echo "tidy: $findings findings (run-clang-tidy status $status)" >&2
  exit 1
fi
echo "tidy: no findings in $files files"
