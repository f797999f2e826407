/*
 * Vets UTF-16 item names for use as file names and converts text between UTF-16 and UTF-8.
 * item_name_problem returns a description of the first problem it meets, or nothing. shown_name
 * escapes control characters and backslashes and passes the text between them through to_utf8. The
 * two converters treat bad input differently: to_utf8 replaces a lone surrogate and carries on,
 * while to_utf16 throws. The functions share no state, so they can be called in any order.
 */
#include "tools/package_format.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

bool is_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}
bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Touches a to z alone and ignores the locale, so other letters pass through unchanged.
char16_t ascii_upper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool is_reserved_device_name(std::u16string_view name) {
    static constexpr std::array<std::u16string_view, 4> plain = {u"CON", u"PRN", u"AUX", u"NUL"};
    std::u16string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) {
        return true;
    }
    // The length test comes first because it makes upper[3] a valid index. "com1" is refused,
    // while "COM0" and "COM10" are not matched.
    return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
           upper[3] >= u'1' && upper[3] <= u'9';
}

} // namespace

std::optional<std::string> item_name_problem(std::u16string_view name) {
    if (name.empty()) {
        return "the name is empty";
    }
    // Matches two dots anywhere, so "a..b" is refused as well as "..".
    if (name.find(u"..") != std::u16string_view::npos) {
        return "the name holds '..'";
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t unit = name[i];
        if (unit == u'/' || unit == u'\\') {
            return "the name holds a path separator";
        }
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
            return fmt::format("the name holds the control character U+{:04X}",
                               static_cast<unsigned>(unit));
        }
        if (std::u16string_view(u"<>:\"|?*").find(unit) != std::u16string_view::npos) {
            // The cast to char loses nothing, since each character in the searched set is ASCII.
            return fmt::format("the name holds '{}', which no Windows file name may hold",
                               static_cast<char>(unit));
        }
        if (is_surrogate(unit)) {
            bool paired =
                is_high_surrogate(unit) && i + 1 < name.size() && is_low_surrogate(name[i + 1]);
            if (!paired) {
                return fmt::format("the name holds the lone surrogate U+{:04X}",
                                   static_cast<unsigned>(unit));
            }
            // Steps over the low half of a valid pair; otherwise the next pass would report it as
            // a lone surrogate.
            ++i;
        }
    }
    if (is_reserved_device_name(name)) {
        return "the name is a reserved Windows device name";
    }
    return std::nullopt;
}

std::string shown_name(std::u16string_view name) {
    std::u16string safe;
    std::string out;
    for (char16_t unit : name) {
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == u'\\') {
            out += to_utf8(safe);
            safe.clear();
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
        } else {
            // Units are gathered into a run rather than converted singly, because to_utf8 must see
            // both halves of a surrogate pair together.
            safe += unit;
        }
    }
    return out + to_utf8(safe);
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (is_surrogate(text[i])) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // The shift binds tighter than the bitwise or. U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::u16string to_utf16(std::string_view text, std::string_view what) {
    std::u16string out;
    auto bad = [&] { return ToolError(fmt::format("{}: not valid UTF-8", what)); };
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; a stray continuation byte (0x80 to
        // 0xBF) or 0xF8 and above yields 0.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        // Checking the whole sequence against the end here keeps text[i + k] in range below.
        if (length == 0 || i + length > text.size()) {
            throw bad();
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                throw bad();
            }
            code = code << 6 | (next & 0x3F);
        }
        static constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
        // The table, indexed by length, refuses overlong forms: C0 AF decodes to 0x2F, below the
        // 0x80 that two bytes require. Encoded surrogates and values past U+10FFFF are refused
        // too.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw bad();
        }
        if (code >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

} // namespace hidcfu::tools
