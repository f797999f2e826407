// Conversions between the driver's UTF-16 text and the host's UTF-8.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace hidcfu::platform::text {

// Null for text that is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> to_utf8(std::u16string_view utf16);
// Null for text that is not valid UTF-8.
std::optional<std::u16string> to_utf16(std::string_view utf8);

// Characters before the terminator of a NUL-terminated WCHAR string.
std::size_t length(const WCHAR* text);

} // namespace hidcfu::platform::text
