// Result values, their labels, and the spectrum of the tele ring.
#include "api/guard.h"
#include "api/records.h"
#include "api/text_out.h"
#include "engine/signal_path.h"
#include "spectrum/fourier.h"
#include "state/result_access.h"
#include "zentrel_signal.h"

using namespace zs;
using state::DevStruct;
using state::LibraryState;
using telemetry::CDataProcessor;

namespace {
// The only ring length GetSpectrum accepts; with any other length it returns 0.
constexpr int32_t kTeleRingLength = 131072;

// A device's data lock, which its I/O thread holds while it decodes or reshapes the tables;
// none for a file.
platform::Mutex* lockOf(DevStruct* d) {
    return d ? &d->dataLock : nullptr;
}
} // namespace

extern "C" {

ZS_EXPORT double ZS_CALL K427_GetData(int32_t index, int32_t row, int32_t group,
                                      int32_t averagingIndex, int32_t column) {
    return ZS_EXPORT_CALL(index, row, group, averagingIndex, column).run([&]() -> double {
        // Only rows 0 to 7 and groups 0 to 2; the unsigned casts reject negatives as well, so row
        // -1 returns -1.0 before the state is touched.
        if (static_cast<uint32_t>(row) >= 8 || static_cast<uint32_t>(group) > 2) return -1.0;
        return api::guarded<double>(-1.0, [&](LibraryState& s) {
            // d can be null, which lockOf turns into no lock for the read.
            return api::readMixed<double>(s, index, -1.0, [&](CDataProcessor& r, DevStruct* d) {
                return state::readResult(r, row, group, averagingIndex, column, lockOf(d));
            });
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetAverName(int32_t index, int32_t group, int32_t averagingIndex,
                                           ZS_WCHAR* buffer, int32_t bufferLength) {
    return ZS_EXPORT_CALL(index, group, averagingIndex, buffer, bufferLength).run([&]() -> int32_t {
        // The buffer is cleared first, so a failed lookup leaves it empty instead of holding an
        // earlier name.
        api::clearText(buffer, bufferLength);
        if (!buffer || bufferLength <= 0) return 0;
        return api::guarded<int32_t>(0, [&](LibraryState& s) {
            return api::readMixed<int32_t>(s, index, 0, [&](CDataProcessor& r, DevStruct* d) {
                std::u16string name;
                if (!state::averagingName(r, group, averagingIndex, name, lockOf(d))) return 0;
                // An unknown group or averaging index returns 0 before anything is copied.
                return api::copyText(name, buffer, bufferLength);
            });
        });
    });
}

ZS_EXPORT int32_t ZS_CALL K427_GetBandName(int32_t index, int32_t group, int32_t averagingIndex,
                                           int32_t band, ZS_WCHAR* buffer, int32_t bufferLength) {
    return ZS_EXPORT_CALL(index, group, averagingIndex, band, buffer, bufferLength)
        .run([&]() -> int32_t {
            api::clearText(buffer, bufferLength);
            if (!buffer || bufferLength <= 0) return 0;
            return api::guarded<int32_t>(0, [&](LibraryState& s) {
                return api::readMixed<int32_t>(s, index, 0, [&](CDataProcessor& r, DevStruct* d) {
                    std::u16string label;
                    // Unlike averaging names, band labels also take the library's description.
                    if (!state::bandLabel(s.description, r, group, averagingIndex, band, label,
                                          lockOf(d)))
                        return 0;
                    return api::copyText(label, buffer, bufferLength);
                });
            });
        });
}

ZS_EXPORT int32_t ZS_CALL GetSpectrum(double* output, int32_t useWindow) {
    return ZS_EXPORT_CALL(output, useWindow).run([&]() -> int32_t {
        if (!output) return 0;
        return api::guarded<int32_t>(0, [&](LibraryState& s) {
            auto* first = state::findFirst(s.devices);
            // Only the first device in the list is used, and it returns 0 while its sMode is 0.
            if (!first || (*first)->sMode == 0) return 0;
            // Loaded once, so every check below and the spectrum use the same write position even
            // while the I/O thread moves it.
            const double* w = (*first)->signalWritePtr.load();
            if (!w) return 0;
            // Only the tele ring holds the 65536 samples before the write pointer.
            const double* ring = s.teleRing.get();
            // All must hold: the ring exists at full length, it is the buffer bound to the device,
            // and w lies in it, with the end position ring + 131072 allowed.
            if (!ring || s.teleRingLength != kTeleRingLength ||
                engine::boundSignalBuffer(**first) != ring || w < ring ||
                w > ring + kTeleRingLength)
                return 0;
            // The result is written to output, and the function then reports 1.
            spectrum::computeSpectrum(s.spectrum, ring, static_cast<size_t>(s.teleRingLength), w,
                                      useWindow != 0, output);
            return 1;
        });
    });
}

} // extern "C"
