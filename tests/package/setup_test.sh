#!/bin/sh
# What the set-up installs and what a plain build needs: the demo's set-up
# names only the build tools, the suite's what its tests use, CI's its lint,
# sanitizer, fuzz and cross tools too; and CMake configures without
# GoogleTest, leaving the tests out.
# Usage: setup_test.sh CMAKE SOURCE_DIR
set -u
cmake=$1
source=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# On a machine without any tool (an empty PATH), what each set-up would
# install: the demo's the build tools alone, the suite's (scripts/test) what
# its tests use and none of CI's own tools, CI's (.ci/run) every one.
mkdir "$tmp/empty"
# Those found by a file, not on PATH (GoogleTest, clang's fuzzer runtime),
# may be on this machine already: they are only looked for where unwanted.
ci_tools="clang clang-format clang-tidy lintian g++-aarch64-linux-gnu qemu-user"
ci_files="libclang-rt-14-dev googletest"
suite="cmake g++ make tmux dpkg-dev file groff-base"
while IFS='|' read -r groups wanted unwanted; do
  # shellcheck disable=SC2086
  got=$(PATH="$tmp/empty" /bin/sh "$source/scripts/install-deps" --list $groups) ||
    fail "install-deps --list $groups"
  for package in $wanted; do
    echo " $got " | grep -q " $package " || fail "install-deps $groups would not install $package: $got"
  done
  for package in $unwanted; do
    echo " $got " | grep -q " $package " && fail "install-deps $groups would install $package: $got"
  done
done <<TABLE
build|cmake g++ make|tmux dpkg-dev $ci_tools $ci_files
|$suite|$ci_tools $ci_files
test|$suite|$ci_tools $ci_files
all|$suite $ci_tools|
TABLE
[ "$(PATH="$tmp/empty" /bin/sh "$source/scripts/install-deps" --list build)" = "cmake g++ make" ] ||
  fail "the demo's set-up would install more than the build tools"
PATH="$tmp/empty" /bin/sh "$source/scripts/install-deps" --list tests >/dev/null 2>&1 &&
  fail "an unknown group was taken"
# CI installs every group before its steps; the suite's script, by default,
# only the suite's.
grep -q '^\./scripts/install-deps all' "$source/.ci/run" || fail ".ci/run does not install every group"
grep -q '^"\$root/scripts/install-deps" test$' "$source/scripts/test" ||
  fail "scripts/test does not install the suite's group alone"

# A plain configure where GoogleTest cannot be found.
"$cmake" -S "$source" -B "$tmp/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "configure without GoogleTest"; }
[ "$(grep -c 'Tests left out' "$tmp/log")" -eq 1 ] || { cat "$tmp/log"; fail "no one-line note"; }
grep -q 'GoogleTest was not found' "$tmp/log" || { cat "$tmp/log"; fail "the note gives no reason"; }
[ ! -e "$tmp/build/tests" ] || fail "the tests were configured without GoogleTest"
grep -q '^tarnsift:' "$tmp/build/Makefile" 2>/dev/null || [ -f "$tmp/build/build.ninja" ] ||
  fail "no tarnsift target"
echo "set-up: ok"
