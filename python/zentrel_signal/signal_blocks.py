"""A device's raw signal as NumPy blocks, followed by the capture engine of
libZentrelSignalCapture (the same reader `zsig capture` uses).

Threads: the engine runs on a thread of its own ("zentrel-signal-blocks"), inside one call
into the capture library. It binds the ring, switches the device to raw-signal recording,
reads the ring every few milliseconds and calls back into Python there, where the frames are
copied into NumPy arrays and cut into blocks. The library's I/O thread writes the ring. The
consumer only takes finished blocks from a short queue: `SignalBlocks` on the thread that
iterates, `AsyncSignalBlocks` on the event loop, which never waits for anything but an
asyncio.Queue (its close joins the engine's thread in the loop's default executor). A consumer
slower than the signal fills the queue; the engine then waits, and once the ring has run
over, the frames lost are reported as a gap."""

import asyncio
import ctypes
import os
import queue
import threading

from . import _capture_native as cn
from .errors import SignalGapError, SignalStreamError

try:
    import numpy
except ImportError:  # the blocks are NumPy arrays; the rest of the binding works without
    numpy = None

_QUEUE_BLOCKS = 4


class SignalBlock:
    """Consecutive frames of the raw signal: `data` is a float64 array shaped (frames,
    channels) in the channels' calibrated units, as the library wrote them; `first_sample` is
    the stream frame of its first row (counting from the stream's first frame, frames lost in
    gaps included), `time` that frame's time in seconds since 1970 (UTC), `rate` frames per
    second."""

    __slots__ = ("data", "first_sample", "time", "rate")

    def __init__(self, data, first_sample, time, rate):
        self.data, self.first_sample, self.time, self.rate = data, first_sample, time, rate

    def __len__(self):
        return len(self.data)

    def __array__(self, dtype=None, copy=None):
        return self.data if dtype is None else self.data.astype(dtype)

    def __repr__(self):
        return (f"<SignalBlock {len(self.data)}x{self.data.shape[1]} from frame "
                f"{self.first_sample} at {self.rate:g} Hz>")


class SignalGap:
    """In a stream opened with gaps="mark": `length` frames lost at stream frame `position`."""

    __slots__ = ("position", "length")

    def __init__(self, position, length):
        self.position, self.length = position, length

    def __repr__(self):
        return f"<SignalGap of {self.length} frames at {self.position}>"


class _End:
    def __init__(self, error=None):
        self.error = error


def _interruptible(callback):
    """A callback from the engine: Ctrl-C on the thread it runs on stops the stream instead of
    being lost in ctypes."""

    def run(self, *args):
        try:
            return callback(self, *args)
        except KeyboardInterrupt:
            self.stopping.set()
            return 1
    return run


class _Follower:
    """The engine's thread and its callbacks; `deliver(item)` hands a block, gap or _End to
    the consumer and returns False once the stream is being closed."""

    def __init__(self, device, rate, channels, block, gain, frames, gaps, ring_seconds,
                 poll_ms, deliver):
        if numpy is None:
            raise SignalStreamError("raw-signal blocks need NumPy")
        if block < 1:
            raise ValueError("a block of 1 frame or more")
        if not 1 <= channels <= 15:
            raise ValueError("channels is a mask of 1 to 15")
        if gaps not in ("raise", "mark"):
            raise ValueError('gaps is "raise" or "mark"')
        self._lib = cn.capture_library(device._n)
        self._library = cn.library_argument(device._n)
        self._request = cn.Request(index=device.index, rate=rate, gain=gain,
                                   channel_mask=channels, frames=frames or 0,
                                   ring_seconds=ring_seconds, poll_ms=poll_ms)
        self._block, self._mark_gaps, self._deliver = block, gaps == "mark", deliver
        self.stopping = threading.Event()
        self.rate = self.channels = None
        self._start_s = 0.0
        self._parts, self._held, self._first = [], 0, 0
        self._ended = False
        self._ring = None
        self._ring_lock = threading.Lock()
        self._callbacks = cn.Callbacks(
            None, cn.STOP(self._stop), cn.STARTED(self._started),
            cn.UNBINDING(self._unbinding), cn.BEGIN(self._begin), cn.SAMPLES(self._samples),
            cn.GAP(self._gap))
        self.thread = threading.Thread(target=self._run, name="zentrel-signal-blocks",
                                       daemon=True)

    # On the engine's thread.

    def _run(self):
        try:
            self._follow()
        except BaseException as e:  # the consumer must not wait for ever
            self._deliver(_End(SignalStreamError(f"the raw-signal stream failed: {e!r}")))

    def _follow(self):
        try:
            result = self.follow()
        except SignalStreamError as e:
            self._deliver(_End(e))
            return
        end = None
        if result.end in (cn.SILENT, cn.WRITE_FAILED):
            end = SignalStreamError(result.message.decode(errors="replace"))
        if isinstance(self._ended, SignalGapError):
            end = self._ended
        self._deliver(_End(end))

    def follow(self, files=None):
        """Runs the engine on this thread until the stream ends; with `files` (a
        cn.Files), writes them as well. Returns the engine's cn.Result, and the sidecar's
        path with files."""
        error = cn.error_buffer()
        stream = cn.Stream()
        if not self._lib.ZsCapture_Stream(self._library, self._request.index,
                                          ctypes.byref(stream), error, len(error)):
            raise SignalStreamError(error.value.decode(errors="replace"))
        self.rate, self.channels = stream.rate, stream.channels
        result = cn.Result()
        if files is None:
            ok = self._lib.ZsCapture_Follow(self._library, ctypes.byref(self._request),
                                            ctypes.byref(self._callbacks), ctypes.byref(result),
                                            error, len(error))
        else:
            sidecar = ctypes.create_string_buffer(4096)
            ok = self._lib.ZsCapture_ToFiles(self._library, ctypes.byref(self._request),
                                             ctypes.byref(files), ctypes.byref(self._callbacks),
                                             ctypes.byref(result), sidecar, len(sidecar), error,
                                             len(error))
            self.sidecar = os.fsdecode(sidecar.value)
        if not ok:
            raise SignalStreamError(error.value.decode(errors="replace"))
        if not self._ended:
            self._flush()
        return result

    @_interruptible
    def _stop(self, _):
        return 1 if self.stopping.is_set() else 0

    def _started(self, _, ring, length):
        with self._ring_lock:
            self._ring = numpy.ctypeslib.as_array(ring, shape=(length,))

    def _unbinding(self, _):
        with self._ring_lock:
            self._ring = None

    def _begin(self, _, start_utc_ms):
        self._start_s = start_utc_ms / 1000.0

    @_interruptible
    def _samples(self, _, data, frames):
        if self._ended or self.stopping.is_set():
            return 1
        self._parts.append(numpy.ctypeslib.as_array(data, shape=(frames * self.channels,))
                           .reshape(frames, self.channels).copy())
        self._held += frames
        while self._held >= self._block:
            held = numpy.concatenate(self._parts) if len(self._parts) > 1 else self._parts[0]
            if not self._send(held[:self._block]):
                return 1
            rest = held[self._block:]
            self._parts, self._held = ([rest] if len(rest) else []), len(rest)
        return 0

    @_interruptible
    def _gap(self, _, at, frames):
        if self._ended or self.stopping.is_set():
            return 1
        if not self._flush():
            return 1
        self._first = at + frames
        if self._mark_gaps:
            return 0 if self._deliver(SignalGap(at, frames)) else 1
        self._ended = SignalGapError(at, frames)
        return 1

    def _flush(self):
        if not self._held:
            return True
        held = numpy.concatenate(self._parts) if len(self._parts) > 1 else self._parts[0]
        self._parts, self._held = [], 0
        return self._send(held)

    def _send(self, data):
        block = SignalBlock(data, self._first, self._start_s + self._first / self.rate,
                            self.rate)
        self._first += len(data)
        return self._deliver(block)

    # On the consumer's thread.

    def ring_snapshot(self):
        with self._ring_lock:
            return None if self._ring is None else self._ring.copy()


class _Stream:
    """What both kinds of stream tell about themselves."""

    @property
    def rate(self):
        """Frames per second of the stream (None until it has started)."""
        return self._follower.rate

    @property
    def channels(self):
        """Samples per frame (None until the stream has started)."""
        return self._follower.channels

    def ring_snapshot(self):
        """A copy of the ring the library writes, channel-interleaved, the stream frame f at
        (f * channels) % len; None while no ring is bound."""
        return self._follower.ring_snapshot()


class SignalBlocks(_Stream):
    """Iterates over a device's raw signal in SignalBlock objects of `block` frames (the last
    one before a gap or the end may be shorter). Use it with `with`, or close() it: closing
    stops the engine, which switches the device back to measurement mode and unbinds the ring
    before freeing it.

    A gap raises SignalGapError (with its position and length) after the frames before it,
    and ends the stream; with gaps="mark" a SignalGap takes its place in the sequence and the
    stream goes on. A device that falls silent, or has no raw signal, raises
    SignalStreamError."""

    def __init__(self, device, rate, channels=1, block=4096, gain=1.0, frames=None,
                 gaps="raise", ring_seconds=4.0, poll_ms=10):
        self._queue = queue.Queue(_QUEUE_BLOCKS)
        self._follower = _Follower(device, rate, channels, block, gain, frames, gaps,
                                   ring_seconds, poll_ms, self._put)
        self._done = False
        self._follower.thread.start()

    def _put(self, item):
        while not self._follower.stopping.is_set():
            try:
                self._queue.put(item, timeout=0.05)
                return True
            except queue.Full:
                pass
        return False

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        item = self._queue.get()
        if isinstance(item, _End):
            self.close()
            if item.error is not None:
                raise item.error
            raise StopIteration
        return item

    def close(self, timeout=10.0):
        """Stops the stream and waits (at most `timeout` seconds) until the device is back in
        measurement mode with its ring unbound; True once it is."""
        self._done = True
        self._follower.stopping.set()
        if self._follower.thread is not threading.current_thread():
            self._follower.thread.join(timeout)
        return not self._follower.thread.is_alive()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if not getattr(self, "_done", True):
            self.close()


class AsyncSignalBlocks(_Stream):
    """SignalBlocks for asyncio: `async for block in device.signal_blocks_async(...)`, with
    `async with` or `await aclose()`. It must be created inside the running loop it is
    iterated on; the loop only ever awaits."""

    def __init__(self, device, rate, channels=1, block=4096, gain=1.0, frames=None,
                 gaps="raise", ring_seconds=4.0, poll_ms=10):
        self._loop = asyncio.get_running_loop()
        self._queue = asyncio.Queue()
        self._room = threading.Semaphore(_QUEUE_BLOCKS)
        self._follower = _Follower(device, rate, channels, block, gain, frames, gaps,
                                   ring_seconds, poll_ms, self._put)
        self._done = False
        self._follower.thread.start()

    def _put(self, item):  # on the engine's thread
        while not self._follower.stopping.is_set():
            if self._room.acquire(timeout=0.05):
                try:
                    self._loop.call_soon_threadsafe(self._queue.put_nowait, item)
                except RuntimeError:  # the loop is closed: nobody is listening
                    return False
                return True
        return False

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self._done:
            raise StopAsyncIteration
        item = await self._queue.get()
        self._room.release()
        if isinstance(item, _End):
            await self.aclose()
            if item.error is not None:
                raise item.error
            raise StopAsyncIteration
        return item

    async def aclose(self, timeout=10.0):
        """Stops the stream and waits, off the loop, until the device is back in measurement
        mode with its ring unbound; True once it is."""
        self._done = True
        self._follower.stopping.set()
        await self._loop.run_in_executor(None, self._follower.thread.join, timeout)
        return not self._follower.thread.is_alive()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.aclose()
