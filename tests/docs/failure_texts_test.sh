#!/bin/bash
# The failure lines hold together: every text that the sources can print when
# a run fails is in the list (failure_texts), and every line of the list is in
# README.md's table, in zolvane(1) and in the Windows zip's README.txt.
#   failure_texts_test.sh SOURCE_DIR
set -uo pipefail
source=$1
here=$(cd "$(dirname "$0")" && pwd)
list=$here/failure_texts
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The list: documented lines, and every literal that it claims.
documented=()
claimed=()
while IFS=$'\t' read -r line literals; do
  [[ -z "$line" || "$line" == "#"* ]] && continue
  [ "$line" = - ] || documented+=("$line")
  while read -r literal; do
    [ -n "$literal" ] && claimed+=("$literal")
  done < <(grep -oE '"([^"\\]|\\.)*"' <<<"$literals")
done <"$list"

# The statements of the sources that set or print a failure text, one a line:
# a statement ends where a line ends with ; { or }.
statements() {
  awk '{ sub(/^[ \t]+/, ""); sub(/[ \t]*\/\/.*$/, "") }
       { joined = joined " " $0 }
       /[;{}]$/ { print joined; joined = "" }' "$@"
}
failure_statements() {
  local files
  mapfile -t files < <(cd "$source" && ls app/*.cpp srec/*.cpp writer/*.cpp channel/*.cpp)
  (cd "$source" && for f in "${files[@]}"; do
    statements "$f" | sed "s#^#$f:#"
  done) | grep -E '[Ee]rror(Text)? = |[^A-Za-z_]fail\(|expectByte\(|frameFailed\(|[^A-Za-z_]stop\(|^(srec|writer)/[^:]*: const char k[A-Za-z]*\[\] = |^app/main\.cpp:.*[^f]printf\('
}

# Every literal in them is a documented line (as it stands, or after "fail: "
# or "FILE: " as zolvane prints it), or one that the list claims.
declare -A known=()
for line in "${documented[@]}"; do known["$line"]=1; done
for literal in "${claimed[@]}"; do known["$literal"]=1; done
found=0
while IFS= read -r statement; do
  where=${statement%%:*}
  while read -r literal; do
    [ -n "$literal" ] || continue
    found=$((found + 1))
    text=${literal#\"}
    text=${text%\"}
    text=${text%\\n}
    [ -n "${known[$literal]:-}" ] || [ -n "${known[$text]:-}" ] || [ -n "${known["fail: $text"]:-}" ] ||
      [ -n "${known["FILE: $text"]:-}" ] ||
      fail "$where: the failure text $literal is not in tests/docs/failure_texts (add it there and to the three documents)"
  done < <(grep -oE '"([^"\\]|\\.)*"' <<<"${statement#*:}")
done < <(failure_statements)
[ "$found" -gt 30 ] || fail "only $found failure texts found in the sources: the search no longer sees them"

# The documents' own lists. README.md: the code spans of the first column of
# the table under "When a write fails".
readme_lines=$(sed -n '/^## When a write fails/,/^## /p' "$source/README.md" | grep '^| `' |
  awk -F ' [|] ' '{ print $1 }' | grep -oE '`[^`]+`' | sed 's/^`//; s/`$//')
# zolvane(1): the tags (.B after .TP or .TQ) under WHEN A WRITE FAILS, unescaped.
page_lines=$(sed -n '/^\.SH WHEN A WRITE FAILS/,/^\.SH [^W]/p' "$source/packaging/zolvane.1" |
  awk '/^\.T[PQ]/ { tag = 1; next } tag && /^\.B / { print substr($0, 4) } { tag = 0 }' |
  sed -e 's/^"\(.*\)"$/\1/' -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g' -e 's/\\ / /g')
# README.txt of the zip: each line on a line of its own, indented by two spaces.
zip_lines=$(sed -n 's/^  //p' "$source/packaging/windows/README.txt")

for line in "${documented[@]}"; do
  grep -qxF -- "$line" <<<"$readme_lines" || fail "README.md's table lacks: $line"
  grep -qxF -- "$line" <<<"$page_lines" || fail "zolvane(1) lacks: $line"
  grep -qxF -- "$line" <<<"$zip_lines" || fail "the zip's README.txt lacks: $line"
done

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: $found failure texts in the sources, ${#documented[@]} lines in each document"
