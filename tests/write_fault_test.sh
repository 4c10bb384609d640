#!/usr/bin/env bash
# Faults while files are written: a full disk (a small tmpfs) and a
# read-only file system, while the state file or a temporary file is
# written.  Each run must end with a clear message and status 255, and
# lose nothing that was there before.  Skipped when mounting is not allowed.
#   write_fault_test.sh RADAD STARTUP_DIR
set -u
radad=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export RAVAZURED=$(cd "$2" && pwd)

work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  cd /
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
if ! mount -t tmpfs -o size=64k tmpfs "$mnt" 2>/dev/null; then
  echo "skipped: mounting a small tmpfs is not permitted here"
  exit 77
fi
failures=0

# check NAME EXPECTED_STDERR: compares the last run's status and messages;
# random parts of temporary file names are shown as XXXXXX.
check() {
  local got
  got=$(sed -E 's/mk[A-Za-z0-9]{6}/mkXXXXXX/g' "$work/err")
  if [ "$status" -ne 255 ] || [ "$got" != "$2" ]; then
    echo "FAIL $1: status $status"
    echo "  expected: $2"
    echo "  actual:   $got"
    failures=$((failures + 1))
  fi
}

# Nothing but the listed names may be in the folder.
only() {
  local got
  got=$(ls -A "$1" | tr '\n' ' ')
  if [ "$got" != "$2" ]; then
    echo "FAIL $3: folder holds '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

cd "$mnt" || exit 1
cat > makefile.mk <<'MK'
.KEEP_STATE := state
all : t1 t2
t1 :; @echo $(X) > /dev/null
t2 :
	@[
	echo group $(X) > /dev/null
	]
MK
"$radad" X=0 || { echo "FAIL: the first build did not succeed"; exit 1; }
cp state "$work/state.before"
mkdir tmp

# The disk fills up: a changed recipe makes the state file be rewritten.
dd if=/dev/zero of=fill bs=1k count=128 2>/dev/null
"$radad" X=1 >/dev/null 2>"$work/err"; status=$?
check "full disk, state file" "radad:  Error -- Cannot write STATE file state
    no space left on device"
cmp -s state "$work/state.before" || { echo "FAIL full disk: the state file changed"; failures=$((failures + 1)); }
only . "fill makefile.mk state tmp " "full disk, state file"

# The disk is full while an inline temporary file is written.
TMPDIR=$mnt/tmp "$radad" -f - >/dev/null 2>"$work/err" <<'MK'; status=$?
all :; @cat $(mktmp a long enough text for a full disk to refuse)
MK
check "full disk, temporary file" "radad:  Error -- Write error on temporary file, while processing 'all'"
only tmp "" "full disk, temporary file"

# The same for the file of a group recipe.
TMPDIR=$mnt/tmp "$radad" -f - >/dev/null 2>"$work/err" <<'MK'; status=$?
all :
	@[
	echo a group recipe whose file cannot be written in full
	]
MK
check "full disk, group recipe" "radad:  Error -- Write error on temporary file, while processing 'all'"
only tmp "" "full disk, group recipe"
rm -f fill

# A read-only file system: neither the state file nor a temporary file
# can be created.
mount -o remount,ro "$mnt" || { echo "FAIL: cannot remount read-only"; exit 1; }
"$radad" X=2 >/dev/null 2>"$work/err"; status=$?
check "read-only, state file" "radad:  Error -- Cannot open STATE file state
    read-only file system"
cmp -s state "$work/state.before" || { echo "FAIL read-only: the state file changed"; failures=$((failures + 1)); }

cd "$work" || exit 1
TMPDIR=$mnt/tmp "$radad" -f - >/dev/null 2>"$work/err" <<'MK'; status=$?
all :; @cat $(mktmp hello)
MK
check "read-only, temporary file" "radad:  Error -- Cannot open temp file '$mnt/tmp/mkXXXXXX' while processing 'all'"
only "$mnt/tmp" "" "read-only, temporary file"

[ "$failures" -eq 0 ] || exit 1
echo "write faults: all runs ended with a clear message and lost nothing"
