#pragma once
#include "spectrum/fourier_tables_exact.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zs::spectrum {

// Built into the library from computeExactTables's values.
extern const double kTwiddleTable[kFourierSize]; // W^k = e^(-2 pi i k / N), k < N/2, as re, im
extern const double kWindowTable[kFourierSize];  // 1 - cos(2 pi i / N): peak 2, zero at i = 0

// The vector widths the spectrum runs at. All give the same bits: each lane does what the
// scalar code does, in its order, and nothing is contracted into a fused multiply-add.
enum class VectorPath : uint8_t {
    Scalar,
    Sse2, // two lanes: the baseline of both x86 widths
    Avx2, // four lanes, where the processor and the OS have it
};

// What the 65536-point spectrum transform reads and works in, set up at load, so that a
// spectrum computes no sine or cosine and allocates no memory.
struct SpectrumTables {
    static constexpr size_t kSize = kFourierSize;
    // The transform of a real signal runs as a complex one of half the size.
    static constexpr size_t kHalf = kSize / 2;

    SpectrumTables();
    // Derives the per-stage twiddles from the twiddle table (exact copies and negations).
    // The first spectrum does it when nobody did before, which keeps the library load
    // short: the arrays are allocated at load, but their pages are touched only here.
    void fill();

    const double* twiddle = kTwiddleTable;
    const double* window = kWindowTable;
    std::unique_ptr<double[]> workRe; // overwritten by every spectrum
    std::unique_ptr<double[]> workIm;
    // For each radix-4 stage of the half-size transform, in the order of the stages: the
    // real parts of W^j, then their imaginary parts, then those of W^2j and of W^3j.
    std::unique_ptr<double[]> stageTwiddle;
    // One entry per returned bin k, in the order the half-size transform stores Z[k] (bit
    // reversed), so reading its results walks its arrays forwards: where Z[k] and Z[M-k] are
    // stored, W^k, and the output index k - first bin.
    std::unique_ptr<uint32_t[]> binAt, mirrorAt;
    std::unique_ptr<double[]> binTwiddleRe, binTwiddleIm;
    std::unique_ptr<uint16_t[]> binOutput;
    VectorPath path = VectorPath::Scalar; // fill() picks the widest the processor runs
    bool filled = false;
};

} // namespace zs::spectrum
