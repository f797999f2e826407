// Counted UTF-16 strings of the NT runtime.
#include <windows.h>

#include <cstddef>

namespace {

// Upper case for the letters the driver's names can hold: Basic Latin and
// Latin-1. Beyond that, characters compare as they are.
WCHAR upcase(WCHAR c) {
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
