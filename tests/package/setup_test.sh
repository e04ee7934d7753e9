#!/bin/sh
# What the set-up installs and what a plain build needs: the demo's set-up
# names only the build tools, the test set-up the test and lint tools too,
# and CMake configures without GoogleTest, leaving the tests out.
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

# On a machine without any tool (an empty PATH), what each set-up would install.
mkdir "$tmp/empty"
build=$(PATH="$tmp/empty" /bin/sh "$source/scripts/install-deps" --list build) ||
  fail "install-deps --list build"
[ "$build" = "cmake g++ make" ] || fail "the demo's set-up would install: $build"
test=$(PATH="$tmp/empty" /bin/sh "$source/scripts/install-deps" --list) || fail "install-deps --list"
for package in cmake g++ make tmux dpkg-dev groff-base lintian clang clang-format clang-tidy; do
  echo " $test " | grep -q " $package " || fail "the test set-up would not install $package: $test"
done

# A plain configure where GoogleTest cannot be found.
"$cmake" -S "$source" -B "$tmp/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "configure without GoogleTest"; }
[ "$(grep -c 'Tests left out' "$tmp/log")" -eq 1 ] || { cat "$tmp/log"; fail "no one-line note"; }
grep -q 'GoogleTest was not found' "$tmp/log" || { cat "$tmp/log"; fail "the note gives no reason"; }
[ ! -e "$tmp/build/tests" ] || fail "the tests were configured without GoogleTest"
grep -q '^tarnsift:' "$tmp/build/Makefile" 2>/dev/null || [ -f "$tmp/build/build.ninja" ] ||
  fail "no tarnsift target"
echo "set-up: ok"
