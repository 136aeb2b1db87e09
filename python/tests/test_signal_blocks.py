"""Raw-signal blocks and captures of simulated instruments through the capture library: every
block is compared with the ring the library wrote, at the place its stream position names."""

import asyncio
import time

import numpy
import pytest

import zentrel_signal as zs

# Type 118 streams one channel at 48 kHz, type 121 four channels at 25.6 kHz.
SINES = ("CP000001A|Brevane DOUT20|family=tagged,rate=2304000,type=118,program=60,vin=0x41001,"
         "signal=1500:8000+3000:2000")
COUNTER = ("CP000002A|Brevane DOUT20|family=tagged,rate=2304000,type=121,program=63,"
           "vin=0x41002,counter")


@pytest.fixture
def plugged(lib, sim):
    def plug(instrument):
        sim.plug(instrument)
        devices = lib.device_list(zs.Link.USB)
        assert len(devices) == 1
        return devices[0]
    return plug


def ring_rows(blocks, block):
    """The frames of `block` as the ring holds them now."""
    ring = blocks.ring_snapshot()
    assert ring is not None
    channels = block.data.shape[1]
    at = block.first_sample * channels + numpy.arange(block.data.size)
    return numpy.take(ring, at, mode="wrap").reshape(block.data.shape)


@pytest.mark.parametrize("instrument, rate, mask, rows, channels", [
    (SINES, 48000, 1, 48000, 1),
    (COUNTER, 25600, 15, 25000, 4),
])
def test_blocks_are_the_ring_sample_for_sample(plugged, instrument, rate, mask, rows, channels):
    device = plugged(instrument)
    taken = 0
    # Endless, so that the ring is still bound when the last block is compared with it.
    with device.signal_blocks(rate, channels=mask, block=1000) as blocks:
        for block in blocks:
            assert block.first_sample == taken
            assert block.rate == rate
            assert block.data.dtype == numpy.float64 and block.data.shape == (1000, channels)
            numpy.testing.assert_array_equal(block.data, ring_rows(blocks, block))
            taken += len(block)
            if taken == rows:
                break
        assert blocks.rate == rate and blocks.channels == channels
    # A live signal.
    assert numpy.abs(block.data).max() > 0
    if channels == 4:  # each channel its own counter
        assert len({float(v) for v in block.data[-1]}) == 4


def test_block_times_follow_the_rate(plugged):
    device = plugged(SINES)
    before = time.time()
    with device.signal_blocks(48000, block=4800, frames=14400) as blocks:
        got = list(blocks)
    assert [len(b) for b in got] == [4800] * 3
    assert before - 1 < got[0].time < time.time()
    for b in got:
        assert b.time == pytest.approx(got[0].time + b.first_sample / 48000, abs=1e-9)


def test_a_slow_reader_gets_the_gap_and_exact_frames_after_it(plugged):
    device = plugged(COUNTER)
    seen, gaps = [], []
    with device.signal_blocks(25600, channels=15, block=2560, gaps="mark",
                              ring_seconds=2) as blocks:
        for item in blocks:
            if isinstance(item, zs.SignalGap):
                gaps.append(item)
                continue
            if gaps:  # the blocks queued before it were overwritten in the ring meanwhile
                numpy.testing.assert_array_equal(item.data, ring_rows(blocks, item))
            seen.append(item)
            if len(seen) == 1:
                time.sleep(2.6)  # longer than the ring lasts
            if gaps and len(seen) >= 3 and seen[-1].first_sample > gaps[0].position:
                break
    assert len(gaps) == 1
    gap = gaps[0]
    before = [b for b in seen if b.first_sample < gap.position]
    after = [b for b in seen if b.first_sample > gap.position]
    # The frames on either side of the gap are whole, and the gap is exactly what is missing
    # between them: the first frame after it sits where the writer put it in the ring.
    assert before[-1].first_sample + len(before[-1]) == gap.position
    assert after[0].first_sample == gap.position + gap.length
    assert gap.length > 0


def test_a_gap_raises_by_default_after_the_frames_before_it(plugged):
    device = plugged(SINES)
    taken = 0
    with device.signal_blocks(48000, block=4800, ring_seconds=2) as blocks:
        with pytest.raises(zs.SignalGapError) as raised:
            for block in blocks:
                assert block.first_sample == taken
                taken += len(block)
                if taken == 4800:
                    time.sleep(2.6)
    assert raised.value.position == taken
    assert raised.value.length > 0


def test_closing_restores_measurement_and_unbinds(lib, plugged):
    device = plugged(SINES)
    blocks = device.signal_blocks(48000, block=480)
    next(blocks)
    assert lib.native.K427_GetWPtr(device.index)  # the ring is bound while it runs
    assert blocks.close()
    assert not lib.native.K427_GetWPtr(device.index)
    assert blocks.ring_snapshot() is None
    with pytest.raises(StopIteration):
        next(blocks)
    # Measurement records flow again.
    assert device.wait_for_packet(3000)


def test_a_device_without_a_raw_signal_raises(plugged):
    device = plugged("TG000001A|Brevane DOUT20|family=tagged,rate=2304000,type=38,vin=0x31001")
    with pytest.raises(zs.SignalStreamError, match="no signal layout"):
        with device.signal_blocks(48000) as blocks:
            next(blocks)


def test_the_async_variant_streams_without_blocking_the_loop(lib, plugged):
    device = plugged(COUNTER)

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        beat = asyncio.create_task(ticker())
        got = []
        async with device.signal_blocks_async(25600, channels=15, block=2560) as blocks:
            async for block in blocks:
                numpy.testing.assert_array_equal(block.data, ring_rows(blocks, block))
                got.append(block)
                if len(got) == 5:
                    break
        beat.cancel()
        # With a length, it ends by itself.
        counted = device.signal_blocks_async(25600, channels=15, block=1000, frames=2500)
        assert [len(b) async for b in counted] == [1000, 1000, 500]
        return got, ticks

    got, ticks = asyncio.run(main())
    assert [b.first_sample for b in got] == [0, 2560, 5120, 7680, 10240]
    assert ticks > 5  # the loop kept running through the half second of signal (~100 beats)
    assert not lib.native.K427_GetWPtr(device.index)


def test_capture_files_equal_the_blocks(plugged, tmp_path):
    soundfile = pytest.importorskip("soundfile")
    device = plugged(COUNTER)
    streamed = []
    result = zs.capture(device, tmp_path / "counter.wav", 25600, samples=6400, channels=15,
                        split=0.1, on_block=streamed.append, block=1000)
    assert result.end == "complete" and result.frames == 6400 and result.gaps == 0
    assert [f["samples"] for f in result.sidecar["files"]] == [2560, 2560, 1280]
    assert result.sidecar_path == str(tmp_path / "counter.json")
    assert [b.first_sample for b in streamed] == list(range(0, 6400, 1000))
    assert len(streamed[-1]) == 400
    data = numpy.concatenate([soundfile.read(f, dtype="float32")[0] for f in result.files])
    assert data.shape == (6400, 4)
    blocks = numpy.concatenate([b.data for b in streamed])
    numpy.testing.assert_array_equal(data, blocks.astype(numpy.float32))
    assert numpy.abs(blocks).max() > 0


def test_capture_stops_early_with_complete_files(plugged, tmp_path):
    soundfile = pytest.importorskip("soundfile")
    device = plugged(SINES)
    result = zs.capture(device, tmp_path / "short.wav", 48000, duration=10, block=4800,
                        on_block=lambda b: b.first_sample >= 9600)
    assert result.end == "interrupted"
    data, rate = soundfile.read(result.files[0])
    assert rate == 48000 and len(data) == result.frames >= 14400
    assert result.sidecar["end"] == "interrupted"


def test_capture_rejects_what_it_cannot_write(plugged, tmp_path):
    device = plugged(SINES)
    with pytest.raises(zs.SignalStreamError, match="full scale"):
        zs.capture(device, tmp_path / "x.flac", 48000, duration=0.1)
    with pytest.raises(ValueError):
        zs.capture(device, tmp_path / "x.wav", 48000)
