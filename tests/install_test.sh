#!/usr/bin/env bash
# The installed program on its own: install the build into a temporary
# prefix, then run that copy from another folder with a clean environment.
# It must find its start-up makefile under the prefix, build the example
# from the installed documentation, still let RAVAZURED and MAKESTARTUP
# choose another start-up makefile, and say what to do when its own is gone.
#   install_test.sh CMAKE BUILD_DIR
set -u
cmake=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run DIR PROGRAM ARGS...: runs the program in DIR with only PATH set (and
# a sanitizer build's settings), standard output and error in $work/out and
# $work/err, status in $status.
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done
run() {
  local dir=$1
  shift
  (cd "$dir" && env -i PATH="$prefix/bin:/usr/bin:/bin" "${keep[@]}" "$@") >"$work/out" 2>"$work/err"
  status=$?
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
for f in bin/radad share/radad/startup.mk share/man/man1/radad.1.gz \
         share/doc/radad/README.md share/doc/radad/copyright share/doc/radad/changelog.gz \
         share/doc/radad/examples/hello/makefile.mk share/doc/radad/examples/hello/main.c; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/radad" ] || fail "bin/radad is not executable"

# The example, copied out of the installed documentation, built by name
# lookup along PATH; then up to date.
mkdir "$work/proj"
cp -R "$prefix/share/doc/radad/examples/hello" "$work/proj/"
run "$work/proj/hello" radad
[ "$status" -eq 0 ] || { cat "$work/err"; fail "building the example: status $status"; }
run "$work/proj/hello" ./hello
[ "$(cat "$work/out")" = "Hello, world, from a program built by radad." ] ||
  fail "the example printed: $(cat "$work/out")"
run "$work/proj/hello" radad -q
[ "$status" -eq 0 ] || fail "the example is not up to date after its build: status $status"

# The start-up makefile read is the prefix's.
mkdir "$work/any"
printf 'all :\n\t@echo $(MAKESTARTUP)\n' >"$work/any/makefile.mk"
run "$work/any" radad
[ "$(cat "$work/out")" = "$prefix/share/radad/startup.mk" ] ||
  fail "start-up makefile used: $(cat "$work/out") $(cat "$work/err")"

# RAVAZURED and MAKESTARTUP still choose another one.
mkdir "$work/cfg"
printf 'WHO = cfg\n' >"$work/cfg/startup.mk"
printf 'WHO = mine\n' >"$work/mine.mk"
printf 'all :\n\t@echo $(WHO)\n' >"$work/any/makefile.mk"
run "$work/any" env RAVAZURED="$work/cfg" radad
[ "$(cat "$work/out")" = "cfg" ] || fail "RAVAZURED ignored: $(cat "$work/out") $(cat "$work/err")"
run "$work/any" env MAKESTARTUP="$work/mine.mk" radad
[ "$(cat "$work/out")" = "mine" ] || fail "MAKESTARTUP ignored: $(cat "$work/out") $(cat "$work/err")"
run "$work/any" radad MAKESTARTUP="$work/mine.mk"
[ "$(cat "$work/out")" = "mine" ] || fail "MAKESTARTUP= ignored: $(cat "$work/out") $(cat "$work/err")"

# A copy without its share folder names the file it looked for and the ways out.
mkdir -p "$work/lone/bin"
cp "$prefix/bin/radad" "$work/lone/bin/"
run "$work/any" "$work/lone/bin/radad"
expected="radad:  Error -- Configuration file '$work/lone/share/radad/startup.mk' not found
    set RAVAZURED to the folder of a startup.mk, or MAKESTARTUP to the file, or give -r to read none"
[ "$status" -eq 255 ] || fail "missing start-up makefile: status $status"
[ "$(cat "$work/err")" = "$expected" ] || fail "missing start-up makefile: $(cat "$work/err")"
run "$work/any" "$work/lone/bin/radad" -r
[ "$status" -eq 0 ] || fail "-r without a start-up makefile: status $status $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "installed copy: all checks passed"
