// The rules an item name of an image package must keep to become a file
// name, and the UTF-8 forms the tools show and take. The layout itself is
// written by formats/package_writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hidcfu::tools {

// Why `name` cannot be an item name that extracts to "<name>.dat" in a
// directory, or nothing when it can: empty, a path separator, "..", a control
// character, a character Windows file names may not hold, a reserved device
// name, a lone surrogate.
std::optional<std::string> item_name_problem(std::u16string_view name);

// An item name as a person can read it whatever it holds, in UTF-8:
// characters that a terminal would act on, and the backslash, are written as
// \uXXXX.
std::string shown_name(std::u16string_view name);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD (item_name_problem refuses
// such names before one is used as a file name).
std::string to_utf8(std::u16string_view text);
// Throws ToolError naming `what` for invalid UTF-8.
std::u16string to_utf16(std::string_view text, std::string_view what);

} // namespace hidcfu::tools
