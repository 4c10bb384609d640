#!/usr/bin/env bash
# A C project of 41 files built by radad through distcc on two loopback
# daemons (127.0.0.2 and 127.0.0.3), with more jobs than the machine has
# processors: the program must work and both daemons must have compiled part
# of it.  distcc is installed from Debian's packages when it is missing; the
# test is skipped (77) where it cannot be installed or the daemons cannot start.
#
#   tests/distcc_test.sh RADAD STARTUP_DIR
set -uo pipefail
radad=$1
startup=$2
export RAVAZURED=$startup
FILES=40

skip() {
  echo "SKIP: $*"
  exit 77
}

# ---------------------------------------------------------------- distcc

if ! command -v distcc >/dev/null || ! command -v distccd >/dev/null; then
  [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null || skip "distcc is not installed and cannot be (not root, no sudo)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  { $sudo apt-get update -q && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q distcc; } >/dev/null 2>&1 ||
    skip "distcc could not be installed from the package archive"
  command -v distccd >/dev/null || skip "distcc was installed but distccd is missing"
fi
command -v cc >/dev/null || skip "no C compiler (cc)"

work=$(mktemp -d)
pids=()
# The daemons are stopped by their process ids on every exit.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# distccd drops root rights: its log files must be writable by its user.
chmod 755 "$work"

# Returns (prints) a port free on both loopback addresses.
free_port() {
  local port
  for port in $(seq $((20000 + $$ % 20000)) $((20000 + $$ % 20000 + 50))); do
    if ! (exec 3<>/dev/tcp/127.0.0.2/$port) 2>/dev/null && ! (exec 3<>/dev/tcp/127.0.0.3/$port) 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

port=$(free_port) || skip "no free port on the loopback addresses"
# Its own temporary folder, too: the one of the test may be closed to it.
mkdir -p "$work/distccd-tmp"
chmod 1777 "$work/distccd-tmp"
for addr in 127.0.0.2 127.0.0.3; do
  : >"$work/distccd-$addr.log"
  chmod 666 "$work/distccd-$addr.log"
  TMPDIR=$work/distccd-tmp distccd --daemon --no-detach --listen "$addr" --port "$port" --allow 127.0.0.0/8 --jobs 8 \
    --log-file "$work/distccd-$addr.log" --log-level info </dev/null 2>>"$work/distccd-$addr.log" &
  pids+=($!)
done

# Waits (at most about 10 seconds) until both daemons take connections.
ready=0
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.2/$port) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.3/$port) 2>/dev/null; then
    ready=1
    break
  fi
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || skip "distccd did not start: $(cat "$work"/distccd-*.log)"
  done
  sleep 0.1
done
[ $ready = 1 ] || skip "distccd does not listen on the loopback addresses"

# ---------------------------------------------------------------- project

src=$work/src
mkdir -p "$src"
objs="main.o"
expect=0
{
  echo '#ifndef PARTS_H'
  echo '#define PARTS_H'
  for i in $(seq -w 1 $FILES); do echo "int part$i(int x);"; done
  echo '#endif'
} >"$src/parts.h"
{
  echo '#include <stdio.h>'
  echo '#include "parts.h"'
  echo 'int main(void) {'
  echo '  long sum = 0;'
  for i in $(seq -w 1 $FILES); do echo "  sum += part$i(2);"; done
  echo '  printf("sum %ld\n", sum);'
  echo '  return 0;'
  echo '}'
} >"$src/main.c"
for i in $(seq -w 1 $FILES); do
  printf '#include "parts.h"\nint part%s(int x) { return x * %d + 1; }\n' "$i" $((10#$i)) >"$src/part$i.c"
  objs="$objs part$i.o"
  expect=$((expect + 2 * 10#$i + 1))
done
cat >"$src/makefile" <<EOF
CC = distcc cc
OBJS = $objs
prog : \$(OBJS)
	cc -o \$@ \$(OBJS)
\$(OBJS) : parts.h
EOF

# ---------------------------------------------------------------- build

jobs=$(($(nproc) * 2))
[ $jobs -le 100 ] || jobs=100
export DISTCC_HOSTS="--randomize 127.0.0.2:$port/8 127.0.0.3:$port/8"
export DISTCC_DIR=$work/distcc-state
mkdir -p "$DISTCC_DIR"
export DISTCC_FALLBACK=0  # a compile the daemons refuse fails instead of running here
export TMPDIR=$work

fail=0
if ! (cd "$src" && "$radad" MAXPROCESSLIMIT=$jobs -P$jobs) >"$work/build.out" 2>&1; then
  echo "FAIL: the build through distcc failed"
  cat "$work/build.out"
  fail=1
fi
if [ $fail = 0 ]; then
  got=$("$src/prog")
  if [ "$got" != "sum $expect" ]; then
    echo "FAIL: the program printed '$got', not 'sum $expect'"
    fail=1
  fi
fi
total=0
for addr in 127.0.0.2 127.0.0.3; do
  n=$(grep -c 'COMPILE_OK' "$work/distccd-$addr.log")
  echo "distccd on $addr compiled $n files"
  if [ "$n" -eq 0 ]; then
    echo "FAIL: distccd on $addr compiled nothing"
    fail=1
  fi
  total=$((total + n))
done
if [ $total -ne $((FILES + 1)) ]; then
  echo "FAIL: the daemons compiled $total files, not $((FILES + 1))"
  fail=1
fi
[ $fail = 0 ] || { cat "$work"/distccd-*.log | tail -20; exit 1; }
echo "PASS: $((FILES + 1)) files compiled on two daemons, the program works"
