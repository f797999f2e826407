// Counted strings as the driver uses them: names built with
// RtlInitUnicodeString and compared, case-insensitively, with
// RtlEqualUnicodeString.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

UNICODE_STRING counted(const WCHAR* text) {
    UNICODE_STRING result{0x5A5A, 0x5A5A, nullptr};
    RtlInitUnicodeString(&result, text);
    return result;
}

TEST(CountedStringTest, InitCountsBytesUpToTheTerminatorAndBorrowsTheText) {
    const WCHAR name[] = u"offer0.dat";
    const UNICODE_STRING s = counted(name);
    EXPECT_EQ(s.Length, 20u);
    EXPECT_EQ(s.MaximumLength, 22u);
    EXPECT_EQ(s.Buffer, name);

    const WCHAR empty[] = u"";
    const UNICODE_STRING e = counted(empty);
    EXPECT_EQ(e.Length, 0u);
    EXPECT_EQ(e.MaximumLength, 2u);
    EXPECT_EQ(e.Buffer, empty);

    const UNICODE_STRING none = counted(nullptr);
    EXPECT_EQ(none.Length, 0u);
    EXPECT_EQ(none.MaximumLength, 0u);
    EXPECT_EQ(none.Buffer, nullptr);

    // Text the counts cannot hold is cut at the largest even length that
    // leaves room for the terminator.
    const std::u16string long_text(0x9000, u'x');
    const UNICODE_STRING cut = counted(long_text.c_str());
    EXPECT_EQ(cut.Length, 0xFFFCu);
    EXPECT_EQ(cut.MaximumLength, 0xFFFEu);

    RtlInitUnicodeString(nullptr, name); // refused quietly, nothing written
}

TEST(CountedStringTest, EqualComparesCountedTextWithOrWithoutCase) {
    struct Case {
        const char* name;
        const WCHAR* a;
        const WCHAR* b;
        bool equal_with_case;
        bool equal_without_case;
    };
    const std::vector<Case> cases = {
        {"same text", u"payload1.dat", u"payload1.dat", true, true},
        {"ASCII case", u"ZKCFUDAT.DAT", u"zkcfudat.dat", false, true},
        {"mixed case", u"Offer2.Dat", u"oFFER2.dAT", false, true},
        {"different letter", u"offer1.dat", u"offer2.dat", false, false},
        {"prefix is shorter", u"offer", u"offer0.dat", false, false},
        {"both empty", u"", u"", true, true},
        {"Latin-1 letters", u"r\u00e9sum\u00e9", u"R\u00c9SUM\u00c9", false, true},
        {"y with diaeresis", u"\u00ff", u"\u0178", false, true},
        {"Greek, final sigma too", u"\u03c3\u03bf\u03c2", u"\u03a3\u039f\u03a3", false, true},
        {"Cyrillic", u"\u0444\u0430\u0439\u043b", u"\u0424\u0410\u0419\u041b", false, true},
        // Folding goes to upper case, and the small sharp s has no simple
        // capital, so it never meets the capital sharp s.
        {"sharp s and its capital", u"\u00df", u"\u1e9e", false, false},
        // Each UTF-16 unit folds alone, so letters outside the basic plane
        // keep their case.
        {"Deseret letters", u"\U00010428", u"\U00010400", false, false},
        // Folding maps to upper case, so '[' (0x5B) and '{' (0x7B) stay apart
        // even though they differ by the case bit.
        {"case bit outside letters", u"[", u"{", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UNICODE_STRING a = counted(c.a);
        const UNICODE_STRING b = counted(c.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, FALSE) != FALSE, c.equal_with_case);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, TRUE) != FALSE, c.equal_without_case);
        EXPECT_EQ(RtlEqualUnicodeString(&b, &a, TRUE) != FALSE, c.equal_without_case);
    }
}

TEST(CountedStringTest, EqualReadsOnlyTheCountedPart) {
    // Text past Length is not part of the string, terminator or not.
    const WCHAR long_name[] = u"offer0.dat";
    UNICODE_STRING head = counted(long_name);
    head.Length = 5 * sizeof(WCHAR);
    const UNICODE_STRING offer = counted(u"OFFER");
    EXPECT_TRUE(RtlEqualUnicodeString(&head, &offer, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&head, &offer, FALSE));

    // Counted text may hold a NUL; it is compared like any other character.
    const WCHAR with_nul[] = {u'a', 0, u'b'};
    const WCHAR other_after_nul[] = {u'a', 0, u'c'};
    const UNICODE_STRING x{sizeof with_nul, sizeof with_nul, const_cast<PWSTR>(with_nul)};
    const UNICODE_STRING y{sizeof other_after_nul, sizeof other_after_nul,
                           const_cast<PWSTR>(other_after_nul)};
    EXPECT_FALSE(RtlEqualUnicodeString(&x, &y, TRUE));
    EXPECT_TRUE(RtlEqualUnicodeString(&x, &x, FALSE));
}

TEST(CountedStringTest, EqualRefusesMissingStringsAndBuffers) {
    const UNICODE_STRING name = counted(u"offer0.dat");
    const UNICODE_STRING no_buffer{20, 22, nullptr};
    const UNICODE_STRING empty_no_buffer = counted(nullptr);
    EXPECT_FALSE(RtlEqualUnicodeString(nullptr, &name, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&name, nullptr, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&name, &no_buffer, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&no_buffer, &no_buffer, TRUE));
    // Nothing counted needs no buffer.
    const UNICODE_STRING empty = counted(u"");
    EXPECT_TRUE(RtlEqualUnicodeString(&empty_no_buffer, &empty, TRUE));
}

} // namespace
} // namespace hidcfu::platform::testing
