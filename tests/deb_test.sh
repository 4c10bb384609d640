#!/usr/bin/env bash
# The Debian package as the README makes it: a Release build of the source
# tree, then cpack -G DEB.  Its listing holds the installed layout under
# /usr, with the manual page and the changelog gzipped and the copyright in
# share/doc; the program in it is stripped and runs, unpacked, with the
# start-up makefile unpacked beside it; lintian finds no error in it, and the
# warnings it gives are listed.  lintian is installed from Debian's packages
# when it is missing; when it cannot be had, the other checks still run and
# the test ends as skipped (77), saying why.
#   deb_test.sh CMAKE CPACK SOURCE_DIR
set -u
cmake=$1
cpack=$2
src=$3
if ! command -v dpkg-deb >/dev/null; then
  echo "skipped: dpkg-deb is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Installs lintian when it is missing; sets no_lintian to the reason when
# it cannot be had.
no_lintian=""
need_lintian() {
  command -v lintian >/dev/null && return
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || { no_lintian="lintian is not installed and cannot be (not root, no sudo)"; return; }
    sudo="sudo -n"
  fi
  local install=($sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends lintian)
  { "${install[@]}" || { $sudo apt-get update -q && "${install[@]}"; }; } >"$work/apt.log" 2>&1 ||
    { no_lintian="lintian could not be installed from Debian's packages: $(tail -1 "$work/apt.log")"; return; }
  command -v lintian >/dev/null || no_lintian="lintian was installed but is not on PATH"
}
need_lintian

# The README's commands, in a folder of the test's own.
if ! { "$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       "$cmake" --build "$work/build" -j 2; } >"$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  echo "FAIL: the Release build"
  exit 1
fi
if ! "$cpack" -G DEB --config "$work/build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb made"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/list"
for f in ./usr/bin/radad ./usr/share/radad/startup.mk ./usr/share/man/man1/radad.1.gz \
         ./usr/share/doc/radad/README.md ./usr/share/doc/radad/copyright \
         ./usr/share/doc/radad/changelog.gz ./usr/share/doc/radad/examples/hello/makefile.mk; do
  grep -qx "$f" "$work/list" || fail "not in the package: $f"
done
grep -qx ./usr/share/man/man1/radad.1 "$work/list" && fail "the manual page is not compressed"
[ "$(dpkg-deb -f "$deb" Package)" = radad ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/radad
zcat "$work/root/usr/share/man/man1/radad.1.gz" 2>/dev/null | cmp -s - "$src/man/radad.1" ||
  fail "the packaged manual page is not man/radad.1"
[ -s "$doc/copyright" ] || fail "the copyright file is empty"
top=$(zcat "$doc/changelog.gz" 2>/dev/null | head -1)
case "$top" in
  "radad ($version) "*) ;;
  *) fail "the changelog's latest entry is not for version $version: $top" ;;
esac

# Stripped: neither a symbol table nor debugging information.
sections=$(readelf -S -W "$work/root/usr/bin/radad")
echo "$sections" | grep -Eq ' \.(symtab|debug_[a-z]+) ' && fail "the program is not stripped"

mkdir "$work/any"
printf 'all :\n\t@echo $(MAKESTARTUP)\n' >"$work/any/makefile.mk"
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done
got=$(cd "$work/any" && env -i PATH=/usr/bin:/bin "${keep[@]}" "$work/root/usr/bin/radad" 2>&1)
[ "$got" = "$work/root/usr/share/radad/startup.mk" ] || fail "the unpacked program read: $got"
got=$("$work/root/usr/bin/radad" --version | head -1) || fail "radad --version of the package failed"
case "$got" in
  *"Version ${version%.*},"*) ;;
  *) fail "the packaged program's version is not that of the package ($version): $got" ;;
esac

if [ -z "$no_lintian" ]; then
  # lintian leaves a file of its own in TMPDIR: it gets the test's folder
  TMPDIR=$work lintian --tag-display-limit 0 --fail-on error "$deb" >"$work/lintian.out" 2>"$work/lintian.err"
  status=$?
  grep '^E: ' "$work/lintian.out" && fail "lintian reports errors"
  if [ "$status" -ne 0 ] && ! grep -q '^E: ' "$work/lintian.out"; then
    cat "$work/lintian.out" "$work/lintian.err"
    fail "lintian did not run: status $status"
  fi
  if grep -q '^W: ' "$work/lintian.out"; then
    echo "lintian warnings:"
    grep '^W: ' "$work/lintian.out"
  else
    echo "lintian: no warnings"
  fi
fi

[ "$failures" -eq 0 ] || exit 1
if [ -n "$no_lintian" ]; then
  echo "skipped: $no_lintian (the other checks of $(basename "$deb") passed)"
  exit 77
fi
echo "package $(basename "$deb"): all checks passed"
