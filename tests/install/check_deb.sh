#!/bin/sh
# Makes the Debian package of the build and has lintian check it: any error fails, warnings are
# listed. As root it then installs the package with apt-get, uses zsig, pkg-config and CMake's
# package from the system paths, and purges it again, also when a check fails.
# Arguments: BUILD-DIR SOURCE-DIR BIN-DIR LIB-DIR VERSION
set -eu
build=$1 src=$2 bin=$3 libdir=$4 version=$5
work=$(mktemp -d)
chmod 755 "$work" # apt's download user reads the package from here
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "deb check: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$work/out/zentrel-signal_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"), cpack made: $(ls "$work/out")"

# What the package holds and declares.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/zsig /usr/bin/zsdesc /usr/include/zentrel_signal.h \
         "/usr/$libdir/libZentrelSignal.so" "/usr/$libdir/libZentrelSignal.so.2" \
         "/usr/$libdir/TeleDescFile.bin" "/usr/$libdir/cmake/ZentrelSignal/ZentrelSignalConfig.cmake" \
         "/usr/$libdir/pkgconfig/zentrel-signal.pc" /lib/udev/rules.d/60-zentrel-signal.rules \
         /usr/share/doc/zentrel-signal/copyright /usr/share/doc/zentrel-signal/changelog.gz \
         /usr/share/doc/zentrel-signal/README.md; do
  grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
if grep -qx /usr/share/zentrel-signal/web/index.html "$work/contents"; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/zentrel-signal/mosquitto-fleet.conf \
    | grep -qx 'http_dir /usr/share/zentrel-signal/web' \
    || fail "the package's mosquitto-fleet.conf does not serve /usr/share/zentrel-signal/web"
fi
! grep -q '/\.debug/' "$work/contents" || fail "debug symbols in the package: $(grep '/\.debug/' "$work/contents")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zentrel-signal ] && [ "$(field Version)" = "$version" ] \
  || fail "package $(field Package) $(field Version), not zentrel-signal $version"
field Depends | grep -q 'libmosquitto1' || fail "Depends lacks libmosquitto1: $(field Depends)"
for p in libftdi1-2 libusb-1.0-0; do
  field Recommends | grep -q "$p" || fail "Recommends lacks $p: $(field Recommends)"
done
[ -n "$(field Maintainer)" ] && [ -n "$(field Section)" ] || fail "no Maintainer or Section"
dpkg-deb -x "$deb" "$work/tree"
for b in "$work/tree/usr/bin/zsig" "$work/tree/usr/bin/zsdesc" "$work/tree/usr/$libdir/libZentrelSignal.so.2"; do
  ! readelf -S "$b" | grep -q '\.debug_info' || fail "$b is not stripped"
done

command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
rc=0
lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 || rc=$?
grep '^[EW]:' "$work/lintian.txt" || true
! grep -q '^E:' "$work/lintian.txt" || fail "lintian finds errors"
[ "$rc" -eq 0 ] || { cat "$work/lintian.txt" >&2; fail "lintian failed ($rc)"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "deb check: not root, so the package was built and checked but not installed"
  echo "debian package: ok"
  exit 0
fi
if dpkg-query -W -f='${Status}' zentrel-signal 2>/dev/null | grep -q 'ok installed'; then
  fail "zentrel-signal is installed on this machine already: purge it to let this check install its own"
fi

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@" >>"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt-get $* failed"; }
}
# From here on the package leaves the machine however the check ends.
trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 zentrel-signal >/dev/null 2>&1; rm -rf "$work"' EXIT
apt_get install "$deb"
dpkg-query -L zentrel-signal >"$work/installed"

# Everything below runs from the system paths only, away from the build.
cd "$work"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
/usr/bin/zsig version | grep -q "^$version " || fail "zsig version: $(/usr/bin/zsig version 2>&1)"
/usr/bin/zsig desc >"$work/desc.txt" 2>&1 || { cat "$work/desc.txt" >&2; fail "zsig desc failed"; }
read_from=$(head -1 "$work/desc.txt" | sed 's/: .*//')
[ "$(readlink -f "$read_from")" = "/usr/$libdir/TeleDescFile.bin" ] \
  || fail "zsig desc reads $read_from, not the installed description file"
grep -q 'ZS-428' "$work/desc.txt" || fail "zsig desc finds no ZS-428 description"
[ "$(pkg-config --modversion zentrel-signal)" = "$version" ] \
  || fail "pkg-config --modversion zentrel-signal: $(pkg-config --modversion zentrel-signal 2>&1)"
# The system's folders are left out of the flags (an -I for /usr/include breaks #include_next).
flags=$(echo $(pkg-config --cflags --libs zentrel-signal))
[ "$flags" = "-lZentrelSignal" ] || fail "pkg-config --cflags --libs zentrel-signal: $flags"

# A host built against the system's package, with pkg-config and with CMake, loads the
# installed library and reads a recorded file through it.
sample=$bin/samples/sample-current.bin
# shellcheck disable=SC2046
cc -Wall -Werror -o with-pkg-config "$src/tests/install/consumer/main.c" $(pkg-config --cflags --libs zentrel-signal)
cmake -S "$src/tests/install/consumer" -B with-cmake >cmake.log 2>&1 && cmake --build with-cmake >>cmake.log 2>&1 \
  || { cat cmake.log >&2; fail "the consumer does not build with the installed CMake package"; }
for host in ./with-pkg-config ./with-cmake/consumer; do
  loaded=$(ldd "$host" | awk '$1 == "libZentrelSignal.so.2" {print $3}')
  [ "$(readlink -f "$loaded")" = "$(readlink -f "/usr/$libdir/libZentrelSignal.so.2")" ] \
    || fail "$host does not load the installed library: $(ldd "$host" | grep ZentrelSignal)"
  "$host" "$sample" >/dev/null || fail "$host cannot read $sample"
done

apt_get purge zentrel-signal
trap 'rm -rf "$work"' EXIT
status=$(dpkg-query -W -f='${Status}' zentrel-signal 2>/dev/null || true)
case $status in "" | *not-installed) ;; *) fail "after purge the package is: $status" ;; esac
# The package's own files and folders are gone; shared folders such as /usr/bin stay.
while read -r f; do
  case $f in
    *entrel*) [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after purge" ;;
    *) [ -d "$f" ] || { [ ! -e "$f" ] && [ ! -L "$f" ]; } || fail "$f is left after purge" ;;
  esac
done <"$work/installed"
! ldconfig -p | grep -q libZentrelSignal || fail "the loader still knows libZentrelSignal after purge"
echo "debian package: ok"
