#!/usr/bin/env python3
"""Builds a zentrel-signal wheel that carries the library, for one platform, from built files.

    make_wheel.py --platform linux_x86_64 --out DIR build/native/bin/libZentrelSignal.so.2 \\
        build/native/bin/libZentrelSignalCapture.so build/native/bin/TeleDescFile.bin
    make_wheel.py --platform win_amd64 --out DIR build/win64/bin/ZentrelSignal.dll \\
        build/win64/bin/ZentrelSignalCapture.dll build/win64/bin/TeleDescFile.bin

The files go to zentrel_signal/_lib/, where the binding looks first when ZENTREL_SIGNAL_LIBRARY
is not set. The wheel is tagged py3-none-PLATFORM: the binding is pure Python, only the files
it carries are the platform's. It is built offline from Debian's setuptools and wheel
(pip wheel --no-build-isolation), so any platform's wheel can be made on this machine."""

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PLATFORMS = {
    "linux_x86_64": ("libZentrelSignal.so.2",),
    "win32": ("ZentrelSignal.dll",),
    "win_amd64": ("ZentrelSignal.dll",),
}

SETUP = '''\
from setuptools import setup
from wheel.bdist_wheel import bdist_wheel

PLATFORM = {platform!r}


class PlatformWheel(bdist_wheel):
    """Pure Python carrying one platform's shared libraries."""

    def finalize_options(self):
        self.plat_name = PLATFORM
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", PLATFORM


setup(cmdclass={{"bdist_wheel": PlatformWheel}})
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", required=True, choices=sorted(PLATFORMS))
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("files", nargs="+", type=Path,
                        help="the library, the capture library where built, TeleDescFile.bin")
    args = parser.parse_args()
    names = {f.name for f in args.files}
    missing = [n for n in PLATFORMS[args.platform] + ("TeleDescFile.bin",) if n not in names]
    if missing:
        parser.error(f"a {args.platform} wheel needs {', '.join(missing)}")
    source = Path(__file__).resolve().parents[1]
    with tempfile.TemporaryDirectory() as stage:
        stage = Path(stage)
        for name in ("pyproject.toml", "README.md"):
            shutil.copy(source / name, stage / name)
        shutil.copytree(source / "zentrel_signal", stage / "zentrel_signal",
                        ignore=shutil.ignore_patterns("__pycache__", "_lib"))
        lib = stage / "zentrel_signal" / "_lib"
        lib.mkdir()
        for f in args.files:
            shutil.copyfile(f, lib / f.name)  # the file itself, not a link to it
        (stage / "setup.py").write_text(SETUP.format(platform=args.platform))
        args.out.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
                        "--no-deps", "--no-index", "--wheel-dir", str(args.out.resolve()),
                        str(stage)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
