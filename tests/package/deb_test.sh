#!/bin/sh
# Builds the Debian package from the build tree into a temporary folder,
# checks its contents and fields, has lintian check it where lintian is
# installed, unpacks it (nothing is installed on this machine), checks the
# program's hardening and the shipped systemd units, and trims with the
# unpacked program. The last argument says whether the build is hardened.
# Usage: deb_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION hardened|plain
set -u
cpack=$1
build=$2
source=$3
version=$4
hardened=$5
for tool in dpkg-deb dpkg-shlibdeps file readelf objdump; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing (scripts/install-deps installs it): skipped"
    exit 77
  fi
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cd "$tmp" || exit 1
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb=out/tarnsift_${version}_$arch.deb
[ -f "$deb" ] && [ "$(ls out/*.deb | wc -l)" -eq 1 ] ||
  fail "expected only $deb, found: $(ls out)"

# Contents: the program, the manual page and changelog compressed, the
# copyright file and the examples.
dpkg-deb --contents "$deb" >contents.txt || fail "dpkg-deb --contents"
for path in ./usr/bin/tarnsift ./usr/share/man/man1/tarnsift.1.gz \
    ./usr/share/doc/tarnsift/copyright ./usr/share/doc/tarnsift/changelog.gz \
    ./usr/share/doc/tarnsift/examples/tarnsift.cfg \
    ./usr/share/doc/tarnsift/examples/caller.log \
    ./usr/share/doc/tarnsift/examples/tarnsift-trim.service \
    ./usr/share/doc/tarnsift/examples/tarnsift-trim.timer; do
  grep -q " $path\$" contents.txt || { cat contents.txt; fail "no $path"; }
done

# Where lintian is installed, Debian's own checker finds nothing to report,
# down to its informational and pedantic tags, in a hardened build. The one
# tag allowed: hardening-no-fortify-functions, since lintian leaves the
# fortified memcpy and memset out of its count and the program's read and
# poll calls are either proven safe by the compiler or sized at run time;
# that the program is fortified is checked below instead.
if [ "$hardened" != hardened ]; then
  echo "the build is not hardened: lintian not run"
elif command -v lintian >/dev/null 2>&1; then
  lintian -I --pedantic "$deb" >lintian.txt 2>&1
  lintian_status=$?
  if [ $lintian_status -ne 0 ] ||
      grep '^[A-Z]: ' lintian.txt |
      grep -qv '^I: tarnsift: hardening-no-fortify-functions \[usr/bin/tarnsift\]$'; then
    cat lintian.txt
    fail "lintian -I --pedantic (status $lintian_status)"
  fi
else
  echo "lintian is missing (scripts/install-deps lint installs it): not run"
fi

# Fields: one version, computed dependencies, the section, a maintainer.
[ "$(dpkg-deb -f "$deb" Package)" = tarnsift ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "Depends not computed"

# Unpack: the manual page is the source's, compressed as Debian does, for the
# same version; the copyright file carries the licence.
dpkg-deb -x "$deb" root || fail "dpkg-deb -x"
doc=root/usr/share/doc/tarnsift
gzip -9n -c "$source/docs/tarnsift.1" | cmp -s - root/usr/share/man/man1/tarnsift.1.gz ||
  fail "the manual page is not docs/tarnsift.1 compressed with gzip -9n"
zcat root/usr/share/man/man1/tarnsift.1.gz | grep -q "^\.TH .*\"tarnsift $version\"" ||
  fail "the manual page is not for version $version"
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^tarnsift ($version) " ||
  fail "the changelog does not start with version $version"
head -n 1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -q '^License: Expat$' "$doc/copyright" && grep -q '^ Permission is hereby granted' "$doc/copyright" ||
  { cat "$doc/copyright"; fail "copyright without the licence"; }

# The program as Debian's build flags make one: position-independent,
# relocations read-only and bound at start, fortified libc calls, a stack
# protector, control-flow markers on x86; stripped of symbols and of the
# compiler's notes.
program=$tmp/root/usr/bin/tarnsift
[ -x "$program" ] || fail "unpacked program is not executable"
if [ "$hardened" = hardened ]; then
  readelf -h "$program" | grep -q 'Type: *DYN' || fail "not position-independent"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "no read-only relocations"
  readelf -dW "$program" | grep -q 'FLAGS_1.*NOW' || fail "not bound at start"
  readelf --dyn-syms -W "$program" | grep -q ' __[a-z]*_chk' || fail "no fortified libc call"
  readelf --dyn-syms -W "$program" | grep -q ' __stack_chk_fail' || fail "no stack protector"
  # The code is counted, since the program is marked as a whole only where
  # the C library's start files are marked too: built with the markers it
  # has hundreds, one where each function may be called indirectly; built
  # without, only the few of the C library's start files.
  case $arch in
    amd64 | i386)
      markers=$(objdump -d "$program" | grep -c endbr)
      [ "$markers" -ge 50 ] || fail "no control-flow markers ($markers endbr)" ;;
  esac
fi
! readelf -SW "$program" | grep -q ' \.symtab \| \.comment ' || fail "not stripped"

# The shipped systemd units, where systemd-analyze is installed: they pass
# its check as they are, but for the program's path, pointed at the
# unpacked program, and the manual page they name, found in the package.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir units || exit 1
  for unit in tarnsift-trim.service tarnsift-trim.timer; do
    sed "s|/usr/bin/tarnsift|$program|" "$doc/examples/$unit" >"units/$unit" || fail "copy $unit"
  done
  (cd units && MANPATH=$tmp/root/usr/share/man \
    systemd-analyze verify tarnsift-trim.service tarnsift-trim.timer) >verify.txt 2>&1
  verify_status=$?
  [ $verify_status -eq 0 ] && [ ! -s verify.txt ] ||
    { cat verify.txt; fail "systemd-analyze verify (status $verify_status)"; }
else
  echo "systemd-analyze is missing: the systemd units are not checked"
fi

# The unpacked program, ended after a minute (status 124): far longer than
# either trim below takes, so that a run that never ends fails by itself.
run_program() {
  timeout 60 "$program" "$@"
  run_status=$?
  [ $run_status -ne 124 ] || echo "the program did not end within 60 s"
  return $run_status
}

# Trim with the unpacked program in quiet mode.
mkdir job && cd job || exit 1
printf 'FI=in.log\r\nFO=out.log\r\nLD=X\r\nLK=K\r\n' >job.cfg
printf 'a\r\naX\r\nbK\r\ncX\r\nd\r\neX\r\n' >in.log
printf 'a\r\naX\r\nbK\r\nd\r\n' >expected.log
run_program job.cfg /NS </dev/null >screen.txt 2>&1
status=$?
[ $status -eq 0 ] || { cat screen.txt; fail "exit status $status"; }
cmp -s out.log expected.log || { od -c out.log; fail "output differs"; }
grep -q 'Tarn Sifter v1.0 Working.' screen.txt || { cat screen.txt; fail "no quiet notice"; }

# The shipped sample runs from a copy of its folder and does what its
# comments promise: noise gone, door lines kept where carrier was lost.
cp -R "$tmp/root/usr/share/doc/tarnsift/examples" "$tmp/sample" && cd "$tmp/sample" || exit 1
run_program tarnsift.cfg /NS </dev/null >screen.txt 2>&1
status=$?
[ $status -eq 0 ] || { cat screen.txt; fail "sample: exit status $status"; }
[ -s caller2.log ] || fail "sample: no caller2.log"
! grep -q 'Logoff (normal)\|Unregistered Copy' caller2.log || fail "sample: noise kept"
grep -q 'Opened Door' caller2.log || fail "sample: no rescued door line"
echo "package $deb: ok"
