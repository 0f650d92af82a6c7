#!/bin/bash
# scripts/setup chooses each package by what the release offers: here against
# the recorded apt-cache answers of three releases, and of made-up ones that lack
# something or offer more. No apt is called.
#   setup_choice_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
setup=$source_dir/scripts/setup
export APT_CACHE=$here/fake_apt_cache
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Needs whose choice is not simply their own name, by release.
#   need                                        : debian-12          debian-13      ubuntu-24.04
choices='
libboost-dev>=1.76 | libboost1.*-dev>=1.76      : libboost1.81-dev   libboost-dev   libboost-dev
wine64 | wine                                   : wine64             wine64         wine64
'
releases=(debian-12 debian-13 ubuntu-24.04)

expected_choice() {  # NEED COLUMN
  local row
  row=$(printf '%s\n' "$choices" | awk -F ' *: *' -v need="$1" '$1 == need { print $2 }')
  if [ -n "$row" ]; then
    echo "$row" | awk -v column="$2" '{ print $column }'
  elif [[ "$1" =~ ^[a-z0-9.+-]+$ ]]; then
    echo "$1"
  else
    echo "(no row for this need in the table)"
  fi
}

mapfile -t needs < <(bash "$setup" --needs)
[ ${#needs[@]} -gt 0 ] || fail "setup --needs lists nothing"

column=0
for release in "${releases[@]}"; do
  column=$((column + 1))
  if ! CANDIDATES=$here/$release.candidates bash "$setup" --print >"$work/$release.out" 2>"$work/$release.err"; then
    fail "$release: setup --print failed: $(cat "$work/$release.err")"
    continue
  fi
  mapfile -t chosen <"$work/$release.out"
  [ ${#chosen[@]} -eq ${#needs[@]} ] || fail "$release: ${#chosen[@]} names chosen for ${#needs[@]} needs"
  for i in "${!needs[@]}"; do
    want=$(expected_choice "${needs[$i]}" $column)
    [ "${chosen[$i]:-}" = "$want" ] || fail "$release: '${needs[$i]}' gave '${chosen[$i]:-}', expected '$want'"
  done
done

# A release whose only Boost is older than 1.76: no choice, and setup says which need.
grep -v '^libboost1\.81' "$here/debian-12.candidates" >"$work/old-boost.candidates"
if CANDIDATES=$work/old-boost.candidates bash "$setup" --print >"$work/old.out" 2>"$work/old.err"; then
  fail "old Boost only: setup --print succeeded"
fi
grep -qF 'offers no package for: libboost-dev>=1.76 | libboost1.*-dev>=1.76' "$work/old.err" ||
  fail "old Boost only: the message does not name the need: $(cat "$work/old.err")"
grep -q '^libboost' "$work/old.out" && fail "old Boost only: a Boost package was chosen anyway"

# Two versioned Boosts of 1.76 or later and an older unversioned one: the newest.
{ cat "$here/debian-12.candidates"; echo "libboost1.83-dev 1.83.0-4"; echo "libboost1.9-dev 1.9.0-1"; } >"$work/two-boosts.candidates"
CANDIDATES=$work/two-boosts.candidates bash "$setup" --print >"$work/two.out" 2>"$work/two.err" ||
  fail "two Boosts: setup --print failed: $(cat "$work/two.err")"
grep -qx libboost1.83-dev "$work/two.out" ||
  fail "two Boosts: expected libboost1.83-dev, got: $(grep '^libboost' "$work/two.out")"

# A release where wine64 is only a name others provide: the next alternative is taken.
sed -e 's/^wine64 .*/wine64 (none)/' "$here/debian-13.candidates" >"$work/virtual.candidates"
CANDIDATES=$work/virtual.candidates bash "$setup" --print >"$work/virtual.out" 2>"$work/virtual.err" ||
  fail "wine64 virtual: setup --print failed: $(cat "$work/virtual.err")"
grep -qx wine "$work/virtual.out" && ! grep -qx wine64 "$work/virtual.out" ||
  fail "wine64 virtual: expected wine, got: $(tr '\n' ' ' <"$work/virtual.out")"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: package choice for ${releases[*]} and three made-up ones"
