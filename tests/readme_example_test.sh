#!/usr/bin/env bash
# The README's first makefile as a new user meets it: the build installed
# into a temporary prefix, the two blocks of "Your first makefile" (the
# sources, then makefile.mk) copied into a fresh folder, built from a clean
# state, its test run, then run again with nothing to do.
#   readme_example_test.sh CMAKE BUILD_DIR README
set -u
cmake=$1
build=$2
readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$work/first"

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# The indented blocks of the section, one file each: block1, block2, ...
awk -v dir="$work" '
  /^## / { inside = ($0 == "## Your first makefile"); next }
  !inside { next }
  /^    / { if (!open) { n++; open = 1 } sub(/^    /, ""); print > (dir "/block" n); next }
  /^$/ { if (open) print > (dir "/block" n); next }
  { open = 0 }' "$readme"
[ -s "$work/block1" ] && [ -s "$work/block2" ] || { echo "FAIL: the README's first makefile has no two blocks"; exit 1; }
cp "$work/block2" "$work/first/makefile.mk"

keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done
run() {
  (cd "$work/first" && env -i PATH="$prefix/bin:/usr/bin:/bin" "${keep[@]}" "$@") >"$work/out" 2>&1
  status=$?
}
step() {
  local what=$1
  shift
  run "$@"
  [ "$status" -eq 0 ] || { echo "FAIL: $what (status $status)"; cat "$work/out"; exit 1; }
}

step "the sources" sh "$work/block1"
step "the first build" radad
step "the program" ./hello
[ "$(cat "$work/out")" = hello ] || { echo "FAIL: hello printed"; cat "$work/out"; exit 1; }
step "the test" radad check
step "the second build" radad
[ "$(cat "$work/out")" = "'hello' is up to date" ] || { echo "FAIL: the second build did work:"; cat "$work/out"; exit 1; }
step "clean" radad clean
[ ! -e "$work/first/hello" ] && [ ! -e "$work/first/main.o" ] || { echo "FAIL: clean left files"; exit 1; }
echo ok
