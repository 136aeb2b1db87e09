/*
 * Turns a host's UTF-16 address into narrow text, refusing any text that would not fit
 * kAddressTextCapacity with its terminator, and parses a dotted four-number address into one
 * 32-bit value.
 */
#include "discovery/address_text.h"

#include "platform/text.h"

#include <cstdio>

namespace zs::discovery {

std::optional<std::string> addressText(const char16_t* text) {
    if (!text) return std::nullopt;
    // Never read further than a text that could still fit.
    const size_t length = platform::utf16Length(text, kAddressTextCapacity);
    if (length >= kAddressTextCapacity) return std::nullopt;
    std::string narrow = platform::narrowFromUtf16(std::u16string_view(text, length));
    // Narrowing can make the text longer in bytes than in UTF-16 units, so the length is checked a
    // second time.
    if (narrow.size() >= kAddressTextCapacity) return std::nullopt;
    return narrow;
}

uint32_t parseDottedAddress(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return (a & 0xFFu) << 24 | (b & 0xFFu) << 16 | (c & 0xFFu) << 8 | (d & 0xFFu);
}

} // namespace zs::discovery
