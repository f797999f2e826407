// Counted UTF-16 strings of the NT runtime.
#include <windows.h>

#include <cstddef>
#include <locale.h>
#include <wctype.h>

namespace {

// Upper case of the Latin-1 letters, for when the host has no Unicode case
// table: all the driver's own names need.
WCHAR upcase_latin1(WCHAR c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7)) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c == 0x00FF) {
        return 0x0178; // y with diaeresis has its capital outside Latin-1
    }
    if (c == 0x00B5) {
        return 0x039C; // the micro sign folds to capital mu
    }
    return c;
}

// The host's Unicode case table (C.UTF-8), made once and kept for the process.
locale_t unicode_ctype() {
    static const locale_t instance = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return instance;
}

// Windows folds each UTF-16 unit by its simple upper-case mapping; a unit
// whose capital lies outside the basic plane, and a surrogate, stays as it is.
WCHAR upcase(WCHAR c) {
    if (c < 0x80) {
        return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 0x20) : c;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        return c;
    }
    const locale_t table = unicode_ctype();
    if (table == locale_t{}) {
        return upcase_latin1(c);
    }
    const wint_t upper = towupper_l(static_cast<wint_t>(c), table);
    return upper <= 0xFFFF ? static_cast<WCHAR>(upper) : c;
}

// The longest text a UNICODE_STRING can count, leaving room for the terminator
// in MaximumLength.
constexpr USHORT kMaxTextBytes = 0xFFFC;

} // namespace

extern "C" {

VOID WINAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) {
        return;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    std::size_t bytes = 0;
    while (SourceString[bytes / sizeof(WCHAR)] != 0 && bytes < kMaxTextBytes) {
        bytes += sizeof(WCHAR);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

BOOLEAN WINAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                     BOOLEAN CaseInSensitive) {
    if (String1 == nullptr || String2 == nullptr || String1->Length != String2->Length) {
        return FALSE;
    }
    const std::size_t count = String1->Length / sizeof(WCHAR);
    if (count != 0 && (String1->Buffer == nullptr || String2->Buffer == nullptr)) {
        return FALSE;
    }
    for (std::size_t i = 0; i < count; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = upcase(a);
            b = upcase(b);
        }
        if (a != b) {
            return FALSE;
        }
    }
    return TRUE;
}

} // extern "C"
