// Numbers as a user types them on the command line or in a manifest: decimal
// or 0x hex, checked against the field they go into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hidcfu::tools {

// Parses decimal or 0x/0X hex. Throws ToolError naming `what` when the text is
// not a number or lies above `max`.
std::uint64_t parse_number(std::string_view text, std::uint64_t max, std::string_view what);

// "VID:PID", each half 1 to 4 hex digits (an optional 0x is accepted), as USB
// ids are written. Returns the 32-bit id the package selects sets by: vendor
// in the upper half.
std::uint32_t parse_device_id(std::string_view text, std::string_view what);

// 1209:0001
std::string format_device_id(std::uint32_t id);

} // namespace hidcfu::tools
