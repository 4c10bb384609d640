#!/usr/bin/env bash
# The Debian package: cpack -G DEB builds it from the build folder, its
# listing holds the installed layout under /usr, and the program unpacked
# from it runs with the start-up makefile unpacked beside it.
#   deb_test.sh CPACK BUILD_DIR
set -u
cpack=$1
build=$2
if ! command -v dpkg-deb >/dev/null; then
  echo "skipped: dpkg-deb is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb made"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/list"
for f in ./usr/bin/radad ./usr/share/radad/startup.mk ./usr/share/man/man1/radad.1 \
         ./usr/share/doc/radad/README.md ./usr/share/doc/radad/examples/hello/makefile.mk; do
  grep -qx "$f" "$work/list" || { echo "FAIL: not in the package: $f"; failures=$((failures + 1)); }
done
[ "$(dpkg-deb -f "$deb" Package)" = radad ] || { echo "FAIL: package name"; failures=$((failures + 1)); }

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/any"
printf 'all :\n\t@echo $(MAKESTARTUP)\n' >"$work/any/makefile.mk"
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done
got=$(cd "$work/any" && env -i PATH=/usr/bin:/bin "${keep[@]}" "$work/root/usr/bin/radad" 2>&1)
[ "$got" = "$work/root/usr/share/radad/startup.mk" ] ||
  { echo "FAIL: the unpacked program read: $got"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb"): all checks passed"
