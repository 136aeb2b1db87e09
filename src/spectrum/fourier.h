#pragma once
#include "spectrum/fourier_tables.h"

#include <cstddef>

namespace zs::spectrum {

inline constexpr size_t kSpectrumFirstBin = 273;
inline constexpr size_t kSpectrumLastBin = 10922;
inline constexpr size_t kSpectrumOutputs = kSpectrumLastBin - kSpectrumFirstBin + 1; // 10650

// The levels in dB of bins kSpectrumFirstBin..kSpectrumLastBin of the newest 65536 samples
// of the ring (those ending at `writePtr`, read across the ring's end), windowed or not, into
// `output`. The ring is at least 65536 samples long and `writePtr` points into it. Works in
// the tables' arrays: it computes no sine and allocates nothing.
void computeSpectrum(SpectrumTables& tables, const double* ring, size_t ringLength,
                     const double* writePtr, bool useWindow, double* output);

// Whether this processor runs `path`. SpectrumTables::path may be set to any path that runs:
// they give the same bits.
bool vectorPathRuns(VectorPath path);

// A textbook radix-2 transform, in place on the 65536 complex values re/im, scaled by 1/65536
// and put back in natural order: the slow second opinion the fast path is tested against.
void referenceTransform(const SpectrumTables& tables, double* re, double* im);

// computeSpectrum's result by the reference transform, from 65536 samples in time order.
void referenceSpectrum(const SpectrumTables& tables, const double* samples, bool useWindow,
                       double* re, double* im, double* output);

} // namespace zs::spectrum
