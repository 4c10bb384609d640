#!/usr/bin/env bash
# A tool that watches the start of each command through a preloaded library
# (bear) sees every compile of a small C and C++ project, those radad starts
# directly as well as those it hands to the shell, at -P1 and -P8.  bear is
# installed from Debian's packages when it is missing; the test is skipped
# (77) where it cannot be.
#
#   tests/bear_test.sh RADAD STARTUP_DIR
set -uo pipefail
radad=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export RAVAZURED=$(cd "$2" && pwd)

. "$(dirname "$0")/need_tool.sh"
need_tool bear bear
command -v cc >/dev/null && command -v c++ >/dev/null || skip "no C and C++ compiler (cc, c++)"
command -v python3 >/dev/null || skip "no python3 to read the compilation database"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
for i in 1 2 3 4 5; do echo "int c$i(void) { return $i; }" >c$i.c; done
for i in 1 2 3 4; do echo "int x$i() { return $i; }" >x$i.cpp; done
echo 'int main(void) { return 0; }' >main.c
# Direct one-line recipes, a recipe through the shell (a pipe) and a
# two-line recipe (run by a copy of radad).
cat >makefile <<'MK'
CC = cc
CXX = c++
COBJ = c1.o c2.o c3.o c4.o c5.o
XOBJ = x1.o x2.o x3.o x4.o
prog : main.o $(COBJ) $(XOBJ)
	$(CXX) -o $@ main.o $(COBJ) $(XOBJ)
%.o : %.c
	$(CC) -c $< -o $@
x1.o x2.o : $$(@:b).cpp
	$(CXX) -c $< -o $@ | cat
x3.o x4.o : $$(@:b).cpp
	@echo compiling $@
	$(CXX) -c $< -o $@
main.o : main.c
	$(CC) -c main.c -o main.o
MK
want="c1.c c2.c c3.c c4.c c5.c main.c x1.cpp x2.cpp x3.cpp x4.cpp"
fail=0
for p in 1 8; do
  rm -f ./*.o prog compile_commands.json
  if ! bear -- "$radad" -P$p >out 2>&1; then
    echo "FAIL: radad -P$p under bear failed:"
    cat out
    fail=1
    continue
  fi
  got=$(python3 -c 'import json,os
print(" ".join(sorted(os.path.basename(e["file"]) for e in json.load(open("compile_commands.json")))))')
  if [ "$got" != "$want" ]; then
    echo "FAIL: -P$p: bear recorded '$got', wanted '$want'"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "bear recorded every compile"
exit $fail
