#!/bin/sh
# Writes a C++ project of the size of a small database library into the
# folder given: 65 units in three source folders, 48 of which include a
# header generated at build time (out/port_config.h), three test programs,
# and a makefile.mk that builds everything under out/ with order-only
# prerequisites and the folders .MKDIRS creates: no mkdir and no shell in
# its compile rules.
#   gen.sh DIR
set -eu
dir=$1
mkdir -p "$dir/include" "$dir/db" "$dir/table" "$dir/util" "$dir/tests"
cd "$dir"

printf '#define PORT_LITTLE_ENDIAN 1\n#define PORT_VERSION 1\n' > port_config.h.in

objs=
n=0
for folder in db table util; do
  for i in $(seq 1 22); do
    n=$((n + 1))
    [ "$n" -le 65 ] || break
    name=${folder}_$i
    printf 'int %s();\n' "$name" > "include/$name.h"
    {
      printf '#include "%s.h"\n' "$name"
      # units 1 to 48 read the generated header
      if [ "$n" -le 48 ]; then
        printf '#include "port_config.h"\nint %s() { return PORT_VERSION + %d; }\n' "$name" "$n"
      else
        printf 'int %s() { return %d; }\n' "$name" "$n"
      fi
    } > "$folder/$name.cc"
    objs="$objs \$(OUT)/$folder/$name.o"
  done
done

for t in a b c; do
  cat > "tests/test_$t.cc" <<EOT
#include <cstdio>
#include "db_1.h"
#include "util_1.h"
int main() { std::printf("test_$t %d\n", db_1() + util_1()); return 0; }
EOT
done

cat > makefile.mk <<EOT
# Everything made goes under \$(OUT); the start-up makefile's .MKDIRS
# creates the folder of each target before its recipe runs.
OUT      = out
CXX      = g++
CXXFLAGS = -std=c++17 -O0 -DNDEBUG=1 -Iinclude -I\$(OUT)
LIB_O    =$objs
TESTS    = \$(OUT)/test_a \$(OUT)/test_b \$(OUT)/test_c

all : \$(TESTS)

\$(OUT)/test_a : \$(OUT)/tests/test_a.o \$(LIB_O)
	\$(CXX) -o \$@ \$&
\$(OUT)/test_b : \$(OUT)/tests/test_b.o \$(LIB_O)
	\$(CXX) -o \$@ \$&
\$(OUT)/test_c : \$(OUT)/tests/test_c.o \$(LIB_O)
	\$(CXX) -o \$@ \$&

# The generated header exists before the first compile; after that the
# dependency files the compiler writes name it for the units that read it.
\$(OUT)/%.o : %.cc | \$(OUT)/port_config.h
	\$(CXX) \$(CXXFLAGS) -MMD -MP -c -o \$@ \$<

\$(OUT)/port_config.h : port_config.h.in
	cp port_config.h.in \$@

.INCLUDE .IGNORE .NOINFER : \$(LIB_O:.o=.d) \$(OUT)/tests/test_a.d \$(OUT)/tests/test_b.d \$(OUT)/tests/test_c.d
EOT
