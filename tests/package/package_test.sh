#!/bin/bash
# What a user gets from installing: the tree of cmake --install, and the
# Debian package unpacked and run from a temporary root.
#
#   package_test.sh install BUILD_DIR SOURCE_DIR VERSION
#   package_test.sh deb BUILD_DIR SOURCE_DIR VERSION HARDENED [LINTIAN]
# HARDENED 1: the build has the hardening flags, and the programs must show them.
set -uo pipefail
mode=$1 build=$2 source=$3 version=$4 hardened=${5:-0} lintian=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The programs of an installed tree run from there and tell the right version.
check_programs() {  # BIN_DIR
  local out
  out=$("$1/zolvane" --version; printf x)
  [ "$out" = "zolvane $version"$'\n\n'x ] || fail "$1/zolvane --version printed '${out%x}'"
  out=$("$1/zolvane-sim" --help) || fail "$1/zolvane-sim --help ended with status $?"
  [ "${out%%$'\n'*}" = "usage: zolvane-sim [options]" ] || fail "$1/zolvane-sim --help printed '${out%%$'\n'*}'"
}

# A program as a distribution ships it: stripped, without .comment; and from
# a hardened build with the C library's checked functions and the stack
# protector, relocations read-only and bound at start-up.
check_stripped() {  # PROGRAM
  local name sections
  name=$(basename "$1")
  # Whole outputs first: grep -q stopping early would fail the pipe.
  sections=$(readelf -SW "$1")
  file "$1" | grep ', stripped' >/dev/null || fail "the packaged $name is not stripped"
  grep -qF ' .comment ' <<<"$sections" && fail "the packaged $name keeps its .comment section"
}
check_hardened() {  # PROGRAM
  local name segments dynamic symbols
  name=$(basename "$1")
  segments=$(readelf -lW "$1") dynamic=$(readelf -dW "$1") symbols=$(readelf -sW --dyn-syms "$1")
  grep -q GNU_RELRO <<<"$segments" || fail "the packaged $name has no read-only relocations"
  grep -qE 'FLAGS.*(BIND_NOW| NOW)' <<<"$dynamic" || fail "the packaged $name binds lazily (no -z now)"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "the packaged $name has no stack protector"
  grep -qE ' __[a-z]*printf_chk' <<<"$symbols" || fail "the packaged $name has no _FORTIFY_SOURCE"
}

expect_files() {  # ROOT PATH...
  local root=$1 path
  shift
  for path in "$@"; do
    [ -f "$root/$path" ] || fail "no $path in the installed tree"
  done
}

# The installed README opens with what an installed copy can run, not with
# the source tree's scripts, and the files it names under ROOT are there.
check_readme() {  # README [ROOT]
  local opening path
  opening=$(sed -n '1,/^# zolvane$/p' "$1")
  grep -q '^zolvane-sim &$' <<<"$opening" || fail "the installed README does not open with zolvane-sim"
  grep -qE '^scripts/' <<<"$opening" && fail "the installed README opens with the source tree's scripts"
  [ -n "${2:-}" ] || return 0
  for path in $(grep -oE '/usr/share/doc/zolvane/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$1" | sort -u); do
    [ -e "$2$path" ] || fail "the installed README names $path, which the package lacks"
  done
}

case $mode in
install)
  cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
  expect_files "$work/prefix" bin/zolvane bin/zolvane-sim share/man/man1/zolvane.1.gz share/man/man1/zolvane-sim.1.gz \
    share/doc/zolvane/README.md share/doc/zolvane/LICENSE share/doc/zolvane/examples/sample.mot
  # The copyright file and the changelog belong to the Debian package alone.
  [ ! -e "$work/prefix/share/doc/zolvane/copyright" ] || fail "cmake --install put the Debian copyright file in"
  check_programs "$work/prefix/bin"
  check_readme "$work/prefix/share/doc/zolvane/README.md"
  MANPATH="$work/prefix/share/man" man -P cat zolvane >/dev/null 2>&1 || fail "man does not find the installed zolvane(1)"
  ;;
deb)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$work/zolvane_${version}_amd64.deb
  if [ ! -f "$deb" ]; then
    fail "cpack made no $(basename "$deb"): $(ls "$work")"
  else
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ "$depends" == *"libc6 (>="* && "$depends" == *"libstdc++6"* ]] ||
      fail "the dependencies do not come from dpkg-shlibdeps: '$depends'"
    dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
    usr=$work/root/usr
    expect_files "$usr" bin/zolvane bin/zolvane-sim share/man/man1/zolvane.1.gz share/man/man1/zolvane-sim.1.gz \
      share/doc/zolvane/README.md share/doc/zolvane/copyright share/doc/zolvane/changelog.gz \
      share/doc/zolvane/examples/sample.mot
    check_programs "$usr/bin"
    check_readme "$usr/share/doc/zolvane/README.md" "$work/root"
    tail -c "$(wc -c <"$source/LICENSE")" "$usr/share/doc/zolvane/copyright" | cmp -s - "$source/LICENSE" ||
      fail "the copyright file does not end with the licence"
    [ "$(gzip -dc "$usr/share/doc/zolvane/changelog.gz" | head -n 1)" = "zolvane ($version) unstable; urgency=medium" ] ||
      fail "the changelog's first entry is not version $version"
    for program in zolvane zolvane-sim; do
      check_stripped "$usr/bin/$program"
      [ "$hardened" = 1 ] && check_hardened "$usr/bin/$program"
    done
    # A build without the hardening flags draws lintian's remarks on them.
    unhardened='^$'
    [ "$hardened" = 1 ] || unhardened=': hardening-'
    if [ -n "$lintian" ]; then
      # Every tag down to the pedantic ones; only the fixed text "exit normaly." may draw one.
      "$lintian" -I --pedantic --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1
      grep -E '^[EWIPX]: ' "$work/lintian.out" |
        grep -vE ': (spelling-error-in-binary|typo-in-manual-page) normaly normally ' |
        grep -vE -- "$unhardened" >"$work/lintian.tags"
      [ ! -s "$work/lintian.tags" ] || fail "lintian: $(cat "$work/lintian.tags")"
    else
      echo "lintian not installed: the package was not checked with it"
    fi
  fi
  ;;
*)
  fail "no mode $mode"
  ;;
esac

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: $mode"
