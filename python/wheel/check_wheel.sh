#!/bin/sh
# The Linux wheel, built offline from the build's library, installed into a fresh venv without
# network (with the system's site packages, for NumPy), and the README's Python examples run
# from it against a simulated instrument.
#   check_wheel.sh BIN SOURCE PYTHON
set -eu
bin=$1 source=$2 python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$source/python/wheel/make_wheel.py" --platform linux_x86_64 --out "$work/dist" \
  "$bin/libZentrelSignal.so.2" "$bin/libZentrelSignalCapture.so" "$bin/TeleDescFile.bin"
"$python" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 "$work/venv/bin/python" -m pip install --quiet --no-deps \
  "$work"/dist/zentrel_signal-*-py3-none-linux_x86_64.whl
"$work/venv/bin/python" "$source/python/wheel/run_readme_examples.py" "$source/README.md" "$bin"
