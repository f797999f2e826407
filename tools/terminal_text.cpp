/*
 * Walks the input one UTF-8 sequence at a time and builds an escaped copy of it. The helper
 * measures and validates the sequence at an offset. The caller then copies it, replaces it with an
 * escape, or, when the helper returns 0, escapes a single byte and tries again at the next one.
 */
#include "tools/terminal_text.h"

#include <fmt/format.h>

namespace hidcfu::tools {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    // `at` must be below text.size(), since the lead byte is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t code = 0;
    // C0, C1 and F5 to FF match no branch, because they could only start overlong or out-of-range
    // sequences.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // E0 80 80 has the right shape but decodes to 0, so it is rejected here.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = sequence_length(text, at);
        // Only one byte is consumed, so E2 82 41 becomes \xe2\x82A and the valid A survives.
        if (length == 0) {
            out += fmt::format("\\x{:02x}", lead);
            ++at;
            continue;
        }
        if (lead < 0x20 || lead == 0x7F) {
            out += fmt::format("\\u{:04x}", lead);
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // U+0080 to U+009F: CSI (U+009B) starts an escape sequence on
            // terminals that take 8-bit controls.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

} // namespace hidcfu::tools
