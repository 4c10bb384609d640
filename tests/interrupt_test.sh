#!/usr/bin/env bash
# Interrupts real builds at random moments with SIGINT, SIGQUIT, SIGTERM and
# SIGHUP, during plain recipes, a group recipe, an inline temporary file and
# a $(shell ...) call, and checks that every run ends through the same
# teardown: exit status 255, no temporary file left, no half-made target,
# a well-formed state file.  Each round runs once with one recipe at a time
# and once with -P8, where the three recipes run at once as jobs.
#   interrupt_test.sh RADAD STARTUP_DIR [RUNS]
set -u
radad=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export RAVAZURED=$(cd "$2" && pwd)
runs=${3:-30}
set -m  # background runs keep the default handling of SIGINT and SIGQUIT

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir tmp
export TMPDIR=$work/tmp
touch s1 s2 s3

cat > makefile.mk <<'MK'
.KEEP_STATE := state
.SILENT :
NAP *= 0
SLP *= 0.2
SHOUT := $(shell sleep $(NAP); echo ok)
all : t1 t2 t3
t1 : s1 ; echo part > $@; sleep $(SLP); echo rest >> $@
t2 : s2
	[
	echo part > $@
	sleep $(SLP)
	echo rest >> $@
	]
t3 : s3 ; cat $(mktmp part) > $@; sleep $(SLP); echo rest >> $@
MK

fail() {
  echo "FAIL ($par, run $1, signal $2): $3"
  ls -la "$work" "$work/tmp"
  exit 1
}

# A target is either absent or complete.
check_target() {
  [ ! -e "$1" ] || [ "$(cat "$1")" = "$(printf 'part\nrest')" ]
}

# The state file, when present, is a width line then groups of four lines:
# a name and three numbers.
check_state() {
  [ -e state ] || return 0
  awk 'NR == 1 { if ($0 !~ /^[0-9]+$/) exit 1; next }
       (NR - 2) % 4 == 0 { if ($0 == "") exit 1; next }
       { if ($0 !~ /^[0-9]+$/) exit 1 }
       END { if ((NR - 1) % 4 != 0) exit 1 }' state
}

"$radad" >/dev/null || { echo "FAIL: the first full build did not succeed"; exit 1; }
signals=(INT QUIT TERM HUP)
# The jobs of -P8 overlap, so their recipes sleep longer for the run to be
# as long as one with a recipe at a time.
for par in "-P1 SLP=0.2" "-P8 SLP=0.5"; do
interrupted=0
for ((i = 1; i <= runs; i++)); do
  rm -f t1 t2 t3
  sig=${signals[RANDOM % 4]}
  nap=$(( RANDOM % 2 ))
  # shellcheck disable=SC2086
  "$radad" $par NAP=0.$((nap * 15)) >/dev/null 2>&1 &
  pid=$!
  # Not before the handlers are installed: that takes a few milliseconds.
  sleep "0.$(printf '%03d' $(( 50 + RANDOM % 600 )))"
  kill -s "$sig" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  [ -z "$(ls -A tmp)" ] || fail "$i" "$sig" "temporary files left"
  [ -z "$(ls -A | grep '^\.state\.')" ] || fail "$i" "$sig" "unfinished state file left"
  for t in t1 t2 t3; do check_target "$t" || fail "$i" "$sig" "half-made target $t"; done
  check_state || fail "$i" "$sig" "damaged state file"
  if [ "$status" -ne 255 ]; then
    # The run finished before the signal came (or at its very end, after
    # the handlers were removed): then every target must be complete.
    [ -e t1 ] && [ -e t2 ] && [ -e t3 ] || fail "$i" "$sig" "exit status $status, expected 255"
    continue
  fi
  interrupted=$((interrupted + 1))
done
if [ "$interrupted" -lt $((runs / 2)) ]; then
  echo "FAIL ($par): only $interrupted of $runs runs were interrupted"
  exit 1
fi
echo "$par: $interrupted of $runs runs interrupted, all torn down cleanly"
done

"$radad" >/dev/null 2>&1 || { echo "FAIL: the build after the interrupts did not succeed"; exit 1; }
check_state || { echo "FAIL: damaged state file after the last build"; exit 1; }
