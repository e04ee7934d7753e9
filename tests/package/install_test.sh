#!/bin/sh
# cmake --install puts down what the manual says, its manual page and systemd
# service naming the install's own paths (the service passing
# systemd-analyze verify where that is installed), and the uninstall step
# takes away every file and every folder the install made, but no folder
# that was there before. Installed as the component "Unspecified", which is
# all of it, so that this build's own install_manifest.txt and install record
# are left alone.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -u
cmake=$1
build=$2
source=$3
tmp=$(mktemp -d) || exit 1
record=$build/install_record_Unspecified.txt
trap 'rm -rf "$tmp" "$build/install_manifest_Unspecified.txt" "$record"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
install() {
  "$cmake" --install "$build" --component Unspecified "$@" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install $*"; }
}
uninstall() {
  "$cmake" -DTARNSIFT_RECORD="$record" -P "$source/cmake/uninstall.cmake" >"$tmp/uninstall.log" 2>&1 ||
    { cat "$tmp/uninstall.log"; fail "uninstall"; }
  [ ! -e "$record" ] || fail "the install record outlived the uninstall"
}

# Staged as a packager stages it, under the default prefix, over a folder
# that was there before (as Debian's /usr/local/share/man is); twice, as an
# upgrade would.
stage=$tmp/stage
mkdir -p "$stage/usr/local/share/man" || exit 1
DESTDIR=$stage install --prefix /usr/local
DESTDIR=$stage install --prefix /usr/local
local=$stage/usr/local
examples=$local/share/doc/tarnsift/examples
for file in "$local/bin/tarnsift" "$local/share/man/man1/tarnsift.1.gz" "$examples/tarnsift.cfg" \
    "$examples/caller.log" "$examples/tarnsift-trim.service" "$examples/tarnsift-trim.timer"; do
  [ -f "$file" ] || fail "not installed: $file"
done
gzip -dc "$local/share/man/man1/tarnsift.1.gz" >"$tmp/tarnsift.1" || fail "the manual page"
while IFS= read -r text; do
  grep -qF -- "$text" "$tmp/tarnsift.1" || fail "the manual page does not name: $text"
done <<'TEXTS'
cp \-r /usr/local/share/doc/tarnsift/examples /tmp/tarnsift
/usr/local/bin/tarnsift \-\-replace trim.cfg
.I /usr/local/bin/tarnsift
.I /usr/local/share/doc/tarnsift/examples/
TEXTS
! grep -E '/usr/(bin|share/doc)/tarnsift' "$tmp/tarnsift.1" ||
  fail "the manual page names the package's paths"
if command -v groff >/dev/null 2>&1; then
  warnings=$(LC_ALL=C groff -man -ww -z "$tmp/tarnsift.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
grep -qx 'ExecStart=/usr/local/bin/tarnsift --replace trim.cfg' "$examples/tarnsift-trim.service" ||
  fail "the service does not start /usr/local/bin/tarnsift"
uninstall
left=$(cd "$stage" && find . | sort | tr '\n' ' ')
[ "$left" = ". ./usr ./usr/local ./usr/local/share ./usr/local/share/man " ] ||
  fail "the uninstall left: $left"

# Under a prefix of its own: the service runs the program installed there
# and passes systemd's own check as installed.
prefix=$tmp/prefix
install --prefix "$prefix"
[ "$("$prefix/bin/tarnsift" --version)" = "tarnsift 1.0" ] || fail "the installed program"
if command -v systemd-analyze >/dev/null 2>&1; then
  (cd "$prefix/share/doc/tarnsift/examples" && MANPATH=$prefix/share/man \
    systemd-analyze verify tarnsift-trim.service tarnsift-trim.timer) >"$tmp/verify.txt" 2>&1
  verify_status=$?
  [ $verify_status -eq 0 ] && [ ! -s "$tmp/verify.txt" ] ||
    { cat "$tmp/verify.txt"; fail "systemd-analyze verify (status $verify_status)"; }
else
  echo "systemd-analyze is missing: the installed service is not checked"
fi
uninstall
[ ! -e "$prefix" ] || fail "the uninstall left: $(find "$prefix")"

# The build's uninstall target runs the same step on its own record.
"$cmake" --build "$build" --target help | grep uninstall >/dev/null || fail "no uninstall target"
echo "install: ok"
