"""Recording a device's raw signal to sound files with the engine and the file writer of
`zsig capture` (libZentrelSignalCapture): the same WAV/RF64 or FLAC files, metadata and
sidecar JSON."""

import ctypes
import json
import os
import threading
from collections import namedtuple

from . import _capture_native as cn
from .errors import SignalStreamError
from .signal_blocks import _Follower

CaptureResult = namedtuple("CaptureResult",
                           "end frames lost_frames gaps files sidecar_path sidecar")
CaptureResult.__doc__ = """What a capture wrote. end: "complete" or "interrupted" (stop was set,
on_block returned True, or Ctrl-C); frames: frames taken; lost_frames and gaps: what overruns
cost; files: the sound files' paths; sidecar_path and sidecar: the sidecar JSON, and its
contents as a dict."""


def capture(device, path, rate, *, duration=None, samples=None, channels=1, gain=1.0,
            format=None, split=None, full_scale=None, ring_seconds=4.0, stop=None,
            on_block=None, block=4096):
    """Records `duration` seconds (or `samples` frames) of the device's raw signal, asked at
    `rate` Hz with channel mask `channels` and `gain`, to `path` as `zsig capture` does: WAV
    (32-bit float, RF64 past 4 GiB) or FLAC (24-bit, `full_scale` in the channels' unit),
    from `format` or the file name; with `split` seconds, PATH-0001.wav, PATH-0002.wav, ...
    The files carry the instrument's own rate.

    Runs on the calling thread until done; `stop` (a threading.Event) or Ctrl-C ends it early
    with every frame taken until then written. `on_block`, when given, is called there with
    each SignalBlock of `block` frames as it is written, and a SignalGap for each gap; a true
    result stops the capture. Raises SignalStreamError when the device records no raw signal,
    falls silent or a file cannot be written (the files then hold what was taken before)."""
    if (duration is None) == (samples is None):
        raise ValueError("give duration or samples")
    lib = cn.capture_library(device._n)
    error = cn.error_buffer()
    stream = cn.Stream()
    if not lib.ZsCapture_Stream(cn.library_argument(device._n), device.index,
                                ctypes.byref(stream), error, len(error)):
        raise SignalStreamError(error.value.decode(errors="replace"))
    frames = samples if samples is not None else round(duration * stream.rate)
    if frames < 1:
        raise ValueError("a capture of one frame or more")
    stopping = stop if stop is not None else threading.Event()

    def deliver(item):
        if on_block is not None and on_block(item):
            stopping.set()
        return True

    follower = _Follower(device, rate, channels, block, gain, frames, "mark", ring_seconds,
                         10, deliver)
    follower.stopping = stopping
    files = cn.Files(os.fsencode(os.fspath(path)), format.encode() if format else None,
                     split or 0.0, full_scale or 0.0)
    result = follower.follow(files)
    with open(follower.sidecar, encoding="utf-8") as f:
        listing = json.load(f)
    if result.end in (cn.SILENT, cn.WRITE_FAILED):
        raise SignalStreamError(f"{result.message.decode(errors='replace')}; the files hold "
                                f"the {result.frames} frames taken before")
    return CaptureResult(cn.END_NAMES[result.end], result.frames, result.lost_frames,
                         result.gaps, [f["path"] for f in listing["files"]], follower.sidecar,
                         listing)
