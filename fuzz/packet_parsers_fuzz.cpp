// Feeds arbitrary bytes, in arbitrary pieces, to both packet parsers and checks each against a
// plain byte-at-a-time model of its framing: the same packets in the same order, the same
// number of checksum diagnostics, payloads within capacity, every byte consumed.
#include "protocol/sync_packet.h"
#include "protocol/tagged_packet.h"
#include "trace/debug_output.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

struct Model {
    Packets packets;
    int diagnostics = 0;
};

// Tagged packets, one byte at a time, straight from the frame layout.
Model taggedModel(const uint8_t* d, size_t n, uint32_t cap) {
    static const uint8_t sig[7] = {'k', 'X', '-', 'w', 'a', 'v', 'e'};
    Model m;
    enum { Sig, Variant, Len0, Len1, Sum0, Sum1, Payload, Tail } st = Sig;
    size_t matched = 0;
    uint8_t variant = 0;
    uint32_t len = 0, sumField = 0;
    std::vector<uint8_t> payload;
    // After a failed checksum, the search starts over but counts the current byte as a possible
    // first signature byte, so a frame can begin right where a bad one ended.
    auto resync = [&](uint8_t b) {
        st = Sig;
        matched = b == sig[0] ? 1 : 0;
    };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = d[i];
        switch (st) {
        case Sig:
            if (b == sig[matched]) {
                if (++matched == 7) st = Variant;
            } else {
                matched = b == sig[0] ? 1 : 0;
            }
            break;
        case Variant:
            variant = b;
            st = Len0;
            break;
        case Len0:
            len = b;
            st = Len1;
            break;
        case Len1: {
            len |= b << 8;
            // Variant '2' sums 16-bit words and '3' sums 32-bit words, so the length must be a
            // whole number of them; for example, length 6 with variant '3' is rejected.
            const uint32_t align = variant == '2' ? 2 : variant == '3' ? 4 : 1;
            // A zero, oversized or misaligned length abandons the frame. The length byte is not
            // rescanned as a signature byte.
            if (len == 0 || len > cap || len % align) {
                st = Sig;
                matched = 0;
                break;
            }
            payload.clear();
            st = align == 1 ? Payload : Sum0;
            break;
        }
        case Sum0:
            sumField = b;
            st = Sum1;
            break;
        case Sum1:
            sumField |= b << 8;
            st = Payload;
            break;
        case Payload:
            payload.push_back(b);
            if (payload.size() < len) break;
            if (variant != '2' && variant != '3') {
                st = Tail;
                break;
            }
            {
                uint32_t s = 0;
                if (variant == '2') {
                    // Little-endian words: payload 01 02 03 04 sums to 0x0201 + 0x0403 = 0x0604.
                    for (size_t k = 0; k < len; k += 2) s += payload[k] | payload[k + 1] << 8;
                    s &= 0xFFFF;
                } else {
                    for (size_t k = 0; k < len; k += 4)
                        s += payload[k] | payload[k + 1] << 8 | payload[k + 2] << 16 |
                             static_cast<uint32_t>(payload[k + 3]) << 24;
                    // Folds the 32-bit sum into 16 bits: 0x0001FFFF gives 0x0001 + 0xFFFF =
                    // 0x10000, which masks to 0.
                    s = ((s >> 16) + (s & 0xFFFF)) & 0xFFFF;
                }
                if (s == sumField) {
                    m.packets.push_back(payload);
                    st = Sig;
                    matched = 0;
                } else {
                    ++m.diagnostics;
                    resync(b);
                }
            }
            break;
        case Tail: {
            uint32_t s = 0;
            for (uint8_t x : payload) s += x;
            // The tail byte must equal the low byte of the payload's byte sum: 0x80 and 0x90 give
            // 0x110, so the tail must be 0x10.
            if ((s & 0xFF) == b) {
                m.packets.push_back(payload);
                st = Sig;
                matched = 0;
            } else {
                ++m.diagnostics;
                resync(b);
            }
            break;
        }
        }
    }
    return m;
}

// Sync framing: four sync bytes, a 16-bit length, the payload, then a 16-bit word-sum checksum.
Model syncModel(const uint8_t* d, size_t n, uint32_t cap) {
    static const uint8_t sync[4] = {0x11, 0x22, 0x33, 0x44};
    Model m;
    enum { Sync, Len0, Len1, Payload, Sum0, Sum1 } st = Sync;
    size_t matched = 0;
    uint32_t len = 0, sumField = 0;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = d[i];
        switch (st) {
        case Sync:
            if (b == sync[matched]) {
                if (++matched == 4) st = Len0;
            } else {
                matched = b == sync[0] ? 1 : 0;
            }
            break;
        case Len0:
            len = b;
            st = Len1;
            break;
        case Len1:
            // Clears the low bit of the length, so 5 becomes 4 and 1 becomes 0, which is then
            // rejected.
            len = (len | b << 8) & ~1u;
            matched = 0;
            if (len == 0 || len > cap) {
                st = Sync;
                break;
            }
            payload.clear();
            st = Payload;
            break;
        case Payload:
            payload.push_back(b);
            if (payload.size() == len) st = Sum0;
            break;
        case Sum0:
            sumField = b;
            st = Sum1;
            break;
        case Sum1: {
            sumField |= b << 8;
            uint32_t s = 0;
            for (size_t k = 0; k < len; k += 2) s += payload[k] | payload[k + 1] << 8;
            // Every frame returns to sync search after its checksum. On a mismatch, the last
            // checksum byte may begin the next sync.
            st = Sync;
            if ((s & 0xFFFF) == sumField) {
                m.packets.push_back(payload);
                matched = 0;
            } else {
                ++m.diagnostics;
                matched = b == sync[0] ? 1 : 0;
            }
            break;
        }
        }
    }
    return m;
}

// Counts every debug line the parsers emit. The models only count checksum failures, so any other
// diagnostic makes the totals differ.
int g_diagnostics = 0;

// Feeds the input in chunks of 1 to 97 bytes drawn from a linear congruential sequence seeded by
// the input, so packets straddle chunk boundaries and the parser must carry its state across
// calls.
Packets runParser(zs::protocol::CPacketProcess& p, const uint8_t* d, size_t n, uint8_t chunkSeed) {
    Packets out;
    size_t at = 0;
    uint32_t step = chunkSeed;
    while (at < n) {
        step = step * 1103515245u + 12345u;
        const size_t len = std::min<size_t>(n - at, 1 + (step >> 16) % 97);
        uint32_t pos = 0;
        // Each true return yields one complete packet. The same pos carries on through the chunk
        // until the call returns false.
        while (p.process(d + at, static_cast<uint32_t>(len), pos)) {
            if (p.payloadLength() == 0 || p.payloadLength() > p.capacity()) std::abort();
            out.emplace_back(p.payload(), p.payload() + p.payloadLength());
        }
        // The parser must have consumed the whole chunk before giving up on it.
        if (pos != len) std::abort();
        at += len;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks a capacity from 1 to 64 and the second picks the chunking seed. Both
    // are then stripped from the data.
    const uint32_t cap = 1 + data[0] % 64;
    const uint8_t chunkSeed = data[1];
    data += 2;
    size -= 2;
    zs::trace::setDebugCapture([](std::string_view) { ++g_diagnostics; });

    {
        g_diagnostics = 0;
        zs::protocol::CDoutPacketProcess parser(cap);
        const Packets got = runParser(parser, data, size, chunkSeed);
        const Model want = taggedModel(data, size, cap);
        if (got != want.packets || g_diagnostics != want.diagnostics) std::abort();
    }
    {
        g_diagnostics = 0;
        // The sync parser writes into a caller-owned buffer of exactly cap bytes.
        std::vector<uint8_t> lent(cap);
        zs::protocol::CDinPacketProcess parser(cap, lent.data());
        const Packets got = runParser(parser, data, size, chunkSeed);
        const Model want = syncModel(data, size, cap);
        if (got != want.packets || g_diagnostics != want.diagnostics) std::abort();
    }
    // Clears the capture so the counting callback does not outlive this input.
    zs::trace::setDebugCapture(nullptr);
    return 0;
}
