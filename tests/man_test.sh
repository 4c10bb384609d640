#!/usr/bin/env bash
# The manual page formats without a single warning, and it describes every
# option letter the program's usage lists.
#   man_test.sh MAN_PAGE RADAD
set -u
page=$1
radad=$2
if ! command -v groff >/dev/null; then
  echo "skipped: groff is not installed"
  exit 77
fi
failures=0
warnings=$(groff -ww -man -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff -ww -man -z warns:"
  echo "$warnings"
  failures=$((failures + 1))
fi

# Every letter of the option lines of --help (the -h text and the options
# it adds) has its own entry (.B \-x or .BI \-x) in the page, and so has
# every long option (.B \-\-word) and the end of options (.B \-\-
# after .TP).
usage=$("$radad" --help 2>/dev/null)
letters=$(echo "$usage" | sed -n 's/^ *-\([A-Za-z]\).*/\1/p' | sort -u)
[ -n "$letters" ] || { echo "FAIL: no options read from radad --help"; failures=$((failures + 1)); }
for l in $letters; do
  grep -Eq "^\.(B|BI|BR) .?\\\\-$l( |\\\\|\$)" "$page" ||
    { echo "FAIL: option -$l has no entry"; failures=$((failures + 1)); }
done
for w in $(echo "$usage" | sed -n 's/^ *--\([a-z][a-z-]*\) .*/\1/p' | sort -u); do
  grep -Eq "^\.(B|BI|BR) \\\\-\\\\-$w( |\$)" "$page" ||
    { echo "FAIL: option --$w has no entry"; failures=$((failures + 1)); }
done
if echo "$usage" | grep -q '^ *-- '; then
  awk 'prev == ".TP" && $0 == ".B \\-\\-" { found = 1 } { prev = $0 } END { exit !found }' "$page" ||
    { echo "FAIL: -- has no entry"; failures=$((failures + 1)); }
fi

[ "$failures" -eq 0 ] || exit 1
echo "manual page: no warnings, every option described"
