/*
 * Turns text into bounded numbers and 32-bit device ids, and ids back into text. Both parsers
 * strip an optional 0x and share one digit loop, which tells a bad character from a value that is
 * too large. Failures become a ToolError that opens with the caller's `what`.
 */
#include "tools/numbers.h"

#include <fmt/format.h>

#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    // Letters are decoded before the base is considered: in base 10, 'a' becomes 10, is not below
    // 10, and gives -1.
    return value < base ? value : -1;
}

bool has_hex_prefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Parses all of `digits` in `base`; false when a character is no digit or the
// value would pass `max` (then `too_large`; checked before each step, so
// nothing wraps).
bool parse_digits(std::string_view digits, int base, std::uint64_t max, std::uint64_t& value,
                  bool& too_large) {
    too_large = false;
    if (digits.empty()) {
        return false;
    }
    value = 0;
    for (char c : digits) {
        int digit = digit_value(c, base);
        if (digit < 0) {
            return false;
        }
        auto unit = static_cast<std::uint64_t>(digit);
        auto radix = static_cast<std::uint64_t>(base);
        // With max 255 in base 10, '256' fails at its last digit, as 250 is above 255 - 6 = 249.
        // The first test keeps value * radix from wrapping; the last covers a digit above max,
        // where max - unit would wrap.
        if (value > max / radix || value * radix > max - unit || unit > max) {
            too_large = true;
            return false;
        }
        value = value * radix + unit;
    }
    return true;
}

} // namespace

std::uint64_t parse_number(std::string_view text, std::uint64_t max, std::string_view what) {
    bool hex = has_hex_prefix(text);
    std::string_view digits = hex ? text.substr(2) : text;
    std::uint64_t value = 0;
    bool too_large = false;
    if (parse_digits(digits, hex ? 16 : 10, max, value, too_large)) {
        return value;
    }
    if (too_large) {
        throw ToolError(fmt::format("{}: {} is out of range (0 to {})", what, text, max));
    }
    // A lone "0x", an empty text, a sign or a space ends up here.
    throw ToolError(fmt::format("{}: '{}' is not a number (decimal, or hex with 0x)", what, text));
}

std::uint32_t parse_device_id(std::string_view text, std::string_view what) {
    auto colon = text.find(':');
    auto half = [&](std::string_view part, std::uint64_t& value) {
        if (has_hex_prefix(part)) {
            part.remove_prefix(2);
        }
        bool too_large = false;
        // Four hex digits cannot pass 0xFFFF, so too_large needs no look.
        return part.size() <= 4 && parse_digits(part, 16, 0xFFFF, value, too_large);
    };
    std::uint64_t vendor = 0;
    std::uint64_t product = 0;
    if (colon == std::string_view::npos || !half(text.substr(0, colon), vendor) ||
        !half(text.substr(colon + 1), product)) {
        throw ToolError(fmt::format(
            "{}: '{}' is not a device id: write VID:PID in hex, e.g. 1209:0001", what, text));
    }
    // 1209:0001 becomes 0x12090001, so ids order by vendor first, then product.
    return static_cast<std::uint32_t>(vendor << 16 | product);
}

std::string format_device_id(std::uint32_t id) {
    return fmt::format("{:04x}:{:04x}", id >> 16, id & 0xFFFF);
}

} // namespace hidcfu::tools
