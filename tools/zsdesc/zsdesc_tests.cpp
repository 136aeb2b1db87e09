/*
 * Tests the description format by round trips: a JSON source is parsed into a Description, written
 * to bytes at a chosen version, then read back or dumped to JSON and compiled again, and the bytes
 * are compared each time. The rich source reaches every section and two languages, and it includes
 * word runs, lone surrogates, negative zero and a NaN given as a hex bit pattern. Other tests
 * check that each version writes only its own fields, that malformed sources fail with a message
 * naming the field, and that cut or altered files throw FormatError. The last test reads a
 * reference description that must sit in the working directory.
 */
#include "zsdesc/description_json.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace zsdesc {
namespace {

using nlohmann::json;

// Every section and field, two languages, texts that need more than plain ASCII.
const char* const kRichSource = R"({
  "version": 13,
  "layouts": [
    {"typeCode": 28, "name": "analyser",
     "words": ["0x201B0000", "0x201C0000", {"first": "0x01100000", "count": 3},
               {"first": "0x01100100", "count": 2, "step": "0x10000"}, "0xF02F0210", 0],
     "valueFlags": [1, 2, 3, 4, 5, 6, 7, 8, 9],
     "bandNameBase1": 4, "bandNameBase2": 7, "bandNameBase3": 9, "reserved": [1, 2, 3],
     "statBlocks": 2, "reservedReal1": 0.1, "reservedList": [5, 6], "reservedReal2": -0.0,
     "texts": [{"language": "Русский", "texts": ["а", "б", "в", "г", "д", "е"]},
               {"language": "English", "texts": ["a", "b", "c", "d", "e", "f"]}],
     "recordSize": 40, "wideColumns": 1, "reserved6": 3,
     "averagingNames": [{"language": "Русский", "names": [[0, "Быстро"], [1, "Медленно"], [0, "Ещё"]]},
                        {"language": "English", "names": [[0, "Fast"]]}]},
    {"typeCode": 29, "words": ["0x50040000", "0xF0030000"], "bandNameBase1": 0}
  ],
  "channelNameSets": [
    {"key": 40, "blocks": [{"language": "Русский", "title": "Звук", "captions": ["1", "2", "3", "4"],
                            "channelNames": ["Мик", "A", "B", "C"]},
                           {"language": "English", "title": "Sound", "captions": ["", "", "", ""],
                            "channelNames": ["Mic", "", "", ""]}]}
  ],
  "bandNames": ["20 Гц", "25 Гц", [55357, 56832], [55296], "𝄞"],
  "signalLayouts": [
    {"typeCode": 118, "samplingRateHigh": 51200.0, "samplingRateNormal": 25600.0,
     "streamConfigHigh": "0x00000041", "streamConfigNormal": "0x00000011", "unitText": "Па",
     "fallbackFactor": 1.5, "initialFactor": "0x7FF8000000000001", "rangeFactors": [1, 10, 100, 1e300],
     "trailerWords": ["0x201B0000", "0x20250000"]},
    {"typeCode": 119, "unitText": [80, 0, 97, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}
  ],
  "parameterList": [{"textB": "old", "x": 1, "y": 2, "z": 3}],
  "parameters": [{"language": "Русский", "items": [{"textA": "А", "textB": "Б", "textC": "В", "x": 4, "y": 5, "z": 6}]},
                 {"language": "English", "items": []}],
  "codePairs": [[1, 2], [1, 3], ["0xFFFFFFFF", 0]],
  "bandNameOverrides": [{"language": "Русский", "items": [[1, "25 Герц"], [99, "далеко"]]}],
  "trailing": "00FF7A"
})";

// Parses the source and then overrides its version, so one source can be compiled at every
// version; the later tests show that fields a version lacks are absent when its bytes are read
// back.
std::vector<uint8_t> compileAt(const char* source, uint32_t version) {
    Description d = descriptionFromJson(json::parse(source));
    d.version = version;
    return writeDescription(d);
}

// Full text round trip: bytes to Description to JSON text indented by two, then parsed and written
// again. The result equals the input only if the JSON spelling loses nothing.
std::vector<uint8_t> viaDump(const std::vector<uint8_t>& bytes) {
    const std::string text = descriptionToJson(readDescription(bytes)).dump(2);
    return writeDescription(descriptionFromJson(json::parse(text)));
}

// Each version from 0 to kMaxVersion is checked on two paths, a direct read then write and the
// JSON path, so a field read or written at the wrong version shows up as different bytes;
// SCOPED_TRACE labels any failure with its version.
TEST(Zsdesc, DumpThenCompileGivesTheSameBytesAtEveryVersion) {
    for (uint32_t version = 0; version <= kMaxVersion; ++version) {
        SCOPED_TRACE(version);
        const std::vector<uint8_t> bytes = compileAt(kRichSource, version);
        EXPECT_EQ(writeDescription(readDescription(bytes)), bytes);
        EXPECT_EQ(viaDump(bytes), bytes);
    }
}

TEST(Zsdesc, FieldsOfEachVersionAreWrittenInPlace) {
    // Version 0 without entries: the header and five zero counts.
    const std::vector<uint8_t> empty = compileAt("{}", 0);
    // The version sits at byte 4, as the corrupted-version test below relies on, and the 28 bytes
    // hold five four-byte counts: 8 + 5 × 4 = 28.
    EXPECT_EQ(empty, (std::vector<uint8_t>{0x46, 0x50, 0x54, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Each version adds its sections: 6 the code pairs, 12 the overrides.
    EXPECT_EQ(compileAt("{}", 5).size(), 28u);
    // Each new section adds one four-byte count: 28 + 4 = 32 at version 6, then 32 + 4 = 36 at
    // version 12, while version 5 stays at 28.
    EXPECT_EQ(compileAt("{}", 6).size(), 32u);
    EXPECT_EQ(compileAt("{}", 12).size(), 36u);

    // A minimal layout with two words and only bandNameBase1, so every later-version field must
    // take its default when written at version 13.
    const char* one = R"({"layouts": [{"typeCode": 7, "words": ["0xF0030000", "0x50040000"],
                                        "bandNameBase1": 0}]})";
    // Written and read at version 3, the optional fields must come back absent rather than
    // defaulted.
    const Layout v3 = readDescription(compileAt(one, 3)).layouts.at(0);
    EXPECT_FALSE(v3.valueFlags.has_value());
    EXPECT_FALSE(v3.bandNameBase2.has_value());
    const Layout v13 = readDescription(compileAt(one, 13)).layouts.at(0);
    // Two 0xFFFF flags, the same count as the layout's two words.
    EXPECT_EQ(v13.valueFlags, (std::vector<uint16_t>{0xFFFF, 0xFFFF}));
    EXPECT_EQ(v13.bandNameBase2, 0xFFFFFFFFu); // the loader's rule for files without it
    EXPECT_EQ(v13.recordSize, 14u);            // 10 + 4 when no size is given
}

TEST(Zsdesc, RunsExpandToWords) {
    const Description d = descriptionFromJson(json::parse(kRichSource));
    // A run expands to count words from first, stepping by 1 unless step is given: {0x01100000, 3}
    // gives 0x01100000 to 0x01100002, and {0x01100100, 2, step 0x10000} gives 0x01100100 and
    // 0x01110100; plain words, including the integer 0, keep their places.
    EXPECT_EQ(d.layouts[0].words,
              (std::vector<uint32_t>{0x201B0000, 0x201C0000, 0x01100000, 0x01100001, 0x01100002,
                                     0x01100100, 0x01110100, 0xF02F0210, 0}));
}

// Compiled at version 13 and read back, so these checks cover the binary and not only the parser.
TEST(Zsdesc, TextsAndRealsThatJsonCannotSpellSurvive) {
    const Description d = readDescription(compileAt(kRichSource, 13));
    // Units given as numbers stay exact UTF-16: a pair stays two units, and the lone 0xD800 has no
    // UTF-8 form at all.
    EXPECT_EQ(d.bandNames[2], (std::u16string{char16_t(55357), char16_t(56832)}));
    EXPECT_EQ(d.bandNames[3], std::u16string(1, char16_t(0xD800)));
    EXPECT_EQ(d.bandNames[4], u"𝄞");
    // JSON numbers cannot carry the sign of -0.0 or a NaN, so both must survive the binary by
    // their bits.
    EXPECT_TRUE(std::signbit(d.layouts[0].reservedReal2));
    EXPECT_TRUE(std::isnan(d.signalLayouts[0].initialFactor));

    const auto j = descriptionToJson(d);
    EXPECT_EQ(j["bandNames"][2], "😀"); // a valid pair becomes text
    // The lone surrogate stays a list of units, because it cannot be written as text.
    EXPECT_EQ(j["bandNames"][3], nlohmann::ordered_json::array({0xD800}));
    // The NaN is dumped as its 64-bit pattern in hex, so its payload is kept.
    EXPECT_EQ(j["signalLayouts"][0]["initialFactor"], "0x7FF8000000000001");
    // A unit text whose units all end at the first zero becomes plain text.
    EXPECT_EQ(j["signalLayouts"][0]["unitText"], "Па");
    EXPECT_EQ(j["signalLayouts"][1]["unitText"].size(), 16u); // a unit after a zero: kept as units
}

TEST(Zsdesc, MalformedSourcesAreRejectedWithTheirPlace) {
    // Each message is a fragment found with find, so only that part of the error is fixed.
    // 4294967296 is 2^32, one past the uint32 range, and -1 fails at the low end; a run of 2 from
    // 0xFFFFFFFF would pass the largest word.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"layout": []})", "unknown field \"layout\""},
        {R"({"version": 14})", "source.version"},
        {R"({"layouts": [{"words": []}]})", "needs \"typeCode\""},
        {R"({"layouts": [{"typeCode": 1, "words": ["0x1G"]}]})", "layouts[0].words[0]"},
        {R"({"layouts": [{"typeCode": 4294967296}]})", "out of range"},
        {R"({"layouts": [{"typeCode": -1}]})", "layouts[0].typeCode"},
        {R"({"layouts": [{"typeCode": 1, "words": [{"first": "0xFFFFFFFF", "count": 2}]}]})",
         "passes 0xFFFFFFFF"},
        {R"({"channelNameSets": [{"key": 1, "blocks": [{"captions": ["a"]}]}]})",
         "exactly 4 entries"},
        {R"({"signalLayouts": [{"typeCode": 1, "unitText": "seventeen letters"}]})", "at most 16"},
        {R"({"codePairs": [[1]]})", "exactly 2"},
        {R"({"trailing": "ABC"})", "two hexadecimal digits"},
    };
    // A source that parses is a failure. Any exception other than FormatError escapes the loop and
    // fails the test.
    for (const auto& [source, message] : cases) {
        try {
            descriptionFromJson(json::parse(source));
            ADD_FAILURE() << "accepted " << source;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << source << " -> " << e.what();
        }
    }
}

TEST(Zsdesc, MalformedFilesAreRejected) {
    // The loop's cut ends at size − 4, the last prefix that still drops a byte of the sections;
    // the trailing "00FF7A" is three bytes, and shortening only those is not checked.
    const std::vector<uint8_t> good = compileAt(kRichSource, 13);
    // Every cut inside the sections fails; only the trailing bytes may go.
    for (size_t cut = 0; cut + 3 < good.size(); ++cut)
        EXPECT_THROW(readDescription(std::span(good.data(), cut)), FormatError) << cut;
    std::vector<uint8_t> magic = good;
    // Flipping one bit of the first header byte must fail the header check.
    magic[0] ^= 1;
    EXPECT_THROW(readDescription(magic), FormatError);
    std::vector<uint8_t> version = good;
    // 14 is rejected here in the binary just as the version-14 source is rejected by the parser.
    version[4] = 14;
    EXPECT_THROW(readDescription(version), FormatError);
}

TEST(Zsdesc, TheBuiltReferenceSurvivesDumpAndCompile) {
    // The file is opened from the working directory, so the test must run where the build puts it;
    // ASSERT stops the test instead of comparing empty bytes.
    std::ifstream in("TeleDescFile.bin", std::ios::binary);
    ASSERT_TRUE(in) << "the reference description is built beside the tests";
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // Real data must survive dump and compile byte for byte.
    EXPECT_EQ(viaDump(bytes), bytes);
}

} // namespace
} // namespace zsdesc
