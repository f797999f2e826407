/*
 * Views counted strings without copying, so a view lasts only as long as the caller's buffer, and
 * compares narrow names byte by byte with ASCII letters folded to upper case.
 */
#include "platform/wdf/names.h"

namespace hidcfu::wdf::names {

std::optional<std::u16string_view> view(PCUNICODE_STRING string) {
    if (string == nullptr || string->Length % 2 != 0 ||
        (string->Length != 0 && string->Buffer == nullptr)) {
        return std::nullopt;
    }
    // Length counts bytes, so 6 gives a view of 3 characters.
    return std::u16string_view(string->Buffer, string->Length / 2);
}

bool equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto fold = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace hidcfu::wdf::names
