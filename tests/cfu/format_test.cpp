// The two bounded UTF-16 formatters: their result codes and exactly which
// characters each leaves in the destination.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "cfu/format.h"

namespace {

// Characters the formatter must not touch.
constexpr WCHAR kUntouched = 0xEEEE;
// This exceeds both the 8 characters the cases show and the longest text, 10 characters and a
// terminator, so even uncut output stays inside the array.
constexpr std::size_t kBufferUnits = 24;

// The destination as text: '~' for an untouched character, '0' for a NUL.
std::u16string shown(const WCHAR* buffer, std::size_t units) {
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        // The marker is tested first and a NUL becomes a visible digit, so one literal such as
        // "ab0~~~~~" tells the text, the terminator and the untouched rest apart.
        text += buffer[i] == kUntouched ? u'~' : buffer[i] == 0 ? u'0' : buffer[i];
    }
    return text;
}

struct BoundedCase {
    const char* what;
    std::size_t cch;
    std::u16string text; // formatted with "%s"
    HRESULT result;
    std::u16string destination; // the first 8 characters afterwards
};

// Here cch counts the terminator: "abc" needs 4, and with 3 only "ab" and a NUL remain. The two
// invalid sizes share a result code but differ in the buffer: 0 leaves it alone, while 2^31 stores
// a NUL in the first character.
TEST(FormatBoundedW, ResultCodesAndTruncation) {
    const BoundedCase cases[] = {
        {"fits with room", 6, u"abc", FORMAT_RESULT_OK, u"abc0~~~~"},
        {"takes exactly cch - 1", 4, u"abc", FORMAT_RESULT_OK, u"abc0~~~~"},
        {"one too long keeps cch - 1", 3, u"abc", FORMAT_RESULT_INSUFFICIENT_BUFFER, u"ab0~~~~~"},
        {"much too long", 4, u"abcdefghij", FORMAT_RESULT_INSUFFICIENT_BUFFER, u"abc0~~~~"},
        {"cch 1, empty text", 1, u"", FORMAT_RESULT_OK, u"0~~~~~~~"},
        {"cch 1, any text is cut", 1, u"a", FORMAT_RESULT_INSUFFICIENT_BUFFER, u"0~~~~~~~"},
        {"cch 0 writes nothing", 0, u"abc", FORMAT_RESULT_INVALID_PARAMETER, u"~~~~~~~~"},
        {"cch above 2^31 - 1", 2147483648u, u"abc", FORMAT_RESULT_INVALID_PARAMETER, u"0~~~~~~~"},
        {"cch of 2^31 - 1 is valid", 2147483647u, u"abc", FORMAT_RESULT_OK, u"abc0~~~~"},
    };
    for (const BoundedCase& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR buffer[kBufferUnits];
        // Every case starts from a fresh fill, or characters left by the case before could pass
        // for written ones.
        std::fill(std::begin(buffer), std::end(buffer), kUntouched);
        // Some cases pass a cch far beyond the real array. This works because the formatter writes
        // no further than the text and its terminator; padding the rest would overrun the buffer.
        EXPECT_EQ(FormatBoundedW(buffer, c.cch, u"%s", c.text.c_str()), c.result);
        EXPECT_EQ(shown(buffer, 8), c.destination);
    }
}

TEST(FormatBoundedW, RegistryValueNamesAndFormatErrors) {
    WCHAR buffer[256];
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    EXPECT_EQ(FormatBoundedW(buffer, 256, u"ComponentVersion%02d", 3), FORMAT_RESULT_OK);
    EXPECT_EQ(std::u16string(buffer), u"ComponentVersion03");
    // The text has 18 characters, so the NUL is at index 18 and 19 is the first character that
    // must keep the marker.
    EXPECT_EQ(buffer[19], kUntouched);

    // The buffer is not refilled here: the NUL at index 13 ends the string before what the longer
    // name left behind.
    EXPECT_EQ(FormatBoundedW(buffer, 256, u"ComponentID%02d", 12), FORMAT_RESULT_OK);
    EXPECT_EQ(std::u16string(buffer), u"ComponentID12");

    // A directive the runtime does not know is a format failure: the result
    // is the truncation code and the text still ends inside the buffer.
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    EXPECT_EQ(FormatBoundedW(buffer, 8, u"ab%q"), FORMAT_RESULT_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[7], 0);
}

struct CountedCase {
    const char* what;
    std::size_t count;
    std::u16string text;
    LONG result;
    std::u16string destination;
};

// Here count does not reserve room for a terminator. With 5, "abcd" still gets its NUL, "abcde"
// fills the space without one and returns 5, and "abcdef" stores the same five characters but
// returns -1.
TEST(FormatCountedW, LengthOrMinusOneAndWhenThereIsNoTerminator) {
    const CountedCase cases[] = {
        {"shorter than count", 5, u"abcd", 4, u"abcd0~~~"},
        {"exactly count: no terminator", 5, u"abcde", 5, u"abcde~~~"},
        {"longer than count: cut, no terminator", 5, u"abcdef", -1, u"abcde~~~"},
        {"empty text", 5, u"", 0, u"0~~~~~~~"},
        {"count 0, empty text", 0, u"", 0, u"~~~~~~~~"},
        {"count 0, any text", 0, u"a", -1, u"~~~~~~~~"},
    };
    for (const CountedCase& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR buffer[kBufferUnits];
        std::fill(std::begin(buffer), std::end(buffer), kUntouched);
        EXPECT_EQ(FormatCountedW(buffer, c.count, u"%s", c.text.c_str()), c.result);
        EXPECT_EQ(shown(buffer, 8), c.destination);
    }
}

TEST(FormatCountedW, ImageNamesPathsAndFormatErrors) {
    WCHAR buffer[30];
    EXPECT_EQ(FormatCountedW(buffer, 30, u"payload%d.dat", 2), 12);
    EXPECT_EQ(std::u16string(buffer), u"payload2.dat");

    WCHAR path[256];
    EXPECT_EQ(FormatCountedW(path, 256, u"%s%s%s", u"C:\\images", u"\\", u"offer0.dat"), 20);
    EXPECT_EQ(std::u16string(path), u"C:\\images\\offer0.dat");

    // An unknown directive gives the same -1 as a cut text, so the result alone does not tell the
    // two apart.
    EXPECT_EQ(FormatCountedW(buffer, 30, u"%q"), -1);
}

} // namespace
