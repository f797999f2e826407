// The C runtime's wide formatting beneath the driver's name and path
// formatters: the directives they use and the truncation rules they rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

constexpr WCHAR kUntouched = u'#';

struct Formatted {
    int result;
    // The whole buffer after the call, so a missing or misplaced terminator
    // and anything written past the count show.
    std::u16string buffer;
};

Formatted format(std::size_t count, const WCHAR* pattern, ...) {
    std::u16string buffer(count + 2, kUntouched);
    va_list args;
    va_start(args, pattern);
    const int result = _vsnwprintf(buffer.data(), count, pattern, args);
    va_end(args);
    return Formatted{result, buffer};
}

int format_into_nothing(std::size_t count, const WCHAR* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    const int result = _vsnwprintf(nullptr, count, pattern, args);
    va_end(args);
    return result;
}

// What a buffer of `count` characters (plus two guard characters) holds after
// `text` was written with a terminator.
std::u16string terminated(std::u16string text, std::size_t count) {
    text += u'\0';
    text.resize(count + 2, kUntouched);
    return text;
}

TEST(WideFormatTest, DirectivesTheDriverUsesProduceItsNames) {
    const WCHAR directory[] = u"C:\\images";
    struct Case {
        const char* name;
        Formatted got;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"file name", format(64, u"offer%d.dat", 2), u"offer2.dat"},
        {"registry name", format(64, u"ComponentVersion%02d", 3), u"ComponentVersion03"},
        {"path", format(64, u"%s\\%s", directory, u"payload0.dat"), u"C:\\images\\payload0.dat"},
        {"negative", format(64, u"%d|%i", -5, -2147483647 - 1), u"-5|-2147483648"},
        {"unsigned", format(64, u"%u", 4294967295u), u"4294967295"},
        {"hex", format(64, u"%x %X %08X %#x", 0xbeefu, 0xbeefu, 0xbeefu, 0x1fu),
         u"beef BEEF 0000BEEF 0x1f"},
        {"64-bit", format(64, u"%I64u %lld", 18446744073709551615ull, -9ll),
         u"18446744073709551615 -9"},
        {"long is 32 bits", format(64, u"%lu %ld", 4000000000u, -7), u"4000000000 -7"},
        {"short", format(64, u"%hd %hu", 70000, 70000), u"4464 4464"},
        {"width and side", format(64, u"[%4d][%-4d][%3s][%-3s]", 7, 7, u"a", u"b"),
         u"[   7][7   ][  a][b  ]"},
        {"star width", format(64, u"[%*d][%*d]", 3, 1, -3, 2), u"[  1][2  ]"},
        {"precision", format(64, u"[%.3d][%.2s][%.0d]", 5, u"abc", 0), u"[005][ab][]"},
        {"signs", format(64, u"%+d % d", 3, 3), u"+3  3"},
        {"character and percent", format(64, u"%c%%%c", u'x', u'y'), u"x%y"},
        {"narrow text", format(64, u"%hs", "ok"), u"ok"},
        {"missing text",
         format(64, u"%s|%hs", static_cast<const WCHAR*>(nullptr),
                static_cast<const char*>(nullptr)),
         u"(null)|(null)"},
        {"text beyond ASCII", format(64, u"%s", u"\u00e9\U0001F600"), u"\u00e9\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.result, static_cast<int>(c.expected.size()));
        EXPECT_EQ(c.got.buffer, terminated(c.expected, 64));
    }
}

TEST(WideFormatTest, TruncationFollowsTheRuntimeRules) {
    // Fits: terminated, length returned.
    Formatted fits = format(7, u"abc%s", u"def");
    EXPECT_EQ(fits.result, 6);
    EXPECT_EQ(fits.buffer, terminated(u"abcdef", 7));

    // Exactly the count: every character written, no terminator, count returned.
    Formatted exact = format(6, u"abc%s", u"def");
    EXPECT_EQ(exact.result, 6);
    EXPECT_EQ(exact.buffer, u"abcdef##");

    // Longer: the count written, no terminator, -1.
    Formatted longer = format(4, u"abc%s", u"def");
    EXPECT_EQ(longer.result, -1);
    EXPECT_EQ(longer.buffer, u"abcd##");

    // No room at all: nothing written.
    Formatted none = format(0, u"x");
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.buffer, u"##");
    EXPECT_EQ(format(0, u"").result, 0);
}

TEST(WideFormatTest, MalformedPatternsAndBadArgumentsFail) {
    // What came before the bad directive is delivered, terminated, but the
    // call reports failure: an unknown directive would read its argument
    // with a type nobody knows.
    Formatted unknown = format(16, u"ab%qcd", 1);
    EXPECT_EQ(unknown.result, -1);
    EXPECT_EQ(unknown.buffer, terminated(u"ab", 16));

    Formatted trailing = format(16, u"ab%");
    EXPECT_EQ(trailing.result, -1);
    EXPECT_EQ(trailing.buffer, terminated(u"ab", 16));

    EXPECT_EQ(format(16, nullptr).result, -1);

    // A buffer that is missing but said to have room.
    EXPECT_EQ(format_into_nothing(8, u"x"), -1);
}

} // namespace
} // namespace hidcfu::platform::testing
