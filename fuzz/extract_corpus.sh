#!/bin/sh
# Writes the makefiles of the black-box cases, one file each, into a corpus
# folder: extract_corpus.sh OUTDIR CASEFILE...
out=$1
shift
mkdir -p "$out"
awk -v out="$out" '
  function close_cur() { if (cur != "") { close(cur); cur = "" } }
  /^=== / { close_cur(); next }
  /^--- / {
    close_cur()
    if (($2 == "file" || $2 == "file-noeol") && $3 ~ /(\.mk|[Mm]akefile|^mk)$/) {
      n++
      cur = sprintf("%s/seed-%04d", out, n)
      printf "" > cur
    }
    next
  }
  cur != "" { if ($0 ~ /^\\(---|===)/) $0 = substr($0, 2); print >> cur }
' "$@"
