#!/usr/bin/env python3
"""Runs the Python examples of the README's Python and raw-signal sections, each as a program
of its own, with the interpreter running this script (an installed wheel's venv), against a
simulated instrument from BIN (the build's bin folder, which holds the simulated drivers).

    run_readme_examples.py README.md BIN

The examples run in a scratch folder where build/native/bin leads to BIN, so that their paths
work as from the source tree, while `python/` is not there: the binding and its library come
from the installation, which is checked first."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SECTIONS = ("## Recording raw signals", "## From Python")
INSTRUMENT = ("TL000001A|Brevane DOUT20|family=tagged,rate=2304000,type=118,program=60,"
              "signal=1500:8000+3000:2000")
FROM_INSTALLATION = """
import sys, zentrel_signal as zs
from pathlib import Path
here = Path(zs.__file__).resolve().parent
assert Path(sys.prefix) in here.parents, f"the binding comes from {here}, not {sys.prefix}"
assert Path(zs.Library().path).parent == here / "_lib", zs.Library().path
print("binding and library from", here)
"""


def examples(readme):
    blocks, section = [], None
    for part in re.split(r"^(## .*)$", readme, flags=re.M):
        if part.startswith("## "):
            section = part.strip()
        elif section in SECTIONS:
            blocks += re.findall(r"^```python\n(.*?)^```", part, flags=re.M | re.S)
    return blocks


def main():
    readme, bin_dir = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    blocks = examples(readme.read_text(encoding="utf-8"))
    if not blocks:
        sys.exit(f"no Python examples in the sections {SECTIONS} of {readme}")
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZENTREL_SIGNAL_LIBRARY", "ZENTREL_SIGNAL_CAPTURE_LIBRARY", "PYTHONPATH")}
    # The simulated drivers stand where the vendor's would be: on the system's search path.
    env.update(ZS_SIM_D2XX=INSTRUMENT, LD_LIBRARY_PATH=str(bin_dir), PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        (scratch / "build" / "native").mkdir(parents=True)
        (scratch / "build" / "native" / "bin").symlink_to(bin_dir)
        for number, code in enumerate([FROM_INSTALLATION] + blocks):
            done = subprocess.run([sys.executable, "-c", code], cwd=scratch, env=env,
                                  capture_output=True, text=True, timeout=120)
            print(f"--- example {number}\n{code}{done.stdout}{done.stderr}")
            if done.returncode != 0:
                sys.exit(f"example {number} failed with exit code {done.returncode}")
    print(f"{len(blocks)} README examples ran from the installation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
