#!/bin/sh
# Installs from Debian's archive what the build and the tests need; quiet when all is there.
# --native: only what the Linux build and the demo need. --docs: what `make docs` needs.
# --bench: what `make bench` needs (the native build and the broker its MQTT benchmark starts).
set -e
native_pkgs="cmake ninja-build ccache g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libfftw3-dev clang libclang-rt-14-dev binutils"
win_pkgs="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 wine32:i386"
# ZentrelSignal.lib, the import library Microsoft's linker reads, and the check of its names.
win_pkgs="$win_pkgs llvm"
# The installed-package test and the Python binding's tests (Debian's own python3, which has
# these modules; a python3 earlier on PATH may not).
native_pkgs="$native_pkgs pkg-config python3 python3-pytest python3-numpy"
# The Python examples' tests plot with Matplotlib; the demo does not need it.
test_pkgs="python3-matplotlib"
# The Python captures' tests read the files back with soundfile; the wheel's test builds it
# offline with setuptools and wheel and installs it into a venv.
test_pkgs="$test_pkgs python3-soundfile python3-setuptools python3-wheel python3-venv python3-pip"
# zsig watch --mqtt publishes through libmosquitto; its tests, the Python subscriber example and
# the benchmark run a real Mosquitto broker on loopback (openssl makes the TLS test's certificate).
native_pkgs="$native_pkgs libmosquitto-dev"
test_pkgs="$test_pkgs mosquitto mosquitto-clients python3-paho-mqtt openssl"
# The fleet page: npm builds it, node tests it, and a headless Chromium runs it against a broker.
# A nodejs package that carries npm itself (as NodeSource's does) must not meet Debian's npm.
test_pkgs="$test_pkgs nodejs chromium chromium-driver python3-selenium"
command -v npm >/dev/null 2>&1 || test_pkgs="$test_pkgs npm"
# `make deb` (dpkg-shlibdeps) and the package's test: lintian, and what the package needs on the
# machine it is installed on.
native_pkgs="$native_pkgs dpkg-dev"
# zsig capture writes WAV, RF64 and FLAC through libsndfile; its tests ask sox what the files are.
native_pkgs="$native_pkgs libsndfile1-dev"
test_pkgs="$test_pkgs sox"
test_pkgs="$test_pkgs lintian libmosquitto1 libftdi1-2 libusb-1.0-0"
docs_pkgs="doxygen"

case "$1" in
  --native) want="$native_pkgs" ;;
  --docs) want="$docs_pkgs" ;;
  --bench) want="$native_pkgs $test_pkgs" ;;
  *) want="$native_pkgs $test_pkgs $win_pkgs" ;;
esac

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing:$missing"
if echo "$missing" | grep -q ':i386'; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing >/tmp/zs-apt.log 2>&1 \
  || { tail -n 30 /tmp/zs-apt.log; exit 1; }
