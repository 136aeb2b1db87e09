#!/usr/bin/env python3
"""The cost of Python's signal_blocks per block: four channels at 25.6 kHz from a simulated
instrument, for a few block sizes, counting the CPU time of the engine's thread (ring reads,
the callbacks that copy and cut the blocks) and of the consuming thread, not the library's or
the simulator's. Run on demand, from the build's bin folder:

    ZENTREL_SIGNAL_LIBRARY=$PWD/libZentrelSignal.so \
        /usr/bin/python3 ../../../bench/bench_signal_blocks.py
"""

import ctypes
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import zentrel_signal as zs  # noqa: E402

COUNTER = ("CP000002A|Brevane DOUT20|family=tagged,rate=2304000,type=121,program=63,"
           "vin=0x41002,counter")
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))


def thread_cpu(native_id):
    """User and system CPU seconds of a thread of this process."""
    fields = Path(f"/proc/self/task/{native_id}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(lib, block):
    with lib.device_list(zs.Link.USB) as devices:
        with devices[0].signal_blocks(25600, channels=15, block=block) as blocks:
            first = next(blocks)
            engine = next(t for t in threading.enumerate() if t.name == "zentrel-signal-blocks")
            engine_start, own_start = thread_cpu(engine.native_id), time.thread_time()
            count, frames = 0, 0
            for b in blocks:
                count += 1
                frames += len(b)
                if frames >= SECONDS * 25600:
                    break
            cpu = thread_cpu(engine.native_id) - engine_start + time.thread_time() - own_start
    del first
    return cpu, count, frames


def main():
    lib = zs.Library()
    folder = Path(os.path.realpath(lib.path)).parent
    d2xx = ctypes.CDLL(str(folder / "libftd2xx.so"))
    d2xx.ZsSimD2xx_Plug.argtypes = [ctypes.c_char_p]
    print(f"{'block':>6} {'blocks':>7} {'us/block':>9} {'ms CPU per s of signal':>24}")
    for block in (256, 1024, 4096, 16384):
        d2xx.ZsSimD2xx_Reset()
        d2xx.ZsSimD2xx_Plug(COUNTER.encode())
        cpu, count, frames = run(lib, block)
        per_second = cpu / (frames / 25600) * 1e3
        print(f"{block:>6} {count:>7} {cpu / count * 1e6:>9.1f} {per_second:>24.2f}")
    d2xx.ZsSimD2xx_Reset()


if __name__ == "__main__":
    main()
