#!/usr/bin/python3
"""zsig.exe capture under Wine, against an instrument of the simulated D2XX driver that streams a
counter in its raw samples: four channels split into parts, as sox describes them and libsndfile
reads them. No sample is lost or repeated across the parts; the sidecar agrees; FLAC is refused
with a message.

Usage: capture_wine_test.py EMULATOR ZSIG_EXE WORK_DIR
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys

COUNTER = ("CP000002A|Brevane DOUT20|family=tagged,rate=2304000,type=121,"
           "program=63,vin=0x41002,counter")
RATE, CHANNELS, SAMPLES, PART = 25600, 4, 8960, 2560  # three whole parts and a half


def fail(message):
    print("zsig.exe capture:", message, file=sys.stderr)
    sys.exit(1)


def zsig(emulator, exe, work, *args):
    env = dict(os.environ, ZS_SIM_D2XX=COUNTER)
    return subprocess.run([emulator, exe, *args], cwd=work, env=env, capture_output=True,
                          text=True, timeout=120)


def sox_info(path, option):
    return subprocess.run(["sox", "--i", option, path], capture_output=True, text=True,
                          check=True).stdout.strip()


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                ("channels", ctypes.c_int), ("format", ctypes.c_int), ("sections", ctypes.c_int),
                ("seekable", ctypes.c_int)]


def floats(path):
    """The samples as libsndfile reads them (sox would clip floats to its full scale)."""
    sf = ctypes.CDLL("libsndfile.so.1")
    sf.sf_open.restype = ctypes.c_void_p
    sf.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    sf.sf_readf_float.restype = ctypes.c_int64
    sf.sf_readf_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int64]
    sf.sf_close.argtypes = [ctypes.c_void_p]
    info = SfInfo()
    f = sf.sf_open(path.encode(), 0x10, ctypes.byref(info))  # SFM_READ
    if not f:
        fail("libsndfile cannot read " + path)
    samples = (ctypes.c_float * (info.frames * info.channels))()
    got = sf.sf_readf_float(f, samples, info.frames)
    sf.sf_close(f)
    if got != info.frames:
        fail("%s: %d of %d frames read" % (path, got, info.frames))
    return list(samples)


def main():
    emulator, exe, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    done = zsig(emulator, exe, work, "capture", "0", "--rate", str(RATE), "--channels", "15",
                "--samples", str(SAMPLES), "--split", str(PART / RATE), "-o", "counter.wav")
    if done.returncode != 0:
        fail("exit %d: %s" % (done.returncode, done.stderr))

    sidecar = json.load(open(os.path.join(work, "counter.json")))
    if sidecar["end"] != "complete" or sidecar["samples"] != SAMPLES or sidecar["gaps"]:
        fail("sidecar: %s" % sidecar)
    parts = [f["path"] for f in sidecar["files"]]
    if [f["samples"] for f in sidecar["files"]] != [PART, PART, PART, SAMPLES - 3 * PART]:
        fail("parts: %s" % sidecar["files"])

    joined = []
    for k, name in enumerate(parts):
        path = os.path.join(work, name)
        described = (sox_info(path, "-r"), sox_info(path, "-c"), sox_info(path, "-s"),
                     sox_info(path, "-e"))
        if described != (str(RATE), str(CHANNELS), str(sidecar["files"][k]["samples"]),
                         "Floating Point PCM"):
            fail("%s as sox sees it: %s" % (name, described))
        joined.extend(floats(path))
    if len(joined) != SAMPLES * CHANNELS:
        fail("%d samples in the parts" % len(joined))

    # The counter comes out of the library's fade-in (the first 500 frames, whose weight ends in
    # a kink) and its high-pass filter as a smooth curve: a sample lost or repeated anywhere,
    # at a part's boundary too, shows as a jump in its slope.
    for c in range(CHANNELS):
        x = joined[c::CHANNELS]
        d = [x[i] - x[i - 1] for i in range(1, len(x))]
        for i in range(510, len(d)):
            wrapped = max(abs(d[i]), abs(d[i - 1])) > 1000  # the counter's 16-bit wrap
            if not wrapped and abs(d[i] - d[i - 1]) > 0.2 * (abs(d[i]) + abs(d[i - 1])) + 0.05:
                fail("channel %d: the slope jumps at sample %d (%r, then %r)" %
                     (c, i, d[i - 1], d[i]))

    refused = zsig(emulator, exe, work, "capture", "0", "--rate", str(RATE), "--samples", "10",
                   "--format", "flac", "--full-scale", "1", "-o", "refused.flac")
    if refused.returncode == 0 or "FLAC needs libsndfile" not in refused.stderr:
        fail("FLAC: exit %d: %s" % (refused.returncode, refused.stderr))
    print("zsig.exe capture: %d samples of %d channels in %d parts, in order" %
          (SAMPLES, CHANNELS, len(parts)))


main()
