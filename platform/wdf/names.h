// Names as the framework compares them: counted UTF-16 strings from the
// driver, registry names that ignore ASCII case.
#pragma once

#include <optional>
#include <string_view>

#include <windows.h>

namespace hidcfu::wdf::names {

// The text of a counted string, or nullopt when it is malformed (null, an odd
// byte length, or a length without a buffer).
std::optional<std::u16string_view> view(PCUNICODE_STRING string);
// Equal but for ASCII case, as registry names compare.
bool equal(std::string_view a, std::string_view b);

} // namespace hidcfu::wdf::names
