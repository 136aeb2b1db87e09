#include "spectrum/fourier.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zs::spectrum {
namespace {

constexpr size_t N = SpectrumTables::kSize;
constexpr size_t M = SpectrumTables::kHalf;

// The half-size transform runs as radix-4 stages on blocks of these sizes; its last radix-2
// stage (blocks of 2) runs only for the points read out, as they are read.
constexpr size_t kStageBlocks[] = {32768, 8192, 2048, 512, 128, 32, 8};
constexpr size_t kStageCount = std::size(kStageBlocks);
// Stages on blocks this small run one block at a time, so each block stays in the L1 cache.
constexpr size_t kCacheBlock = 2048;

constexpr size_t stageTableSize() {
    size_t size = 0;
    for (size_t block : kStageBlocks) size += 6 * (block / 4);
    return size;
}

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v2i __attribute__((vector_size(16)));
typedef int64_t v4i __attribute__((vector_size(32)));

// The integer vector of a vector's width, for its bits and its comparisons. Vectors go by
// reference throughout: four-wide ones passed by value would depend on the function's target.
template <class V>
struct Ints;
template <>
struct Ints<double> {
    using type = int64_t;
};
template <>
struct Ints<v2d> {
    using type = v2i;
};
template <>
struct Ints<v4d> {
    using type = v4i;
};

template <class V>
constexpr size_t kLanes = sizeof(V) / sizeof(double);

#define ZS_INLINE __attribute__((always_inline)) inline
// Lambdas too: inlined, they take the target of the function they are in.
#define ZS_INLINE_LAMBDA __attribute__((always_inline))

template <class V>
ZS_INLINE void loadInto(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

template <class V>
ZS_INLINE void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The even- and odd-indexed of the 2 * lanes doubles in a (the first half) and b.
template <class V>
ZS_INLINE void deinterleave(const V& a, const V& b, V& even, V& odd) {
    if constexpr (kLanes<V> == 1) {
        even = a;
        odd = b;
    } else if constexpr (kLanes<V> == 2) {
        even = __builtin_shufflevector(a, b, 0, 2);
        odd = __builtin_shufflevector(a, b, 1, 3);
    } else {
        even = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        odd = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    }
}

// The last radix-2 stage for the points stored at at[0], at[1], ...: their pair's sum where
// the point is the first of its pair (Sign = 1), else the difference (Sign = -1).
template <int Sign, class V>
ZS_INLINE void lastStage(V& v, const double* base, const uint32_t* at) {
    constexpr size_t L = kLanes<V>;
    auto pair = [&](size_t l) ZS_INLINE_LAMBDA { return base + (at[l] & ~uint32_t{1}); };
    V a, b; // the pairs one after the other
    if constexpr (L == 1) {
        a = pair(0)[0];
        b = pair(0)[1];
    } else if constexpr (L == 2) {
        loadInto(a, pair(0));
        loadInto(b, pair(1));
    } else {
        v2d p[4];
        for (size_t l = 0; l < 4; ++l) loadInto(p[l], pair(l));
        a = __builtin_shufflevector(p[0], p[1], 0, 1, 2, 3);
        b = __builtin_shufflevector(p[2], p[3], 0, 1, 2, 3);
    }
    V first, second;
    deinterleave(a, b, first, second);
    v = Sign > 0 ? first + second : first - second;
}

// One radix-4 decimation-in-frequency butterfly at offset j of a block with quarters q apart,
// in place on the points x[0..3] (offsets j, j + q, j + 2q, j + 3q). The outputs go in the
// order of two radix-2 stages (frequency residues 0, 2, 1, 3), so the whole transform ends in
// plain bit-reversed order.
template <class V>
ZS_INLINE void butterfly(V (&xr)[4], V (&xi)[4], const double* w, size_t q, size_t j) {
    const V t0r = xr[0] + xr[2], t0i = xi[0] + xi[2], t1r = xr[0] - xr[2], t1i = xi[0] - xi[2];
    const V t2r = xr[1] + xr[3], t2i = xi[1] + xi[3], ur = xr[1] - xr[3], ui = xi[1] - xi[3];
    xr[0] = t0r + t2r;
    xi[0] = t0i + t2i;
    const V v2r = t0r - t2r, v2i = t0i - t2i;
    V c2, s2;
    loadInto(c2, w + 2 * q + j);
    loadInto(s2, w + 3 * q + j);
    xr[1] = v2r * c2 - v2i * s2;
    xi[1] = v2r * s2 + v2i * c2;
    // b - d turns by -90 degrees: t1 + (-j)(b - d) and t1 - (-j)(b - d).
    const V v1r = t1r + ui, v1i = t1i - ur;
    V c1, s1;
    loadInto(c1, w + j);
    loadInto(s1, w + q + j);
    xr[2] = v1r * c1 - v1i * s1;
    xi[2] = v1r * s1 + v1i * c1;
    const V v3r = t1r - ui, v3i = t1i + ur;
    V c3, s3;
    loadInto(c3, w + 4 * q + j);
    loadInto(s3, w + 5 * q + j);
    xr[3] = v3r * c3 - v3i * s3;
    xi[3] = v3r * s3 + v3i * c3;
}

template <class V>
ZS_INLINE void butterflyAt(double* r, double* i, size_t q, size_t j, const double* w) {
    V xr[4], xi[4];
#pragma GCC unroll 4
    for (size_t u = 0; u < 4; ++u) {
        loadInto(xr[u], r + j + u * q);
        loadInto(xi[u], i + j + u * q);
    }
    butterfly(xr, xi, w, q, j);
#pragma GCC unroll 4
    for (size_t u = 0; u < 4; ++u) {
        store(r + j + u * q, xr[u]);
        store(i + j + u * q, xi[u]);
    }
}

// One radix-4 stage over `count` points in blocks of `Block` (a constant: the loops unroll
// and index by constants).
template <class V, size_t Block>
ZS_INLINE void radix4Stage(double* re, double* im, size_t count, const double* w) {
    constexpr size_t q = Block / 4;
    if constexpr (q * 2 == kLanes<V>) {
        // Blocks of 8 in four lanes: two blocks at once, each in two lanes, with their
        // twiddles repeated for the second.
        double twiddles[6 * kLanes<V>];
        for (size_t row = 0; row < 6; ++row)
            for (size_t l = 0; l < kLanes<V>; ++l)
                twiddles[row * kLanes<V> + l] = w[row * q + l % q];
        for (size_t base = 0; base < count; base += 2 * Block) {
            V xr[4], xi[4];
#pragma GCC unroll 4
            for (size_t u = 0; u < 4; ++u) {
                v2d lo, hi;
                loadInto(lo, re + base + u * q);
                loadInto(hi, re + base + Block + u * q);
                xr[u] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
                loadInto(lo, im + base + u * q);
                loadInto(hi, im + base + Block + u * q);
                xi[u] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
            }
            butterfly(xr, xi, twiddles, kLanes<V>, 0);
#pragma GCC unroll 4
            for (size_t u = 0; u < 4; ++u) {
                store(re + base + u * q, __builtin_shufflevector(xr[u], xr[u], 0, 1));
                store(re + base + Block + u * q, __builtin_shufflevector(xr[u], xr[u], 2, 3));
                store(im + base + u * q, __builtin_shufflevector(xi[u], xi[u], 0, 1));
                store(im + base + Block + u * q, __builtin_shufflevector(xi[u], xi[u], 2, 3));
            }
        }
    } else {
        for (size_t base = 0; base < count; base += Block)
#pragma GCC unroll 2
            for (size_t j = 0; j < q; j += kLanes<V>) butterflyAt<V>(re + base, im + base, q, j, w);
    }
}

// Where the twiddles of stage s start in the stage table.
constexpr size_t stageTwiddleAt(size_t s) {
    size_t at = 0;
    for (size_t t = 0; t < s; ++t) at += 6 * (kStageBlocks[t] / 4);
    return at;
}

// The stages from S on over one block of the cache's size.
template <class V, size_t S>
ZS_INLINE void cacheBlockStages(double* re, double* im, const double* w) {
    if constexpr (S < kStageCount) {
        radix4Stage<V, kStageBlocks[S]>(re, im, kCacheBlock, w + stageTwiddleAt(S));
        cacheBlockStages<V, S + 1>(re, im, w);
    }
}

// The first stage (blocks of M), reading its points straight from the samples:
// z[n] = x[2n] + j x[2n+1], windowed or not, for n = j + s q in quarter s. src[s] holds the
// samples of quarter s from point `from` on, contiguous up to point `to`.
template <class V, bool Windowed>
ZS_INLINE void firstStageRun(const double* const* src, const double* window, double* re, double* im,
                             size_t from, size_t to, const double* w) {
    constexpr size_t q = M / 4;
    constexpr size_t L = kLanes<V>;
    size_t j = from;
    for (; j + L <= to; j += L) {
        V xr[4], xi[4];
#pragma GCC unroll 4
        for (size_t s = 0; s < 4; ++s) {
            V a, b;
            loadInto(a, src[s] + 2 * (j - from));
            loadInto(b, src[s] + 2 * (j - from) + L);
            if constexpr (Windowed) {
                V wa, wb;
                loadInto(wa, window + 2 * (s * q + j));
                loadInto(wb, window + 2 * (s * q + j) + L);
                a = a * wa;
                b = b * wb;
            }
            deinterleave(a, b, xr[s], xi[s]);
        }
        butterfly(xr, xi, w, q, j);
#pragma GCC unroll 4
        for (size_t u = 0; u < 4; ++u) {
            store(re + j + u * q, xr[u]);
            store(im + j + u * q, xi[u]);
        }
    }
    if constexpr (L > 1) {
        for (size_t n = 1; n < L && j < to; ++n, ++j) { // fewer points than lanes are left
            const double* rest[4];
            for (size_t s = 0; s < 4; ++s) rest[s] = src[s] + 2 * (j - from);
            firstStageRun<double, Windowed>(rest, window, re, im, j, j + 1, w);
        }
    }
}

// The first stage over all points. Sample i lies at head[i] below `first` and at
// ring[i - first] from there: the wrap cuts at most one quarter, maybe between the two
// samples of one point.
template <class V, bool Windowed>
ZS_INLINE void firstStage(const double* head, const double* ring, size_t first,
                          const double* window, double* re, double* im, const double* w) {
    constexpr size_t q = M / 4;
    constexpr size_t quarter = N / 4; // samples
    auto at = [&](size_t i) ZS_INLINE_LAMBDA { return i < first ? head + i : ring + (i - first); };
    auto run = [&](size_t from, size_t to) ZS_INLINE_LAMBDA {
        const double* src[4];
        for (size_t s = 0; s < 4; ++s) src[s] = at(s * quarter + 2 * from);
        firstStageRun<V, Windowed>(src, window, re, im, from, to, w);
    };
    if (first >= N) {
        run(0, q);
        return;
    }
    const size_t cut = first % quarter;
    run(0, cut / 2);
    if (cut % 2) {
        const size_t j = cut / 2;
        double pairs[4][2];
        const double* src[4];
#pragma GCC unroll 4
        for (size_t s = 0; s < 4; ++s) {
            pairs[s][0] = *at(s * quarter + 2 * j);
            pairs[s][1] = *at(s * quarter + 2 * j + 1);
            src[s] = pairs[s];
        }
        firstStageRun<double, Windowed>(src, window, re, im, j, j + 1, w);
    }
    run((cut + 1) / 2, q);
}

// 10 log10(p) for powers p. Positive normal powers take the series of atanh (error a few
// units in the last place of ln p, far below what the spectrum can tell); the caller gives
// zero, subnormal, infinite and NaN powers to the C library.
template <class V>
ZS_INLINE void decibels(const V& p, V& out) {
    using I = typename Ints<V>::type;
    constexpr double kLn2Hi = 6.93147180369123816490e-01; // 32 bits: e * kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kDecibelsPerNeper = 4.3429448190325182765; // 10 / ln 10
    constexpr double kSqrt2 = 1.4142135623730951;
    I bits;
    std::memcpy(&bits, &p, sizeof bits);
    // p = 2^e m with m in [1, 2), then m in (sqrt(1/2), sqrt(2)].
    const I exponentBits = (bits >> 52) & 0x7FF;
    const I magic = exponentBits | 0x4330000000000000; // 2^52 + the exponent bits
    V e;
    std::memcpy(&e, &magic, sizeof e);
    e = e - (4503599627370496.0 + 1023.0);
    const I mantissaBits = (bits & 0x000FFFFFFFFFFFFF) | 0x3FF0000000000000;
    V m;
    std::memcpy(&m, &mantissaBits, sizeof m);
    const auto high = m > kSqrt2;
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    // ln m = 2 atanh(s) = 2s (1 + z/3 + z^2/5 + ...), s = (m - 1)/(m + 1), z = s^2 <= 0.0295.
    const V f = m - 1.0;
    const V sv = f / (f + 2.0);
    const V z = sv * sv;
    V t = z * (1.0 / 21) + 1.0 / 19;
    t = t * z + 1.0 / 17;
    t = t * z + 1.0 / 15;
    t = t * z + 1.0 / 13;
    t = t * z + 1.0 / 11;
    t = t * z + 1.0 / 9;
    t = t * z + 1.0 / 7;
    t = t * z + 1.0 / 5;
    t = t * z + 1.0 / 3;
    t = t * z;
    const V twoS = sv + sv;
    const V lnP = e * kLn2Hi + (e * kLn2Lo + (twoS + twoS * t));
    out = lnP * kDecibelsPerNeper;
}

// Finishing the real transform, bin by bin in the order of the tables:
// X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2j, its
// power and the power in dB. The two halves and the division by N are one exact factor.
template <class V>
ZS_INLINE void binsToDecibels(const SpectrumTables& t, size_t from, size_t to, double* output) {
    constexpr double kPowerScale = 0.5 / (static_cast<double>(N) * static_cast<double>(N));
    constexpr double kMinNormal = 2.2250738585072014e-308, kMaxFinite = 1.7976931348623157e308;
    constexpr size_t L = kLanes<V>;
    const double* re = t.workRe.get();
    const double* im = t.workIm.get();
    const uint32_t* at = t.binAt.get();
    const uint32_t* mirror = t.mirrorAt.get();
    const uint16_t* out = t.binOutput.get();
    size_t b = from;
    auto bins = [&]<class W>() ZS_INLINE_LAMBDA {
        W ar, ai, br, bi, wr, wi;
        lastStage<1>(ar, re, at + b);
        lastStage<1>(ai, im, at + b);
        lastStage<-1>(br, re, mirror + b);
        lastStage<-1>(bi, im, mirror + b);
        loadInto(wr, t.binTwiddleRe.get() + b);
        loadInto(wi, t.binTwiddleIm.get() + b);
        const W er = ar + br, ei = ai - bi, orr = ai + bi, oi = br - ar;
        const W xr = er + orr * wr - oi * wi;
        const W xi = ei + orr * wi + oi * wr;
        const W p = (xr * xr + xi * xi) * kPowerScale;
        W db;
        decibels(p, db);
        double powers[kLanes<W>], levels[kLanes<W>];
        store(powers, p);
        store(levels, db);
        // Normal positive powers are the doubles whose bits lie in [kMinNormal, kMaxFinite].
        typename Ints<W>::type bits;
        std::memcpy(&bits, &p, sizeof bits);
        const auto outside = (bits < 0x0010000000000000) | (bits > 0x7FEFFFFFFFFFFFFF);
        bool any = false;
        if constexpr (kLanes<W> == 1)
            any = outside;
        else
            for (size_t l = 0; l < kLanes<W>; ++l) any = any || outside[l] != 0;
        if (!any) {
            for (size_t l = 0; l < kLanes<W>; ++l) output[out[b + l]] = levels[l];
        } else {
            for (size_t l = 0; l < kLanes<W>; ++l) {
                const double pl = powers[l];
                output[out[b + l]] =
                    pl >= kMinNormal && pl <= kMaxFinite ? levels[l] : 10.0 * std::log10(pl);
            }
        }
        b += kLanes<W>;
    };
    while (b + L <= to) bins.template operator()<V>();
    while (b < to) bins.template operator()<double>();
}

// The whole path at one vector width.
template <class V>
ZS_INLINE void spectrumAt(SpectrumTables& t, const double* head, const double* ring, size_t first,
                          bool useWindow, double* output) {
    double* re = t.workRe.get();
    double* im = t.workIm.get();
    const double* w = t.stageTwiddle.get();
    if (useWindow)
        firstStage<V, true>(head, ring, first, t.window, re, im, w);
    else
        firstStage<V, false>(head, ring, first, t.window, re, im, w);
    static_assert(kStageBlocks[1] == 4 * kCacheBlock && kStageBlocks[2] == kCacheBlock);
    radix4Stage<V, kStageBlocks[1]>(re, im, M, w + stageTwiddleAt(1));
    // Z[k] and Z[M-k] lie in two blocks (or one): the bins of both are read out while the
    // blocks are still in the cache. Block b holds the k = rev4(b) mod 16.
    const uint32_t* at = t.binAt.get();
    auto binsFrom = [&](size_t block) {
        return static_cast<size_t>(std::lower_bound(at, at + kSpectrumOutputs,
                                                    static_cast<uint32_t>(block * kCacheBlock)) -
                                   at);
    };
    auto blockStages = [&](size_t block) ZS_INLINE_LAMBDA {
        cacheBlockStages<V, 2>(re + block * kCacheBlock, im + block * kCacheBlock, w);
    };
    constexpr size_t kBlocks = M / kCacheBlock;
    static_assert(kBlocks == 16);
    auto rev4 = [](size_t b) { return (b & 1) << 3 | (b & 2) << 1 | (b & 4) >> 1 | (b & 8) >> 3; };
    for (size_t block = 0; block < kBlocks; ++block) {
        const size_t mirror = rev4((kBlocks - rev4(block)) % kBlocks);
        if (mirror < block) continue;
        blockStages(block);
        if (mirror != block) blockStages(mirror);
        binsToDecibels<V>(t, binsFrom(block), binsFrom(block + 1), output);
        if (mirror != block) binsToDecibels<V>(t, binsFrom(mirror), binsFrom(mirror + 1), output);
    }
}

using SpectrumPath = void (*)(SpectrumTables&, const double*, const double*, size_t, bool, double*);

void spectrumScalar(SpectrumTables& t, const double* head, const double* ring, size_t first,
                    bool useWindow, double* output) {
    spectrumAt<double>(t, head, ring, first, useWindow, output);
}

void spectrumSse2(SpectrumTables& t, const double* head, const double* ring, size_t first,
                  bool useWindow, double* output) {
    spectrumAt<v2d>(t, head, ring, first, useWindow, output);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void spectrumAvx2(SpectrumTables& t, const double* head,
                                                  const double* ring, size_t first, bool useWindow,
                                                  double* output) {
    spectrumAt<v4d>(t, head, ring, first, useWindow, output);
}

bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
constexpr SpectrumPath spectrumAvx2 = spectrumSse2;
bool haveAvx2() {
    return false;
}
#endif

constexpr std::array<uint8_t, 256> reversedBytes() {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kReversed = reversedBytes();

// k (below 32768) with its 15 bits reversed.
inline uint32_t reverse15(size_t k) {
    return static_cast<uint32_t>(kReversed[k & 255]) << 7 | kReversed[k >> 8] >> 1;
}

unsigned reverseBits(unsigned value, int bits) {
    unsigned r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | (value & 1);
        value >>= 1;
    }
    return r;
}

void difTransform(const double* twiddle, double* re, double* im, size_t count, size_t stride) {
    for (size_t half = count / 2, step = stride; half >= 1; half /= 2, step *= 2) {
        for (size_t block = 0; block < count; block += 2 * half) {
            double* r0 = re + block;
            double* i0 = im + block;
            for (size_t j = 0; j < half; ++j) {
                const double ar = r0[j], ai = i0[j];
                const double br = r0[j + half], bi = i0[j + half];
                const double tr = twiddle[2 * j * step], ti = twiddle[2 * j * step + 1];
                r0[j] = ar + br;
                i0[j] = ai + bi;
                const double dr = ar - br, di = ai - bi;
                r0[j + half] = dr * tr - di * ti;
                i0[j + half] = dr * ti + di * tr;
            }
        }
    }
    int bits = 0;
    while ((size_t{1} << bits) < count) ++bits;
    for (size_t i = 0; i < count; ++i) {
        const size_t r = reverseBits(static_cast<unsigned>(i), bits);
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
}

} // namespace

SpectrumTables::SpectrumTables()
    : workRe(new double[kSize]), workIm(new double[kSize]),
      stageTwiddle(new double[stageTableSize()]), binAt(new uint32_t[kSpectrumOutputs]),
      mirrorAt(new uint32_t[kSpectrumOutputs]), binTwiddleRe(new double[kSpectrumOutputs]),
      binTwiddleIm(new double[kSpectrumOutputs]), binOutput(new uint16_t[kSpectrumOutputs]) {}

void SpectrumTables::fill() {
    filled = true;
    path = haveAvx2() ? VectorPath::Avx2 : VectorPath::Sse2;
    // W_B^m = e^(-2 pi j m / B) is pair m * N / B of the table; pairs past N/2 are the
    // negated pairs N/2 earlier.
    double* w = stageTwiddle.get();
    for (size_t block : kStageBlocks) {
        const size_t q = block / 4, stride = N / block;
        for (size_t power = 1; power <= 3; ++power) {
            for (size_t j = 0; j < q; ++j) {
                size_t p = power * j * stride;
                const double sign = p < N / 2 ? 1.0 : -1.0;
                if (p >= N / 2) p -= N / 2;
                w[(2 * power - 2) * q + j] = sign * twiddle[2 * p];
                w[(2 * power - 1) * q + j] = sign * twiddle[2 * p + 1];
            }
        }
        w += 6 * q;
    }
    // Z[k] is the first point of its last-stage pair for the k returned (k < M/2), Z[M-k] the
    // second: the read-out takes the pair's sum for one and the difference for the other.
    static_assert(kSpectrumLastBin < M / 2 && M - kSpectrumLastBin > M / 2);
    size_t b = 0;
    for (size_t at = 0; at < M; ++at) {
        const size_t k = reverse15(at);
        if (k < kSpectrumFirstBin || k > kSpectrumLastBin) continue;
        binAt[b] = static_cast<uint32_t>(at);
        mirrorAt[b] = reverse15(M - k);
        binTwiddleRe[b] = twiddle[2 * k];
        binTwiddleIm[b] = twiddle[2 * k + 1];
        binOutput[b] = static_cast<uint16_t>(k - kSpectrumFirstBin);
        ++b;
    }
}

bool vectorPathRuns(VectorPath path) {
    return path != VectorPath::Avx2 || haveAvx2();
}

void computeSpectrum(SpectrumTables& tables, const double* ring, size_t ringLength,
                     const double* writePtr, bool useWindow, double* output) {
    if (!tables.filled) tables.fill();
    // Where the newest N samples start; they may run across the ring's end.
    size_t pos = static_cast<size_t>(writePtr - ring);
    pos = pos >= N ? pos - N : pos + ringLength - N;
    const size_t first = ringLength - pos < N ? ringLength - pos : N; // samples before the wrap
    const SpectrumPath run = tables.path == VectorPath::Avx2   ? spectrumAvx2
                             : tables.path == VectorPath::Sse2 ? spectrumSse2
                                                               : spectrumScalar;
    run(tables, ring + pos, ring, first, useWindow, output);
}

void referenceTransform(const SpectrumTables& tables, double* re, double* im) {
    difTransform(tables.twiddle, re, im, N, 1);
    for (size_t i = 0; i < N; ++i) {
        re[i] /= static_cast<double>(N);
        im[i] /= static_cast<double>(N);
    }
}

void referenceSpectrum(const SpectrumTables& tables, const double* samples, bool useWindow,
                       double* re, double* im, double* output) {
    for (size_t i = 0; i < N; ++i) {
        re[i] = useWindow ? samples[i] * tables.window[i] : samples[i];
        im[i] = 0.0;
    }
    referenceTransform(tables, re, im);
    for (size_t k = kSpectrumFirstBin; k <= kSpectrumLastBin; ++k)
        output[k - kSpectrumFirstBin] = 10.0 * std::log10(2.0 * (re[k] * re[k] + im[k] * im[k]));
}

} // namespace zs::spectrum
