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

# Every letter of the usage's option lines has its own entry (.B \-x or
# .BI \-x) in the page.
letters=$("$radad" -h 2>/dev/null | sed -n 's/^ *-\([A-Za-z]\).*/\1/p' | sort -u)
[ -n "$letters" ] || { echo "FAIL: no options read from radad -h"; failures=$((failures + 1)); }
for l in $letters; do
  grep -Eq "^\.(B|BI|BR) .?\\\\-$l( |\\\\|\$)" "$page" ||
    { echo "FAIL: option -$l has no entry"; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ] || exit 1
echo "manual page: no warnings, every option described"
