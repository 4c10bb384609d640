#!/usr/bin/env bash
# The project's test command never passes without tests: `./run ctest DIR`
# (what `./run test` and `./run sanitize` end with) fails on a build folder
# configured without tests, and passes on one whose single test passes.  It
# gives the tests a fresh temporary folder and fails, naming the file, when a
# test leaves one there.
#   run_script_test.sh REPO CMAKE
set -u
repo=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/none" "$work/one" "$work/litter"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(none NONE)\nenable_testing()\n' >"$work/none/CMakeLists.txt"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(one NONE)\nenable_testing()\nadd_test(NAME ok COMMAND true)\n' \
  >"$work/one/CMakeLists.txt"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(litter NONE)' 'enable_testing()' \
  'add_test(NAME litter COMMAND sh -c "touch $TMPDIR/left-behind")' >"$work/litter/CMakeLists.txt"
for p in none one litter; do
  "$cmake" -S "$work/$p" -B "$work/$p/build" >/dev/null || { echo "FAIL: cannot configure $p"; exit 1; }
done

if "$repo/run" ctest "$work/none/build" >"$work/out" 2>&1; then
  echo "FAIL: ./run ctest passed with no test:"
  cat "$work/out"
  exit 1
fi
"$repo/run" ctest "$work/one/build" >"$work/out" 2>&1 || {
  echo "FAIL: ./run ctest failed with one passing test:"
  cat "$work/out"
  exit 1
}
if TMPDIR=$work "$repo/run" ctest "$work/litter/build" >"$work/out" 2>&1; then
  echo "FAIL: ./run ctest passed although its test left a file in TMPDIR:"
  cat "$work/out"
  exit 1
fi
grep -q '^\./left-behind$' "$work/out" || { echo "FAIL: the file left is not named:"; cat "$work/out"; exit 1; }
left=$(find "$work" -maxdepth 1 -name 'radad-tests.*')
[ -z "$left" ] || { echo "FAIL: ./run ctest kept its temporary folder: $left"; exit 1; }
echo "ok"
