#!/usr/bin/env bash
# The out-of-tree example of bench/outoftree/gen.sh built for real: 65 units
# and three test programs under out/, a header generated at build time made
# before the first compile at -P8, no compile line run through the shell,
# nothing to do on a second run, and a change to the header's input remaking
# only the 48 units whose dependency files name it (skipped without g++).
#   outoftree_example_test.sh RADAD STARTUP_DIR GEN_SH
set -u
radad=$1
export RAVAZURED=$2
gen=$3
command -v g++ >/dev/null 2>&1 || { echo "SKIP: no g++"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

sh "$gen" "$work/p" || fail "the generator"
# A shell that records every command it is given.
printf '#!/bin/sh\necho "$2" >> "%s/shell.log"\nexec /bin/sh -c "$2"\n' "$work" > "$work/logsh"
chmod +x "$work/logsh"
: > "$work/shell.log"
cd "$work/p"

"$radad" -P8 SHELL="$work/logsh" > ../build1.log 2>&1 || { cat ../build1.log; fail "the first build"; }
[ "$(grep -c -- ' -c -o ' ../build1.log)" = 68 ] || fail "68 compiles expected"
[ "$(find out -name '*.o' | wc -l)" = 68 ] || fail "68 objects under out/"
for t in a b c; do
  [ "$(out/test_$t)" = "test_$t 48" ] || fail "out/test_$t"
done
grep -q -- ' -c -o ' "$work/shell.log" && fail "a compile went through the shell"
grep -qx 'cp port_config.h.in out/port_config.h' "$work/shell.log" && fail "the copy went through the shell"

"$radad" -P8 > ../build2.log 2>&1 || fail "the second build"
grep -q -- ' -c -o \| -o out/test_' ../build2.log && { cat ../build2.log; fail "the second build made something"; }

touch port_config.h.in
"$radad" -P8 > ../build3.log 2>&1 || fail "the build after the header's input changed"
[ "$(grep -c -- ' -c -o ' ../build3.log)" = 48 ] || { cat ../build3.log; fail "48 compiles expected"; }
grep -q -- '-c -o out/util/util_21.o' ../build3.log && fail "a unit without the header was compiled"
exit 0
