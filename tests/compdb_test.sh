#!/usr/bin/env bash
# --compdb on a small C and C++ project: one entry per compile of every
# target, made or not, with the compiler recognised through $(CC) and $(CXX),
# the usual names and behind ccache; nothing is run; clangd loads the result
# without a compile-command error.  clangd is installed from Debian's
# packages when it is missing; the test is skipped (77) where it cannot be.
#
#   tests/compdb_test.sh RADAD STARTUP_DIR
set -uo pipefail
radad=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export RAVAZURED=$(cd "$2" && pwd)

. "$(dirname "$0")/need_tool.sh"
command -v python3 >/dev/null || skip "no python3 to read the compilation database"
need_tool clangd clangd
command -v cc >/dev/null && command -v c++ >/dev/null || skip "no C and C++ compiler (cc, c++)"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir sub
printf '#include "lib.h"\nint main(void) { return one(); }\n' >main.c
printf 'int one(void);\n' >lib.h
printf '#include "lib.h"\nint one(void) { return 1; }\n' >lib.c
printf 'int two() { return 2; }\n' >sub/two.cpp
printf '\t.text\n' >start.S
# A compiler known only through $(CC), one behind ccache, one in a shell
# list, an assembler source, a link (no entry: no source) and a recipe that
# would fail if it ran.
cat >makefile <<'MK'
CC = ./mycc
CXX = c++
prog : main.o lib.o sub/two.o start.o
	c++ -o $@ $<
	false
main.o : main.c lib.h
	$(CC) -c -DMAIN=1 main.c -o main.o
lib.o : lib.c
	cd . && ccache cc -c -I. lib.c -o lib.o
sub/two.o : sub/two.cpp
	$(CXX) -std=c++17 -c "sub/two.cpp" -o $@
start.o : start.S
	cc -c start.S -o start.o
MK
printf '#!/bin/sh\nexec cc "$@"\n' >mycc
chmod +x mycc
touch lib.o  # up to date: still listed
fail=0
"$radad" --compdb >db.json 2>err || { echo "FAIL: --compdb failed: $(cat err)"; fail=1; }
[ -s err ] && { echo "FAIL: --compdb wrote on standard error: $(cat err)"; fail=1; }
ls prog main.o sub/two.o start.o >/dev/null 2>&1 && { echo "FAIL: --compdb ran a recipe"; fail=1; }
python3 - "$dir" <<'PY' || fail=1
import json, os, sys
d = os.path.realpath(sys.argv[1])
db = json.load(open("db.json"))
got = sorted((e["file"], e["output"], e["arguments"][0]) for e in db)
want = sorted([("main.c", "main.o", "./mycc"), ("lib.c", "lib.o", "cc"),
               ("sub/two.cpp", "sub/two.o", "c++"), ("start.S", "start.o", "cc")])
ok = got == want and all(os.path.realpath(e["directory"]) == d for e in db)
lib = [e for e in db if e["file"] == "lib.c"]
ok = ok and lib and lib[0]["arguments"] == ["cc", "-c", "-I.", "lib.c", "-o", "lib.o"]
if not ok:
    print("FAIL: database", json.dumps(db, indent=1))
sys.exit(0 if ok else 1)
PY
mv db.json compile_commands.json
clangd --check=main.c >clangd.out 2>&1
if ! grep -q "Compile command from CDB" clangd.out || ! grep -q "All checks completed, 0 errors" clangd.out; then
  echo "FAIL: clangd --check=main.c:"
  cat clangd.out
  fail=1
fi
[ $fail -eq 0 ] && echo "the compilation database lists every compile"
exit $fail
