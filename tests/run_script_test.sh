#!/usr/bin/env bash
# The project's test command never passes without tests: `./run ctest DIR`
# (what `./run test` and `./run sanitize` end with) fails on a build folder
# configured without tests, and passes on one whose single test passes.
#   run_script_test.sh REPO CMAKE
set -u
repo=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/none" "$work/one"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(none NONE)\nenable_testing()\n' >"$work/none/CMakeLists.txt"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(one NONE)\nenable_testing()\nadd_test(NAME ok COMMAND true)\n' \
  >"$work/one/CMakeLists.txt"
for p in none one; do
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
echo "ok"
