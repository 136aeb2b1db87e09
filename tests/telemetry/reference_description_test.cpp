// The reference description beside the library: loaded at start-up, and together its layouts
// reach every item code and branch of the decoder.
#include "state/description_guard.h"
#include "support/library_fixture.h"
#include "telemetry/description_file.h"
#include "telemetry/record_builder.h"
#include "telemetry/record_decoder.h"

#include <gtest/gtest.h>
#include <set>

namespace zs::test {
namespace {

using namespace telemetry;

// Every test reads the description held in the library state rather than loading its own copy.
class ReferenceDescription : public LibraryTest {
  protected:
    // This is a reference into the live library state, so the clearing and reloading done later in
    // a test are seen by the calls that follow.
    const DescriptionTable& table() { return state::lib().description; }
};

// A value item has 1 or 2 in bits 24 to 27. For example, 0x50040000 has 0 there and counts as item
// code 0x5004, while 0x01000000 has 1 and counts as a value with encoding 0.
bool isValue(uint32_t word) {
    return ((word >> 24) & 0xF) == 1 || ((word >> 24) & 0xF) == 2;
}

TEST_F(ReferenceDescription, StartUpLoadsItInTheLoadLanguage) {
    const DescriptionTable& t = table();
    for (uint32_t type : {5, 12, 28, 29, 38, 43, 45, 118, 119, 120, 121, 132, 141, 143})
        EXPECT_TRUE(t.layouts.contains(type)) << type;
    for (uint32_t type : {28, 118, 119, 120, 121}) EXPECT_TRUE(t.signalLayouts.contains(type));
    EXPECT_EQ(t.layouts.at(28).averagingNames.at(0), u"Быстро");
    EXPECT_EQ(t.layouts.at(28).texts[1], u"Анализатор шума и вибрации");
    EXPECT_EQ(t.channelNameSets.at(42).channelNames[0], u"Верт.");
    // bandNameBase2 is a key into bandNames, and the entry it selects must be the override text
    // rather than the default.
    const uint32_t weightings = t.layouts.at(28).bandNameBase2;
    EXPECT_EQ(t.bandNames.at(weightings), u"УЗД A"); // the Russian override of "LA"
    EXPECT_FALSE(t.parameters.empty());

    // The first list build reads the same file again and gets back what was lost.
    const DescriptionTable atStartUp = t;
    // Only the layouts are cleared, yet the comparison below needs every part of the table to come
    // back equal, so the reload must rebuild the whole table.
    state::lib().description.layouts.clear();
    state::ensureDescriptionLoaded();
    EXPECT_EQ(table(), atStartUp);
}

TEST_F(ReferenceDescription, EveryLayoutShapesAndSizesItsRecords) {
    for (const auto& [type, layout] : table().layouts) {
        SCOPED_TRACE(type);
        CDataProcessor p;
        // Setting the device type to the layout's key is what makes selectLayout pick this layout.
        p.state.deviceType = static_cast<uint16_t>(type);
        ASSERT_TRUE(p.selectLayout(table()));
        uint32_t size = 0;
        // recordSize must equal the sum of the item sizes of the layout's words, so decoding a
        // full record consumes exactly one record.
        for (uint32_t w : layout.words) size += itemSize(w);
        EXPECT_EQ(layout.recordSize, size);
        if (type == 12) {
            // Older files: no type item, the program word at offset 18.
            EXPECT_EQ(layout.typeOffset, -1);
            // With no type item, layoutItemOffset must find the program word by walking the item
            // sizes.
            EXPECT_EQ(layoutItemOffset(table(), type, 0x201C0000), 18);
        } else {
            EXPECT_EQ(layout.typeOffset, 0);
        }
    }
    // Recorded files of the current layout hold a serial number of 0x2xxxx..0x5xxxx at offset 4.
    for (uint32_t type : {28, 29, 38, 43, 45, 118, 119, 120, 121, 132}) {
        const auto& words = table().layouts.at(type).words;
        // Index 1 is the program word, and index 2 is one of the two serial-number item codes.
        EXPECT_EQ(words[1], 0x201C0000u) << type;
        EXPECT_TRUE(words[2] == 0x50040000u || words[2] == 0x502C0000u) << type;
    }
    // A raw-signal block ends with a 16-byte trailer that starts with the type word.
    for (const auto& [type, signal] : table().signalLayouts) {
        uint32_t length = 0;
        // The trailer's item sizes must add up to 16 bytes.
        for (uint32_t w : signal.trailerWords) length += itemSize(w);
        EXPECT_EQ(length, 16u) << type;
        EXPECT_EQ(signal.trailerWords.at(0), kTypeWord) << type;
    }
}

TEST_F(ReferenceDescription, TogetherTheLayoutsReachEveryItemAndBranch) {
    std::set<uint32_t> codes, encodings, textKinds, frequencyForms;
    std::set<int> setsWithFrequencies, setsWithNames;
    // Each flag records that at least one layout reaches a branch of the decoder, and the check at
    // the end needs all of them set.
    bool wide = false, narrow = false, sensors = false, interpolated = false, untagged = false;
    bool statistics = false;
    for (const auto& [type, layout] : table().layouts) {
        CDataProcessor p;
        p.state.deviceType = static_cast<uint16_t>(type);
        ASSERT_TRUE(p.selectLayout(table()));
        (layout.wideColumns ? wide : narrow) = true;
        sensors = sensors || p.layout.sensorCount > 1;
        statistics =
            statistics || (layout.statBlocks > 0 && !p.rows[0].statBlocks[0].items.empty());
        for (uint32_t w : layout.words) {
            // A word of 0 is an item with no tag.
            if (w == 0) {
                untagged = true;
            } else if (isValue(w)) {
                encodings.insert(w >> 28);
            } else {
                // The upper 16 bits are the item code that the decoder switches on.
                codes.insert(w >> 16);
                // For text items, bits 4 to 7 give the text kind, and kinds 0 to 5 must all
                // appear.
                if (w >> 16 == 0xF02F) textKinds.insert((w >> 4) & 0xF);
                // Low 12 bits all set mark an interpolated item.
                if ((w & 0xFFF) == 0xFFF) interpolated = true;
            }
        }
        // Each of the three index sets must appear at least once with frequencies and at least
        // once with names.
        for (int s = 0; s < 3; ++s) {
            if (p.layout.indexCount[s] == 0) continue;
            if (!p.state.bandFrequencies[s].empty())
                setsWithFrequencies.insert(s);
            else
                setsWithNames.insert(s);
        }
    }
    // Trailer codes join the same set, so a code that appears only in a signal trailer still
    // counts as reached.
    for (const auto& [type, signal] : table().signalLayouts)
        for (uint32_t w : signal.trailerWords) codes.insert(w >> 16);

    const uint32_t decoderCodes[] = {
        0x0001, 0x0002, 0x0006, 0x0017, 0x0028, 0x200E, 0x2011, 0x2019, 0x201B, 0x201C,
        0x2021, 0x2022, 0x2025, 0x202E, 0x2030, 0x2032, 0x2036, 0x3018, 0x4010, 0x4012,
        0x4013, 0x4014, 0x401E, 0x5004, 0x5007, 0x5008, 0x500A, 0x500B, 0x500C, 0x500D,
        0x502C, 0x5033, 0x6016, 0x700E, 0x701D, 0x7020, 0x7023, 0x7024, 0x800F, 0x8020,
        0x8031, 0x901F, 0xB034, 0xB035, 0xF003, 0xF005, 0xF01A, 0xF02F, 0xF037};
    for (uint32_t code : decoderCodes) EXPECT_TRUE(codes.contains(code)) << std::hex << code;
    for (uint32_t e : {0u, 2u, 5u, 7u, 10u, 11u, 12u}) EXPECT_TRUE(encodings.contains(e)) << e;
    EXPECT_EQ(textKinds, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(setsWithFrequencies, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(setsWithNames, (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(wide && narrow && sensors && interpolated && untagged && statistics);
}

TEST_F(ReferenceDescription, DecodesAnAnalyserRecord) {
    CDataProcessor p;
    p.state.deviceType = 28;
    p.state.programNumber = 40;
    ASSERT_TRUE(p.selectLayout(table()));
    RecordBuilder r;
    // The fifth field packs four values at bit positions 17, 12, 6 and 0.
    r.u16(28).u16(40).u32(0x00021234).u16(7).u32(366u << 17 | 12u << 12 | 30u << 6 | 15u);
    r.u16(0).u16(1).u16(0).u16(0xFFFE); // range, running, status, word 4012
    r.u8(3).u8(0).raw({'Z', 'S', 0xD0, 0xF9, 0xF7, 0xFD, 0, 0, 0, 0}); // "ZS-428", page 3
    // This skips 8 × 2 + 12 × 4 = 64 zero bytes. The rate is stored times 256, so 25600 × 256
    // reads back as 25600.0.
    r.zeros(8 * 2 + 12 * 4).i32(25600 * 256); // flags, coefficients, sampling rate
    // The value uses the same 1/256 scale, so 94 × 256 decodes to 94.0.
    r.u16(94 * 256);                          // channel 0, Fast, 20 Hz: 94 dB
    std::vector<uint8_t> record = r.bytes;
    // Padding with zeros up to recordSize gives the record the full length the decoder checks.
    record.resize(table().layouts.at(28).recordSize);
    // The decoder returns the type it decoded, which is 28 here.
    EXPECT_EQ(decodeCheckedByTable(table(), record, p.rows, p.state), 28);
    EXPECT_EQ(p.rows[0].values[0][0][0], 94.0);
    EXPECT_EQ(p.state.serialNumber, 0x00021234u);
    EXPECT_EQ(p.state.samplingRate, 25600.0);
    EXPECT_EQ(std::u16string(p.state.deviceText.data()), u"ZS-428    ");
    EXPECT_EQ(p.channelName(table(), 0), u"Мик 1");
    EXPECT_EQ(p.state.bandFrequencies[2].size(), 10u);
}

} // namespace
} // namespace zs::test
