#!/usr/bin/env bash
# Every example block of the README and of the manual page is run, so that
# the documentation cannot drift from the program.
#   doc_examples_test.sh RADAD DOC...
#
# A block is an indented or fenced block of a Markdown file, or the lines
# between .nf and .fi of a manual page.  Each one is preceded by a marker
# that renders invisibly: a line "<!-- WORDS -->" in Markdown, a comment line
# '.\" WORDS' in a manual page (before its .RS or .PP, if any).  WORDS are:
#
#   runnable [in NAME] [exit N]    the block is a sh script, run in the
#                                  folder NAME; it must exit with N (0)
#   runnable [in NAME] file PATH   the block is written to PATH in NAME
#   output                         the block is exactly what the last script
#                                  printed, standard output and error together
#   output [in NAME] [exit N] of: COMMAND
#                                  the block is exactly what COMMAND prints
#   run [in NAME]: COMMAND         no block: COMMAND (a fixture the reader
#                                  needs no words for) must exit with 0
#   not runnable: REASON           the block is not run (a syntax summary,
#                                  or it needs the network, root or the
#                                  source tree)
#
# NAME is a scratch folder shared by the blocks that name it; by default each
# section of a document has its own.  Folders of one document are siblings,
# so that a command may copy from another with ../NAME.  Commands run with a
# small clean environment, radad first on PATH; in what they print, the
# scratch folder's path stands for the root ("/").  A block without a marker
# fails the test, so a new example is either run or says why not.
set -u
radad=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp" "$work/steps"
ln -s "$radad" "$work/bin/radad"

keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Splits a document into steps: for step N, steps/N.where (file:line, the
# section, the marker's words) and steps/N.body (its block, if any); the
# lines of an unmarked block are named in steps/unmarked.
extract() {
  local doc=$1 kind=$2
  awk -v dir="$work/steps" -v doc="$(basename "$doc")" -v kind="$kind" -v start="$3" '
    function flush_step(   f) {
      n++
      f = dir "/" sprintf("%05d", n)
      printf "%s:%d\n%s\n%s\n", doc, mline, section, words > (f ".where")
      close(f ".where")
      if (needs) {
        printf "%s", body > (f ".body")
        close(f ".body")
      }
    }
    function unescape(s) {
      gsub(/\\e/, "\001", s)
      gsub(/\\-/, "-", s)
      gsub(/\\&/, "", s)
      gsub(/\\\(dq/, "\"", s)
      gsub(/\\\(aq/, "\047", s)
      gsub(/\\\(ga/, "`", s)
      gsub(/\\[|^]/, "", s)
      gsub(/\\f[BIRP]/, "", s)
      gsub(/\001/, "\\", s)
      return s
    }
    # A marker: the words, and whether a block must follow.
    function marker(w) {
      if (state != 0) { print doc ":" NR ": a marker before the block of the one at line " mline > "/dev/stderr"; bad = 1 }
      words = w; mline = NR; body = ""; blanks = ""
      needs = (w ~ /^(runnable|output|not runnable)/)
      if (needs) state = 1; else flush_step()
    }
    function end_block() {
      if (state == 2) flush_step()
      else if (state == 3) print doc ":" bline >> (dir "/unmarked")
      state = 0
    }
    BEGIN { n = start; state = 0; section = "top" }
    # state: 0 outside, 1 marker seen, 2 in a marked block, 3 in an unmarked one
    kind == "md" {
      if (fence) {
        if ($0 ~ /^```/) { fence = 0; end_block(); next }
        if (state == 2) body = body $0 "\n"
        next
      }
      if ($0 ~ /^<!-- .* -->$/) {
        if (state >= 2) end_block()
        w = $0; sub(/^<!-- /, "", w); sub(/ -->$/, "", w)
        if (w ~ /^(runnable|output|run|not runnable)([ :]|$)/) { marker(w); next }
      }
      if ($0 ~ /^```/) {
        if (state >= 2) end_block()
        fence = 1; bline = NR; state = (state == 1) ? 2 : 3; next
      }
      if ($0 ~ /^(    |\t)/ && (state >= 2 || state == 1 || prev_blank)) {
        if (state < 2) { bline = NR; state = (state == 1) ? 2 : 3; blanks = "" }
        line = $0; sub(/^(    |\t)/, "", line)
        if (state == 2) { body = body blanks line "\n" }
        blanks = ""
        prev_blank = 0
        next
      }
      if ($0 ~ /^[ \t]*$/) {
        if (state == 2) blanks = blanks "\n"
        prev_blank = 1
        next
      }
      if (state >= 2) end_block()
      if (state == 1) { print doc ":" mline ": the marker is followed by no block" > "/dev/stderr"; bad = 1; state = 0 }
      if ($0 ~ /^#+ /) { section = $0; sub(/^#+ /, "", section) }
      prev_blank = 0
      next
    }
    kind == "man" {
      if (state >= 2) {
        if ($0 ~ /^\.fi/) { end_block(); next }
        if (state == 2) body = body unescape($0) "\n"
        next
      }
      if ($0 ~ /^\.\\" /) {
        w = $0; sub(/^\.\\" /, "", w)
        if (w ~ /^(runnable|output|run|not runnable)([ :]|$)/) { marker(w); next }
        next
      }
      if ($0 ~ /^\.nf/) { bline = NR; state = (state == 1) ? 2 : 3; next }
      if (state == 1 && $0 !~ /^\.(RS|PP|IP|sp)/) {
        print doc ":" mline ": the marker is followed by no block" > "/dev/stderr"; bad = 1; state = 0
      }
      if ($0 ~ /^\.SH /) { section = $0; sub(/^\.SH /, "", section); gsub(/"/, "", section) }
      next
    }
    END {
      if (state == 1) { print doc ":" mline ": the marker is followed by no block" > "/dev/stderr"; bad = 1 }
      if (state >= 2) end_block()
      print n > (dir "/count")
      exit bad
    }' "$doc"
}

n=0
for doc in "$@"; do
  case $doc in
    *.md) kind=md ;;
    *) kind=man ;;
  esac
  before=$n
  extract "$doc" "$kind" "$n" || fail "$doc: markers out of place"
  n=$(cat "$work/steps/count")
  [ "$n" -gt "$before" ] || fail "$doc: no marked block found"
done
if [ -s "$work/steps/unmarked" ]; then
  while read -r where; do
    fail "$where: a block without a marker (runnable, output or not runnable)"
  done <"$work/steps/unmarked"
fi

# run FOLDER SCRIPT: runs the file SCRIPT with sh -e in FOLDER (so that it
# stops at the first command that fails); what it prints
# goes to $work/out (with the folder's path shown as the root), its status
# to $status.
run() {
  local dir=$1 script=$2
  (cd "$dir" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$dir" TMPDIR="$work/tmp" LC_ALL=C \
    "${keep[@]}" timeout 60 sh -e "$script") >"$work/raw" 2>&1 </dev/null
  status=$?
  awk -v d="$dir/" '{
    while ((i = index($0, d)) > 0) $0 = substr($0, 1, i - 1) "/" substr($0, i + length(d))
    print }' "$work/raw" >"$work/out"
}

# same WHERE EXPECTED: compares $work/out with the file EXPECTED.
same() {
  if ! cmp -s "$1" "$work/out"; then
    fail "$2: the output differs (- the document, + the program):"
    diff -u "$1" "$work/out" | tail -n +3
  fi
}

last_out=""
shopt -s nullglob
for where_file in "$work"/steps/*.where; do
  step=${where_file%.where}
  { read -r where; read -r section; read -r words; } <"$where_file"
  slug=$(printf '%s' "$section" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9\n' '-')
  folder=$slug
  expect_status=0
  file=""
  command=""
  head=${words%%:*}
  [ "$head" != "$words" ] && command=${words#*:} && command=${command# }
  set -f
  set -- $head
  set +f
  keyword=$1
  shift
  [ "$keyword" = not ] && continue
  while [ $# -gt 0 ]; do
    case $1 in
      in) folder=$2; shift 2 ;;
      exit) expect_status=$2; shift 2 ;;
      file) file=$2; shift 2 ;;
      of) shift ;;
      *) fail "$where: unknown word '$1' in the marker"; shift ;;
    esac
  done
  dir=$work/docs/${where%%:*}/$folder
  mkdir -p "$dir"
  case $keyword in
    runnable)
      if [ -n "$file" ]; then
        mkdir -p "$(dirname "$dir/$file")"
        cp "$step.body" "$dir/$file"
        continue
      fi
      run "$dir" "$step.body"
      [ "$status" -eq "$expect_status" ] ||
        { fail "$where: the block exited with $status, not $expect_status:"; cat "$work/out"; }
      cp "$work/out" "$work/last"
      last_out=$where
      ;;
    output)
      if [ -n "$command" ]; then
        printf '%s\n' "$command" >"$step.cmd"
        run "$dir" "$step.cmd"
        [ "$status" -eq "$expect_status" ] ||
          { fail "$where: the command exited with $status, not $expect_status:"; cat "$work/out"; }
      elif [ -n "$last_out" ]; then
        cp "$work/last" "$work/out"
      else
        fail "$where: an output block with no script before it"
        continue
      fi
      same "$step.body" "$where"
      ;;
    run)
      printf '%s\n' "$command" >"$step.cmd"
      run "$dir" "$step.cmd"
      [ "$status" -eq 0 ] || { fail "$where: the command exited with $status:"; cat "$work/out"; }
      ;;
    *) fail "$where: unknown marker '$words'" ;;
  esac
done

[ "$failures" -eq 0 ] || exit 1
echo "documentation examples: every marked block ran as written"
