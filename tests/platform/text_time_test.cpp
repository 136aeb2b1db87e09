/*
 * Checks the platform helpers for text, dates and shared libraries. It covers UTF-8 and UTF-16
 * conversion in both directions, with U+FFFD in place of malformed input, narrow text, paths and a
 * bounded UTF-16 length. OLE dates are converted to and from calendar times and refused outside
 * their range. Opening a missing library gives nullptr, and a function table is bound from a
 * library only when the library opens and the binder accepts every function it requires.
 */
#include "platform/dynlib.h"
#include "platform/local_time.h"
#include "platform/text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using namespace zs::platform;

// The samples cover empty text, ASCII, Cyrillic, two-byte symbols, U+1D11E (a surrogate pair in
// UTF-16) and the three-byte U+20AC.
TEST(Text, Utf8RoundTripsEveryPlane) {
    const std::u16string samples[] = {
        u"", u"abc", u"Русский", u"\u00B5m/s\u00B2", u"\U0001D11E x", u"\u20AC"};
    for (const auto& s : samples) EXPECT_EQ(utf16FromUtf8(utf8FromUtf16(s)), s);
    // U+0416 is 100 0001 0110 in binary; its top five bits 10000 give 0xD0 and its low six bits
    // 010110 give 0x96.
    EXPECT_EQ(utf8FromUtf16(u"\u0416"), "\xD0\x96");
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    EXPECT_EQ(utf16FromUtf8("a\xC0"), u"a\uFFFD");         // truncated sequence
    EXPECT_EQ(utf16FromUtf8("\xE0\x41\x41"), u"\uFFFDAA"); // bad continuation
    // 0xD800 is a high surrogate with no low surrogate after it, so it becomes U+FFFD, which is EF
    // BF BD in UTF-8.
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    // The literal is split after \xBD because a hex escape would otherwise also take in the
    // following 'b'.
    EXPECT_EQ(utf8FromUtf16(std::u16string_view(lone, 3)), "a\xEF\xBF\xBD"
                                                           "b");
}

TEST(Text, NarrowTextRoundTripsAscii) {
    EXPECT_EQ(narrowFromUtf16(u"C:\\data\\rec 1.bin"), "C:\\data\\rec 1.bin");
    EXPECT_EQ(utf16FromNarrow("plain"), u"plain");
}

TEST(Text, PathFromUtf16KeepsNonAsciiNames) {
    const auto p = pathFromUtf16(u"Запись.bin");
    EXPECT_EQ(p.u16string(), u"Запись.bin");
}

TEST(Text, Utf16LengthStopsAtLimit) {
    EXPECT_EQ(utf16Length(u"abc"), 3u);
    // The second argument caps the count, so only 4 of the 6 characters are counted; a null
    // pointer counts as 0.
    EXPECT_EQ(utf16Length(u"abcdef", 4), 4u);
    EXPECT_EQ(utf16Length(nullptr), 0u);
}

// Pairs a calendar time, whose last field is the day of the week counted from Sunday as 0, with
// its OLE date.
struct OleCase {
    CalendarTime time;
    double date;
};

TEST(OleDate, KnownDatesBothWays) {
    // Day 0 is 30 Dec 1899 and the fraction is the time of day, so 36526.5 is noon on 1 Jan 2000.
    // A negative date counts whole days back, but its fraction still runs forward: -1.25 is 29 Dec
    // 1899 at 06:00, not 18:00.
    const OleCase cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0, 6}, 0.0},
        {{1900, 1, 1, 0, 0, 0, 0, 1}, 2.0},
        {{1899, 12, 29, 6, 0, 0, 0, 5}, -1.25},
        {{2000, 1, 1, 12, 0, 0, 0, 6}, 36526.5},
        {{2010, 3, 15, 13, 45, 30, 0, 1}, 40252.0 + (13 * 3600 + 45 * 60 + 30) / 86400.0},
        {{2001, 1, 1, 12, 30, 15, 0, 1}, 36892.0 + (12 * 3600 + 30 * 60 + 15) / 86400.0},
    };
    for (const auto& c : cases) {
        // The tolerance is needed because fractions of a day such as 30 s / 86400 are inexact in a
        // double.
        EXPECT_NEAR(oleDateFromCalendar(c.time), c.date, 1e-9) << c.time.year;
        CalendarTime back;
        ASSERT_TRUE(calendarFromOleDate(c.date, back));
        EXPECT_EQ(back.year, c.time.year);
        EXPECT_EQ(back.month, c.time.month);
        EXPECT_EQ(back.day, c.time.day);
        EXPECT_EQ(back.hour, c.time.hour);
        EXPECT_EQ(back.minute, c.time.minute);
        EXPECT_EQ(back.second, c.time.second);
        // The day of the week must come back right as well, for example 1 (Monday) for 15 Mar
        // 2010.
        EXPECT_EQ(back.dayOfWeek, c.time.dayOfWeek) << c.time.year << "-" << c.time.month;
    }
}

// 3.0e6 days lies after the year 9999 and -7.0e5 days before the year 100, the two ends of the OLE
// date range.
TEST(OleDate, RefusesValuesOutsideTheRange) {
    CalendarTime t;
    EXPECT_FALSE(calendarFromOleDate(NAN, t));
    EXPECT_FALSE(calendarFromOleDate(3.0e6, t));
    EXPECT_FALSE(calendarFromOleDate(-7.0e5, t));
}

TEST(LocalTime, NowIsAPlausibleCalendarTime) {
    const auto t = localTimeNow();
    // This check rests on the system clock being set.
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LT(t.milliseconds, 1000);
}

TEST(DynamicLibrary, MissingLibraryIsNotAnError) {
    // A missing library yields nullptr rather than a thrown error, because a throw would fail the
    // test.
    EXPECT_EQ(DynamicLibrary::open("no-such-library-zs.so"), nullptr);
    EXPECT_EQ(openVendorLibrary("no-such-vendor-zs.dll"), nullptr);
}

namespace {
// A table bound from the C runtime, which every process has: one function it has and one it
// lacks, each required or not as a case says.
struct RuntimeFunctions {
    // This is bound to strlen, which every C runtime exports, and is called below as proof that
    // binding worked.
    size_t (*length)(const char*) = nullptr;
    // This is bound to a name no library exports, so it stays nullptr.
    int (*absent)(int) = nullptr;
};
#ifdef _WIN32
constexpr const char* kRuntimeLibrary = "msvcrt.dll";
#else
constexpr const char* kRuntimeLibrary = "libc.so.6";
#endif
} // namespace

// The binder runs only when the library opens, and a table comes back only when the binder returns
// true.
TEST(DynamicLibrary, FunctionTableNeedsTheLibraryAndEveryRequiredFunction) {
    struct Case {
        const char* file;
        bool absentRequired;
        bool bound;
    } const cases[] = {
        {kRuntimeLibrary, false, true},
        {kRuntimeLibrary, true, false},
        {"no-such-vendor-zs.so", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.absentRequired ? ", absent required" : ""));
        bool asked = false;
        const auto table = bindVendorFunctions<RuntimeFunctions>(
            c.file, [&](const DynamicLibrary& lib, RuntimeFunctions& t) {
                asked = true;
                const bool length = lib.bind("strlen", t.length);
                const bool absent = lib.bind("zs_no_such_function", t.absent);
                // strlen is always required; the absent function is required only when the case
                // sets absentRequired.
                return length && (absent || !c.absentRequired);
            });
        EXPECT_EQ(table.has_value(), c.bound);
        // A file that cannot be opened never reaches the binder.
        EXPECT_EQ(asked, c.file == kRuntimeLibrary);
        if (!table) continue;
        // A function that failed to bind stays nullptr in a table that was still accepted.
        EXPECT_EQ(table->absent, nullptr);
        ASSERT_NE(table->length, nullptr);
        EXPECT_EQ(table->length("four"), 4u);
    }
}

TEST(DynamicLibrary, OwnDirectoryExists) {
    EXPECT_TRUE(std::filesystem::is_directory(ownModuleDirectory()));
}
