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

# The steps: each takes a part of the whole list, in its order; the test step
# (the default) takes all of it. The demo and the plain build stay light.
if bash "$setup" --for=nonsense --needs >/dev/null 2>&1; then fail "an unknown step was accepted"; fi
cmp -s <(bash "$setup" --for=test --needs) <(printf '%s\n' "${needs[@]}") || fail "--for=test is not the whole list"
light_demo=$'cmake\nmake\ng++\nlibboost-dev>=1.76 | libboost1.*-dev>=1.76\nsrecord'
[ "$(bash "$setup" --for=demo --needs)" = "$light_demo" ] ||
  fail "the demo needs: $(bash "$setup" --for=demo --needs | tr '\n' ',')"
[ "$(bash "$setup" --for=build --needs)" = "$(head -n 4 <<<"$light_demo")" ] ||
  fail "the build needs: $(bash "$setup" --for=build --needs | tr '\n' ',')"
#   step     : names that its list must hold
step_needs='
image      : binutils-sh-elf gcc-sh4-linux-gnu
windows    : g++-mingw-w64-x86-64
deb        : dpkg-dev file lintian man-db cmake g++
zip        : g++-mingw-w64-x86-64 cmake
package    : dpkg-dev file lintian man-db g++-mingw-w64-x86-64
bench      : libbenchmark-dev libgtest-dev srecord
fuzz       : clang libclang-rt-dev llvm libgtest-dev srecord
'
while IFS=: read -r step names; do
  step=${step// /}
  [ -n "$step" ] || continue
  listed=$(bash "$setup" --for="$step" --needs) || { fail "--for=$step failed"; continue; }
  for name in $names; do
    grep -qx -- "$name" <<<"$listed" || fail "--for=$step lacks $name"
  done
  extra=$(comm -23 <(sort <<<"$listed") <(printf '%s\n' "${needs[@]}" | sort))
  [ -z "$extra" ] || fail "--for=$step lists what the whole list lacks: $extra"
  grep -qE '^(wine|clang-format)' <<<"$listed" && fail "--for=$step takes the test step's own tools"
done <<<"$step_needs"
# Each kind of package asks only for what it needs.
bash "$setup" --for=deb --needs | grep -qE 'mingw|wine' && fail "--for=deb takes mingw-w64 or Wine"
bash "$setup" --for=zip --needs | grep -qE 'lintian|dpkg-dev' && fail "--for=zip takes the Debian package's tools"
[ "$(bash "$setup" --for=package --needs)" = "$(bash "$setup" --for=deb,zip --needs)" ] ||
  fail "--for=package is not the union of deb and zip"
[ "$(bash "$setup" --for=demo,image --needs | sort)" = "$( (bash "$setup" --for=demo --needs
  bash "$setup" --for=image --needs) | sort -u)" ] || fail "--for=demo,image is not the union of both"

# Installing, with apt-get, dpkg-query and sudo stood in for: nothing is
# installed, apt talks a lot. --quiet prints one line and keeps apt's output
# in a log that it removes; when apt fails, the log's end is shown.
bin=$work/bin
mkdir -p "$bin"
cat >"$bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $*" >>"$APT_CALLS"
for i in $(seq 200); do echo "Get:$i http://deb.example/ some-package"; done
[[ "$*" == *install* && -n "${APT_FAILS:-}" ]] && { echo "E: Unable to locate package"; exit 100; }
exit 0
FAKE
printf '#!/bin/bash\nexit 1\n' >"$bin/dpkg-query"
printf '#!/bin/bash\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*
install_run() {  # NAME SETUP-ARGS...: output in $work/NAME.{out,err}, status in install_status
  local name=$1
  shift
  APT_CALLS=$work/$name.calls TMPDIR=$work/tmp-$name PATH=$bin:$PATH CANDIDATES=$here/debian-12.candidates \
    bash "$setup" "$@" >"$work/$name.out" 2>"$work/$name.err"
  install_status=$?
}
mkdir -p "$work/tmp-quiet" "$work/tmp-failing" "$work/tmp-loud" "$work/tmp-test"
install_run quiet --for=demo --quiet
[ $install_status -eq 0 ] || fail "quiet install: status $install_status: $(cat "$work/quiet.err")"
[ "$(wc -l <"$work/quiet.out")" -eq 1 ] && [ ! -s "$work/quiet.err" ] ||
  fail "quiet install printed: $(head -c 300 "$work/quiet.out" "$work/quiet.err")"
[ -z "$(ls -A "$work/tmp-quiet")" ] || fail "quiet install left its log: $(ls "$work/tmp-quiet")"
grep -q -- '--no-install-recommends .*libboost1.81-dev srecord$' "$work/quiet.calls" ||
  fail "the demo's install: $(grep install "$work/quiet.calls")"
grep -qE 'install.* (wine|clang|lintian)' "$work/quiet.calls" && fail "the demo installs the test step's tools"

APT_FAILS=1 install_run failing --for=demo --quiet
[ $install_status -ne 0 ] || fail "quiet install: a failing apt-get gave status 0"
grep -q 'E: Unable to locate package' "$work/failing.err" || fail "quiet install: apt's failure not shown: $(cat "$work/failing.err")"
[ "$(wc -l <"$work/failing.out")" -eq 1 ] || fail "quiet install, failing: $(head -c 300 "$work/failing.out")"

install_run loud --for=demo
[ "$(grep -c '^Get:' "$work/loud.out")" -eq 400 ] || fail "without --quiet apt's output is not shown"
install_run test --quiet
grep 'install' "$work/test.calls" | grep -q -- '--no-install-recommends' && fail "the test step leaves out the recommended packages"
grep -q 'install.* wine64 ' "$work/test.calls" || fail "the test step does not install Wine: $(grep install "$work/test.calls")"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: package choice for ${releases[*]} and three made-up ones; the steps' lists; a quiet install"
