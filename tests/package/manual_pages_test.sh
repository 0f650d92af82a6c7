#!/bin/bash
# The manual pages: no warning from man or groff, and every option that a
# program's --help names is in its page (and, for zolvane-sim, every option
# that the page describes is one the program has).
#   manual_pages_test.sh SOURCE_DIR ZOLVANE ZOLVANE_SIM
set -uo pipefail
source=$1 zolvane=$2 zolvane_sim=$3
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for page in "$source/packaging/zolvane.1" "$source/packaging/zolvane-sim.1"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns on $(basename "$page"): $warnings"
  warnings=$(groff -t -man -ww -z -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $(basename "$page"): $warnings"
done

# Long options as a program's text writes them, and as a page does ("\-\-name").
options_in_help() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
options_in_page() { sed -n 's/\\-/-/g; p' "$1" | grep -oE -- '--[a-z][a-z-]*' | sort -u; }
# The options a page describes: the tags of its option lists.
options_described() {
  sed -n '/^\.TP/{n;p}' "$1" | sed 's/\\-/-/g' | grep -oE -- '^\.[BIR]+ +--[a-z][a-z-]*' |
    grep -oE -- '--[a-z][a-z-]*' | sort -u
}

check_help_in_page() {  # NAME PAGE HELP_TEXT
  local missing
  missing=$(comm -23 <(printf '%s\n' "$3" | options_in_help) <(options_in_page "$2"))
  [ -z "$missing" ] || fail "$1 --help names options its page lacks: $(echo $missing)"
}

help=$("$zolvane" --help) || fail "zolvane --help ended with status $?"
check_help_in_page zolvane "$source/packaging/zolvane.1" "$help"
# The short options are in the page too.
for short in -h -v -s; do
  grep -qF -- ".BR \\$short \", \"" "$source/packaging/zolvane.1" || fail "zolvane.1 does not describe $short"
done

help=$("$zolvane_sim" --help) || fail "zolvane-sim --help ended with status $?"
check_help_in_page zolvane-sim "$source/packaging/zolvane-sim.1" "$help"
stale=$(comm -13 <(printf '%s\n' "$help" | options_in_help) <(options_described "$source/packaging/zolvane-sim.1"))
[ -z "$stale" ] || fail "zolvane-sim.1 describes options that zolvane-sim lacks: $(echo $stale)"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: manual pages"
