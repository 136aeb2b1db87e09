/*
 * Converts a Description to and from JSON. Reading walks the tree with small typed readers (u32,
 * u16, f64, text, words) that each take a dotted path such as "layouts[2].words[5]" and throw
 * FormatError naming that path on the first bad value, while checkKeys makes every object reject
 * unknown fields. Writing builds an ordered_json in a fixed key order and emits version-dependent
 * fields only for the versions that carry them. It keeps odd values exact: non-finite reals become
 * hexadecimal bit patterns, and text that is not valid UTF-16 becomes an array of code units, both
 * forms that the readers accept back. appendDescription concatenates the lists of two
 * descriptions.
 */
#include "zsdesc/description_json.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

namespace zsdesc {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- UTF-8 <-> UTF-16 ----

bool validUtf16(const std::u16string& s) {
    // A high surrogate (D800..DBFF) must be followed at once by a low one (DC00..DFFF). A low
    // surrogate with no high one before it fails the check. Empty text passes.
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Skips the low half, which was just checked, so it is not taken as a lone low
            // surrogate.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Reads s[++i] after a high surrogate without checking, so it needs text that validUtf16 has
// accepted; textJson and unitTextJson both check before calling it.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Example: the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the
        // last branch writes as four bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        // The byte count comes from the code point: one below 0x80, two below 0x800, three below
        // 0x10000, otherwise four. Example: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The JSON parser has already checked that the text is well-formed UTF-8.
std::u16string utf16(const std::string& s) {
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four. Each continuation byte adds its low six bits.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        uint32_t cp;
        size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1F;
            n = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F;
            n = 3;
        } else {
            cp = b & 0x07;
            n = 4;
        }
        // The i + k bound stops the loop at the end of the string, so a cut-off sequence reads no
        // further.
        for (size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
        i += n;
        // Code points above 0xFFFF become a surrogate pair. Example: 0x1F600 - 0x10000 = 0xF600,
        // which gives D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// ---- reading ----

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    // Every reader error ends here, with the message "path: what", where path is the dotted
    // location built up by the callers.
    throw FormatError(where + ": " + what);
}

// Accepts "0x" or "0X" followed by 1 to 16 hex digits (a total length of 3 to 18), so the value
// always fits in 64 bits and a bare "0x" is rejected. Example: "0x201B0000" gives 0x201B0000.
uint64_t parseHex(const std::string& text, const std::string& where) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        fail(where, "expected a number or a hexadecimal text such as \"0x201B0000\"");
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            fail(where, "bad hexadecimal digit in \"" + text + "\"");
        // Shifts in one four-bit digit per character, most significant digit first.
        v = v << 4 | uint64_t(d);
    }
    return v;
}

// Takes either a non-negative JSON integer or a hex text. Negative numbers and floats fail the
// is_number_unsigned test. The range check runs after either form: "0x1FFFF" read as u16 is
// reported as out of range.
uint64_t readUnsigned(const json& j, const std::string& where, uint64_t max) {
    uint64_t v;
    if (j.is_number_unsigned())
        v = j.get<uint64_t>();
    else if (j.is_string())
        v = parseHex(j.get<std::string>(), where);
    else
        fail(where, "expected an unsigned number");
    if (v > max) fail(where, "value " + std::to_string(v) + " is out of range");
    return v;
}

// The max passed in makes these narrowing casts lossless.
uint32_t u32(const json& j, const std::string& where) {
    return static_cast<uint32_t>(readUnsigned(j, where, UINT32_MAX));
}
uint16_t u16(const json& j, const std::string& where) {
    return static_cast<uint16_t>(readUnsigned(j, where, UINT16_MAX));
}

// Any JSON number is read as a double. A hex text is taken as the raw 64-bit pattern, which is the
// form realJson writes for NaN and the infinities. Example: "0x7FF0000000000000" gives +infinity.
double f64(const json& j, const std::string& where) {
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return std::bit_cast<double>(parseHex(j.get<std::string>(), where));
    fail(where, "expected a number");
}

// A string is converted from UTF-8. An array gives one 16-bit code unit per element, each
// range-checked by u16, which lets lone surrogates round-trip.
std::u16string text(const json& j, const std::string& where) {
    if (j.is_string()) return utf16(j.get<std::string>());
    if (j.is_array()) {
        std::u16string s;
        for (size_t i = 0; i < j.size(); ++i)
            s += char16_t(u16(j[i], where + "[" + std::to_string(i) + "]"));
        return s;
    }
    fail(where, "expected a text (a string, or an array of UTF-16 code units)");
}

// Returns the same node so a call can both check and pass on an array. The default of SIZE_MAX
// allows any length.
const json& array(const json& j, const std::string& where, size_t exactly = SIZE_MAX) {
    if (!j.is_array()) fail(where, "expected an array");
    if (exactly != SIZE_MAX && j.size() != exactly)
        fail(where, "expected exactly " + std::to_string(exactly) + " entries");
    return j;
}

// Rejects keys the format does not know, so that a misspelt field is not silently dropped.
void checkKeys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
    // Besides the listed keys, every object may carry "name" and "note", which are checked for
    // nothing and then ignored.
    if (!j.is_object()) fail(where, "expected an object");
    std::set<std::string> known(keys.begin(), keys.end());
    known.insert({"name", "note"}); // free text for readers, not part of the file
    for (const auto& [key, value] : j.items())
        if (!known.contains(key)) fail(where, "unknown field \"" + key + "\"");
}

template <typename T, typename F>
void readIf(const json& j, const char* key, T& into, F read, const std::string& where) {
    if (j.contains(key)) into = read(j.at(key), where + "." + key);
}

// Each element is either a plain word (a number or hex text) or a run object that expands into
// several words.
std::vector<uint32_t> words(const json& j, const std::string& where) {
    std::vector<uint32_t> out;
    array(j, where);
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const json& item = j[i];
        if (!item.is_object()) {
            out.push_back(u32(item, at));
            continue;
        }
        // A run: `count` words from `first`, each `step` (default 1) above the one before.
        checkKeys(item, at, {"first", "count", "step"});
        if (!item.contains("first") || !item.contains("count"))
            fail(at, "a run needs \"first\" and \"count\"");
        const uint64_t first = u32(item["first"], at + ".first");
        const uint64_t count = u32(item["count"], at + ".count");
        const uint64_t step = item.contains("step") ? u32(item["step"], at + ".step") : 1;
        // The check runs in 64 bits, where first + (count - 1) * step is below 2^64 for any 32-bit
        // inputs. Example: first 0xFFFFFFF0 with count 17 reaches 0x100000000 and is rejected. A
        // count of 0 adds nothing.
        if (count > 0 && first + (count - 1) * step > UINT32_MAX)
            fail(at, "the run passes 0xFFFFFFFF");
        for (uint64_t k = 0; k < count; ++k) out.push_back(static_cast<uint32_t>(first + k * step));
    }
    return out;
}

// Each entry must be a two-element array of a key word and a text.
std::vector<std::pair<uint32_t, std::u16string>> namePairs(const json& j,
                                                           const std::string& where) {
    std::vector<std::pair<uint32_t, std::u16string>> out;
    array(j, where);
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        array(j[i], at, 2);
        out.emplace_back(u32(j[i][0], at + "[0]"), text(j[i][1], at + "[1]"));
    }
    return out;
}

// listKey lets one shape serve both layout averaging names ("names") and band-name overrides
// ("items").
std::vector<NameSet> nameSets(const json& j, const std::string& where, const char* listKey) {
    std::vector<NameSet> out;
    array(j, where);
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        checkKeys(j[i], at, {"language", listKey});
        NameSet set;
        readIf(j[i], "language", set.language, text, at);
        readIf(j[i], listKey, set.names, namePairs, at);
        out.push_back(std::move(set));
    }
    return out;
}

// Fixed-size text groups need exactly N entries: 6 for layout texts, 4 for captions and channel
// names.
template <size_t N>
std::array<std::u16string, N> texts(const json& j, const std::string& where) {
    array(j, where, N);
    std::array<std::u16string, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = text(j[i], where + "[" + std::to_string(i) + "]");
    return out;
}

// Only typeCode is required. Every other field is optional and keeps the default of Layout when it
// is absent.
Layout layoutFromJson(const json& j, const std::string& where) {
    checkKeys(j, where,
              {"typeCode", "words", "valueFlags", "bandNameBase1", "bandNameBase2", "bandNameBase3",
               "reserved", "statBlocks", "reservedReal1", "reservedList", "reservedReal2", "texts",
               "recordSize", "wideColumns", "reserved6", "averagingNames"});
    if (!j.contains("typeCode")) fail(where, "a layout needs \"typeCode\"");
    Layout l;
    l.typeCode = u32(j["typeCode"], where + ".typeCode");
    readIf(j, "words", l.words, words, where);
    // The flags are stored only when present, so an absent field leaves valueFlags unset.
    // descriptionToJson then writes no flags.
    if (j.contains("valueFlags")) {
        std::vector<uint16_t> flags;
        const std::string at = where + ".valueFlags";
        array(j["valueFlags"], at);
        for (size_t i = 0; i < j["valueFlags"].size(); ++i)
            flags.push_back(u16(j["valueFlags"][i], at + "[" + std::to_string(i) + "]"));
        l.valueFlags = std::move(flags);
    }
    readIf(j, "bandNameBase1", l.bandNameBase1, u32, where);
    if (j.contains("bandNameBase2"))
        l.bandNameBase2 = u32(j["bandNameBase2"], where + ".bandNameBase2");
    readIf(j, "bandNameBase3", l.bandNameBase3, u32, where);
    if (j.contains("reserved")) {
        // Exactly three entries are required. The error path for each entry is ".reserved", with
        // no index.
        array(j["reserved"], where + ".reserved", 3);
        for (size_t i = 0; i < 3; ++i) l.reserved[i] = u32(j["reserved"][i], where + ".reserved");
    }
    readIf(j, "statBlocks", l.statBlocks, u32, where);
    readIf(j, "reservedReal1", l.reservedReal1, f64, where);
    readIf(j, "reservedList", l.reservedList, words, where);
    readIf(j, "reservedReal2", l.reservedReal2, f64, where);
    if (j.contains("texts")) {
        const std::string at = where + ".texts";
        array(j["texts"], at);
        for (size_t i = 0; i < j["texts"].size(); ++i) {
            const std::string s = at + "[" + std::to_string(i) + "]";
            checkKeys(j["texts"][i], s, {"language", "texts"});
            TextSet t;
            readIf(j["texts"][i], "language", t.language, text, s);
            readIf(j["texts"][i], "texts", t.texts, texts<6>, s);
            l.texts.push_back(std::move(t));
        }
    }
    if (j.contains("recordSize")) l.recordSize = u32(j["recordSize"], where + ".recordSize");
    readIf(j, "wideColumns", l.wideColumns, u32, where);
    readIf(j, "reserved6", l.reserved6, u32, where);
    if (j.contains("averagingNames"))
        l.averagingNames = nameSets(j["averagingNames"], where + ".averagingNames", "names");
    return l;
}

ChannelNameSet channelSetFromJson(const json& j, const std::string& where) {
    checkKeys(j, where, {"key", "blocks"});
    ChannelNameSet set;
    readIf(j, "key", set.key, u32, where);
    if (j.contains("blocks")) {
        const std::string at = where + ".blocks";
        array(j["blocks"], at);
        for (size_t i = 0; i < j["blocks"].size(); ++i) {
            const json& b = j["blocks"][i];
            const std::string s = at + "[" + std::to_string(i) + "]";
            checkKeys(b, s, {"language", "title", "captions", "channelNames"});
            ChannelBlock block;
            readIf(b, "language", block.language, text, s);
            readIf(b, "title", block.title, text, s);
            readIf(b, "captions", block.captions, texts<4>, s);
            readIf(b, "channelNames", block.channelNames, texts<4>, s);
            set.blocks.push_back(std::move(block));
        }
    }
    return set;
}

SignalLayout signalFromJson(const json& j, const std::string& where) {
    checkKeys(j, where,
              {"typeCode", "samplingRateHigh", "samplingRateNormal", "streamConfigHigh",
               "streamConfigNormal", "unitText", "fallbackFactor", "initialFactor", "rangeFactors",
               "trailerWords"});
    if (!j.contains("typeCode")) fail(where, "a signal layout needs \"typeCode\"");
    SignalLayout s;
    s.typeCode = u32(j["typeCode"], where + ".typeCode");
    readIf(j, "samplingRateHigh", s.samplingRateHigh, f64, where);
    readIf(j, "samplingRateNormal", s.samplingRateNormal, f64, where);
    readIf(j, "streamConfigHigh", s.streamConfigHigh, u32, where);
    readIf(j, "streamConfigNormal", s.streamConfigNormal, u32, where);
    if (j.contains("unitText")) {
        const std::u16string unit = text(j["unitText"], where + ".unitText");
        // At most 16 code units are allowed. A shorter unit copies only its own length, and the
        // remaining entries keep their defaults.
        if (unit.size() > 16) fail(where + ".unitText", "at most 16 UTF-16 units");
        std::copy(unit.begin(), unit.end(), s.unitText.begin());
    }
    readIf(j, "fallbackFactor", s.fallbackFactor, f64, where);
    readIf(j, "initialFactor", s.initialFactor, f64, where);
    if (j.contains("rangeFactors")) {
        // Exactly four range factors are required, each read as a number or a hex bit pattern.
        array(j["rangeFactors"], where + ".rangeFactors", 4);
        for (size_t i = 0; i < 4; ++i)
            s.rangeFactors[i] = f64(j["rangeFactors"][i], where + ".rangeFactors");
    }
    readIf(j, "trailerWords", s.trailerWords, words, where);
    return s;
}

Parameter parameterFromJson(const json& j, const std::string& where) {
    checkKeys(j, where, {"textA", "textB", "textC", "x", "y", "z"});
    Parameter p;
    readIf(j, "textA", p.textA, text, where);
    readIf(j, "textB", p.textB, text, where);
    readIf(j, "textC", p.textC, text, where);
    readIf(j, "x", p.x, u32, where);
    readIf(j, "y", p.y, u32, where);
    readIf(j, "z", p.z, u32, where);
    return p;
}

// Reads every element with `read`, giving it an indexed path, and keeps the order of the array.
template <typename T, typename F>
std::vector<T> list(const json& j, const std::string& where, F read) {
    std::vector<T> out;
    array(j, where);
    for (size_t i = 0; i < j.size(); ++i)
        out.push_back(read(j[i], where + "[" + std::to_string(i) + "]"));
    return out;
}

// ---- writing ----

std::string hex(uint32_t v) {
    // Writes eight upper-case hex digits after "0x": 255 becomes "0x000000FF". parseHex reads this
    // back.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIX32, v);
    return buffer;
}

// Valid UTF-16 becomes a UTF-8 string. Anything else becomes an array of code units, which text()
// turns back into the same units.
ojson textJson(const std::u16string& s) {
    if (validUtf16(s)) return utf8(s);
    ojson units = ojson::array();
    for (char16_t c : s) units.push_back(uint32_t(c));
    return units;
}

// JSON has no NaN or infinity, so a non-finite value is written as "0x" followed by its 16-digit
// bit pattern, which f64 restores exactly.
ojson realJson(double v) {
    if (std::isfinite(v)) return v;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%016" PRIX64, std::bit_cast<uint64_t>(v));
    return std::string(buffer);
}

ojson wordsJson(const std::vector<uint32_t>& words) {
    ojson out = ojson::array();
    for (uint32_t w : words) out.push_back(hex(w));
    return out;
}

ojson namePairsJson(const std::vector<std::pair<uint32_t, std::u16string>>& pairs) {
    ojson out = ojson::array();
    for (const auto& [key, name] : pairs) out.push_back(ojson::array({key, textJson(name)}));
    return out;
}

ojson nameSetsJson(const std::vector<NameSet>& sets, const char* listKey) {
    ojson out = ojson::array();
    for (const NameSet& set : sets) {
        ojson s;
        s["language"] = textJson(set.language);
        s[listKey] = namePairsJson(set.names);
        out.push_back(std::move(s));
    }
    return out;
}

template <size_t N>
ojson textsJson(const std::array<std::u16string, N>& texts) {
    ojson out = ojson::array();
    for (const auto& t : texts) out.push_back(textJson(t));
    return out;
}

// A plain string is used only when the units after the first zero are all zero and the prefix is
// valid UTF-16. Otherwise all 16 units go out as an array, so data after a terminator survives a
// round trip through text() and the copy in signalFromJson.
ojson unitTextJson(const std::array<char16_t, 16>& unit) {
    size_t length = 0;
    while (length < unit.size() && unit[length] != 0) ++length;
    bool zeroPadded = true;
    for (size_t i = length; i < unit.size(); ++i) zeroPadded = zeroPadded && unit[i] == 0;
    const std::u16string prefix(unit.data(), length);
    if (zeroPadded && validUtf16(prefix)) return utf8(prefix);
    ojson units = ojson::array();
    for (char16_t c : unit) units.push_back(uint32_t(c));
    return units;
}

} // namespace

// The entry point for a whole document. Each list is filled only when its key is present. Reading
// accepts every field whatever the version; only writing filters fields by version.
Description descriptionFromJson(const json& j) {
    checkKeys(j, "source",
              {"version", "layouts", "channelNameSets", "bandNames", "signalLayouts",
               "parameterList", "parameters", "codePairs", "bandNameOverrides", "trailing"});
    Description d;
    readIf(j, "version", d.version, u32, std::string("source"));
    // A version above kMaxVersion is rejected before any list is read. An absent version keeps the
    // default of Description.
    if (d.version > kMaxVersion) fail("source.version", "must be 0 to 13");
    if (j.contains("layouts")) d.layouts = list<Layout>(j["layouts"], "layouts", layoutFromJson);
    if (j.contains("channelNameSets"))
        d.channelNameSets =
            list<ChannelNameSet>(j["channelNameSets"], "channelNameSets", channelSetFromJson);
    if (j.contains("bandNames"))
        d.bandNames = list<std::u16string>(j["bandNames"], "bandNames", text);
    if (j.contains("signalLayouts"))
        d.signalLayouts = list<SignalLayout>(j["signalLayouts"], "signalLayouts", signalFromJson);
    if (j.contains("parameterList"))
        d.parameterList = list<Parameter>(j["parameterList"], "parameterList", parameterFromJson);
    if (j.contains("parameters")) {
        d.parameterBlocks = list<ParameterBlock>(
            j["parameters"], "parameters", [](const json& b, const std::string& at) {
                checkKeys(b, at, {"language", "items"});
                ParameterBlock block;
                readIf(b, "language", block.language, text, at);
                if (b.contains("items"))
                    block.items = list<Parameter>(b["items"], at + ".items", parameterFromJson);
                return block;
            });
    }
    if (j.contains("codePairs")) {
        d.codePairs = list<std::pair<uint32_t, uint32_t>>(
            j["codePairs"], "codePairs", [](const json& p, const std::string& at) {
                array(p, at, 2);
                return std::make_pair(u32(p[0], at + "[0]"), u32(p[1], at + "[1]"));
            });
    }
    if (j.contains("bandNameOverrides"))
        d.bandNameOverrides = nameSets(j["bandNameOverrides"], "bandNameOverrides", "items");
    if (j.contains("trailing")) {
        if (!j["trailing"].is_string()) fail("trailing", "expected a hexadecimal byte string");
        const std::string t = j["trailing"].get<std::string>();
        if (t.size() % 2) fail("trailing", "expected two hexadecimal digits per byte");
        // Two hex digits make one byte, and each pair is checked through parseHex with a "0x"
        // prefix. Example: "0AFF" gives 0x0A, 0xFF.
        for (size_t i = 0; i < t.size(); i += 2)
            d.trailing.push_back(uint8_t(parseHex("0x" + t.substr(i, 2), "trailing")));
    }
    return d;
}

// Moves every list of `more` onto the end of the matching list in `into`. The version of `into` is
// left unchanged.
void appendDescription(Description& into, Description more) {
    auto append = [](auto& a, auto& b) {
        a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    };
    append(into.layouts, more.layouts);
    append(into.channelNameSets, more.channelNameSets);
    append(into.bandNames, more.bandNames);
    append(into.signalLayouts, more.signalLayouts);
    append(into.parameterList, more.parameterList);
    append(into.parameterBlocks, more.parameterBlocks);
    append(into.codePairs, more.codePairs);
    append(into.bandNameOverrides, more.bandNameOverrides);
    append(into.trailing, more.trailing);
}

nlohmann::ordered_json descriptionToJson(const Description& d) {
    // The version decides which fields are written. Fields that the version does not carry are
    // dropped, even when they hold data.
    const uint32_t v = d.version;
    ojson out;
    out["version"] = v;

    ojson layouts = ojson::array();
    for (const Layout& l : d.layouts) {
        ojson j;
        j["typeCode"] = l.typeCode;
        j["words"] = wordsJson(l.words);
        // Flags of 0xFFFF, one per word, are what the compiler writes when none are given.
        if (l.valueFlags && *l.valueFlags != std::vector<uint16_t>(l.words.size(), 0xFFFF)) {
            ojson flags = ojson::array();
            for (uint16_t f : *l.valueFlags) flags.push_back(f);
            j["valueFlags"] = std::move(flags);
        }
        j["bandNameBase1"] = l.bandNameBase1;
        if (l.bandNameBase2) j["bandNameBase2"] = *l.bandNameBase2;
        j["bandNameBase3"] = l.bandNameBase3;
        // The reserved words and reservedList are written only when they are not all zero or
        // empty, which matches their defaults when read back.
        if (l.reserved != std::array<uint32_t, 3>{}) j["reserved"] = l.reserved;
        j["statBlocks"] = l.statBlocks;
        j["reservedReal1"] = realJson(l.reservedReal1);
        if (!l.reservedList.empty()) j["reservedList"] = l.reservedList;
        j["reservedReal2"] = realJson(l.reservedReal2);
        ojson texts = ojson::array();
        for (const TextSet& t : l.texts) {
            ojson s;
            s["language"] = textJson(t.language);
            s["texts"] = textsJson(t.texts);
            texts.push_back(std::move(s));
        }
        j["texts"] = std::move(texts);
        if (l.recordSize) j["recordSize"] = *l.recordSize;
        // wideColumns is written from version 3, reserved6 from version 13, and channelNames
        // (below) from version 7.
        if (v >= 3) j["wideColumns"] = l.wideColumns;
        if (v >= 13) j["reserved6"] = l.reserved6;
        j["averagingNames"] = nameSetsJson(l.averagingNames, "names");
        layouts.push_back(std::move(j));
    }
    out["layouts"] = std::move(layouts);

    ojson sets = ojson::array();
    for (const ChannelNameSet& set : d.channelNameSets) {
        ojson j;
        j["key"] = set.key;
        ojson blocks = ojson::array();
        for (const ChannelBlock& b : set.blocks) {
            ojson block;
            block["language"] = textJson(b.language);
            block["title"] = textJson(b.title);
            block["captions"] = textsJson(b.captions);
            if (v >= 7) block["channelNames"] = textsJson(b.channelNames);
            blocks.push_back(std::move(block));
        }
        j["blocks"] = std::move(blocks);
        sets.push_back(std::move(j));
    }
    out["channelNameSets"] = std::move(sets);

    ojson bandNames = ojson::array();
    for (const auto& n : d.bandNames) bandNames.push_back(textJson(n));
    out["bandNames"] = std::move(bandNames);

    ojson signals = ojson::array();
    for (const SignalLayout& s : d.signalLayouts) {
        ojson j;
        j["typeCode"] = s.typeCode;
        j["samplingRateHigh"] = realJson(s.samplingRateHigh);
        j["samplingRateNormal"] = realJson(s.samplingRateNormal);
        j["streamConfigHigh"] = hex(s.streamConfigHigh);
        j["streamConfigNormal"] = hex(s.streamConfigNormal);
        j["unitText"] = unitTextJson(s.unitText);
        j["fallbackFactor"] = realJson(s.fallbackFactor);
        j["initialFactor"] = realJson(s.initialFactor);
        ojson ranges = ojson::array();
        for (double r : s.rangeFactors) ranges.push_back(realJson(r));
        j["rangeFactors"] = std::move(ranges);
        j["trailerWords"] = wordsJson(s.trailerWords);
        signals.push_back(std::move(j));
    }
    out["signalLayouts"] = std::move(signals);

    // textA is written from version 8 and textC from version 9, and only for parameters inside
    // language blocks. textB, x, y and z are always written.
    auto parameterJson = [v](const Parameter& p, bool withLanguageFields) {
        ojson j;
        if (withLanguageFields && v >= 8) j["textA"] = textJson(p.textA);
        j["textB"] = textJson(p.textB);
        if (withLanguageFields && v >= 9) j["textC"] = textJson(p.textC);
        j["x"] = p.x;
        j["y"] = p.y;
        j["z"] = p.z;
        return j;
    };
    // Versions up to 4 write the flat parameterList. Later versions write the language blocks.
    // Only one of the two lists goes out.
    if (v <= 4) {
        ojson items = ojson::array();
        for (const Parameter& p : d.parameterList) items.push_back(parameterJson(p, false));
        out["parameterList"] = std::move(items);
    } else {
        ojson blocks = ojson::array();
        for (const ParameterBlock& b : d.parameterBlocks) {
            ojson block;
            block["language"] = textJson(b.language);
            ojson items = ojson::array();
            for (const Parameter& p : b.items) items.push_back(parameterJson(p, true));
            block["items"] = std::move(items);
            blocks.push_back(std::move(block));
        }
        out["parameters"] = std::move(blocks);
    }
    // codePairs is written from version 6 and bandNameOverrides from version 12.
    if (v >= 6) {
        ojson pairs = ojson::array();
        for (const auto& [key, value] : d.codePairs) pairs.push_back(ojson::array({key, value}));
        out["codePairs"] = std::move(pairs);
    }
    if (v >= 12) out["bandNameOverrides"] = nameSetsJson(d.bandNameOverrides, "items");
    // Writes two upper-case hex digits per byte, the inverse of the "trailing" reader. An empty
    // byte list leaves the key out.
    if (!d.trailing.empty()) {
        std::string t;
        char buffer[3];
        for (uint8_t b : d.trailing) {
            std::snprintf(buffer, sizeof buffer, "%02X", b);
            t += buffer;
        }
        out["trailing"] = t;
    }
    return out;
}

} // namespace zsdesc
