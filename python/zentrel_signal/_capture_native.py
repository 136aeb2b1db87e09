"""Loading libZentrelSignalCapture, the capture engine behind a flat C interface, and its
prototypes as capture_api.h declares them. It lives beside the library it drives."""

import ctypes
import os
import sys
from pathlib import Path

from .errors import LibraryNotFoundError

if sys.platform == "win32":
    CAPTURE_LIBRARY_NAME = "ZentrelSignalCapture.dll"
else:
    CAPTURE_LIBRARY_NAME = "libZentrelSignalCapture.so"

COMPLETE, INTERRUPTED, SILENT, WRITE_FAILED = range(4)
END_NAMES = {COMPLETE: "complete", INTERRUPTED: "interrupted", SILENT: "device silent",
             WRITE_FAILED: "write failed"}


class Stream(ctypes.Structure):
    _fields_ = [("rate", ctypes.c_double), ("channels", ctypes.c_uint32),
                ("device_type", ctypes.c_int32)]


class Request(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int32), ("rate", ctypes.c_double), ("gain", ctypes.c_double),
                ("channel_mask", ctypes.c_uint32), ("frames", ctypes.c_uint64),
                ("ring_seconds", ctypes.c_double), ("poll_ms", ctypes.c_uint32),
                ("silence_seconds", ctypes.c_double)]


class Result(ctypes.Structure):
    _fields_ = [("end", ctypes.c_int32), ("frames", ctypes.c_uint64),
                ("lost_frames", ctypes.c_uint64), ("gaps", ctypes.c_uint32),
                ("start_utc_ms", ctypes.c_int64), ("message", ctypes.c_char * 512)]


STOP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
STARTED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double),
                           ctypes.c_size_t)
UNBINDING = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
BEGIN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)
SAMPLES = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double),
                           ctypes.c_size_t)
GAP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)


class Callbacks(ctypes.Structure):
    _fields_ = [("user", ctypes.c_void_p), ("stop", STOP), ("started", STARTED),
                ("unbinding", UNBINDING), ("begin", BEGIN), ("samples", SAMPLES), ("gap", GAP)]


class Files(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("format", ctypes.c_char_p),
                ("split_seconds", ctypes.c_double), ("full_scale", ctypes.c_double)]


_ERROR = ctypes.c_char_p, ctypes.c_size_t
PROTOTYPES = {
    "ZsCapture_Stream": [ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(Stream), *_ERROR],
    "ZsCapture_Follow": [ctypes.c_char_p, ctypes.POINTER(Request), ctypes.POINTER(Callbacks),
                         ctypes.POINTER(Result), *_ERROR],
    "ZsCapture_ToFiles": [ctypes.c_char_p, ctypes.POINTER(Request), ctypes.POINTER(Files),
                          ctypes.POINTER(Callbacks), ctypes.POINTER(Result), ctypes.c_char_p,
                          ctypes.c_size_t, *_ERROR],
}

_LOADED = {}


def capture_library(native):
    """The capture library beside the loaded ZentrelSignal library (or
    ZENTREL_SIGNAL_CAPTURE_LIBRARY), typed."""
    env = os.environ.get("ZENTREL_SIGNAL_CAPTURE_LIBRARY")
    path = Path(env) if env else Path(os.path.realpath(native.path)).parent / CAPTURE_LIBRARY_NAME
    if path in _LOADED:
        return _LOADED[path]
    try:
        dll = ctypes.CDLL(str(path))
    except OSError as e:
        raise LibraryNotFoundError(
            f"cannot load the capture library {path} (it is built where libsndfile is found, "
            f"and needs libsndfile at run time): {e}") from None
    for name, argtypes in PROTOTYPES.items():
        f = getattr(dll, name)
        f.restype, f.argtypes = ctypes.c_int, argtypes
    _LOADED[path] = dll
    return dll


def library_argument(native):
    """The ZentrelSignal library's path as the capture library loads it: the same file."""
    return os.fsencode(str(native.path))


def error_buffer():
    return ctypes.create_string_buffer(1024)
