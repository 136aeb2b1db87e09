/*
 * Pins the exact bytes that each identification packet builder returns, comparing each one with a
 * hand-written list. In the program select case, the argument 0x1234 appears low byte first, as 34
 * 12, twice.
 */
#include "protocol/identification_packets.h"

#include <gtest/gtest.h>

namespace zs::test {
namespace {

using protocol::Bytes;

// The bytes identification has always sent, written out.
TEST(IdentificationPackets, BytesOnTheWire) {
    // The wake-up packet is 60 bytes: an eight-byte head, zeros up to byte 56, and then four
    // closing bytes.
    Bytes wake = {0x11, 0x22, 0x33, 0x44, 0x32, 0x00, 0xCD, 0xFF};
    wake.resize(56, 0);
    wake.insert(wake.end(), {0xCD, 0xFF, 0x00, 0x00});
    const struct {
        const char* name;
        Bytes sent, expected;
    } cases[] = {
        {"tagged query",
         protocol::taggedQuery(),
         {'k', 'X', '-', 'w', 'a', 'v', 'e', 0, 4, 0, 0, 0, 0, 0, 0}},
        {"acknowledge", protocol::taggedAcknowledge(), {0xA0, 0x1A}},
        {"program list",
         protocol::programListRequest(),
         {0x11, 0x22, 0x33, 0x44, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"program select",
         protocol::programSelect(0x1234),
         {0x11, 0x22, 0x33, 0x44, 4, 0, 0, 0, 0x34, 0x12, 0x34, 0x12}},
        {"wake-up", protocol::wakeUp(), wake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sent, c.expected);
    }
}

} // namespace
} // namespace zs::test
