/*
 * Converts .reg files to edits and registry values to .reg text. Reading goes through decode(),
 * which brings the bytes to UTF-8, and then Parser, which walks the lines once and carries the
 * current key from each [key] line to the values below it. Writing goes through format(), which
 * renders each value with value_text(), and file_bytes(), which encodes the result. Both
 * directions use the same type numbers and little-endian byte order, and bad input ends in a
 * RegistryError, not in a partial result.
 */
#include "platform/wdf/reg_file.h"

#include <cstdio>

#include "platform/wdf/names.h"
#include "platform/win32/text.h"

namespace hidcfu::wdf::reg {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// Type numbers as the registry gives them, in hex(N): prefixes.
constexpr std::uint32_t kTypeText = 1;
constexpr std::uint32_t kTypeExpandText = 2;
constexpr std::uint32_t kTypeBinary = 3;
constexpr std::uint32_t kTypeDword = 4;
constexpr std::uint32_t kTypeTextList = 7;
constexpr std::uint32_t kTypeQword = 0xB;

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    // The size test comes first, so a text shorter than the prefix is a plain mismatch.
    return text.size() >= prefix.size() && names::equal(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // Only the back loses '\r': lines are split at '\n', so in a CRLF file the carriage return is
    // left at the end of each line.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Not a digit. Callers must test for this before they shift the result into a number.
    return -1;
}

// "found 'x'" for a message, or "found the end of the line".
std::string found(std::string_view text) {
    if (text.empty()) {
        return "found the end of the line";
    }
    // Quotes at most 12 bytes, so that a long line does not swamp the message.
    return "found '" + std::string(text.substr(0, std::min<std::size_t>(text.size(), 12))) + "'";
}

// Names and texts are kept as UTF-16, as the registry holds them, and saved
// as UTF-16: bytes that are not UTF-8 would load into a tree that no file
// can hold, so they are refused here, on their own line.
void check_utf8(std::string_view text, std::string_view source) {
    int line = 1;
    while (!text.empty()) {
        // Splitting at '\n' cannot cut a character in two, since UTF-8 uses that byte for nothing
        // but the line feed. The last line may lack one; then substr takes the rest.
        const auto end = text.find('\n');
        if (!platform::text::to_utf16(text.substr(0, end))) {
            fail_at(source, line,
                    "text that is not valid UTF-8: expected UTF-8, or UTF-16LE after the "
                    "byte-order mark FF FE");
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line;
    }
}

// The file's text as UTF-8, whichever of the editor's encodings it is in.
std::string decode(std::span<const std::uint8_t> bytes, std::string_view source) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        if (bytes.size() % 2 != 0) {
            fail_at(source, 1,
                    "UTF-16 text (it starts with the byte-order mark FF FE) of an odd number of "
                    "bytes: expected whole 16-bit code units");
        }
        std::u16string units;
        // Starts at 2 to skip the byte-order mark, which would otherwise become the first
        // character and spoil the header comparison.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            // Low byte first: 41 00 becomes 0x0041, 'A'.
            units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        }
        auto text = platform::text::to_utf8(units);
        if (!text) {
            fail_at(source, 1, "UTF-16 text with an unpaired surrogate: expected valid UTF-16");
        }
        return *text;
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        // Named separately because these bytes would otherwise reach the UTF-8 check and get a
        // less helpful message.
        fail_at(source, 1,
                "UTF-16 big-endian text (byte-order mark FE FF): expected UTF-16LE as the "
                "registry editor writes it, or UTF-8");
    }
    // Without a UTF-16 mark the bytes are taken as UTF-8, of which ASCII is a part. An empty file
    // also comes here and fails later, in Parser, for want of a header.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        // The UTF-8 mark has to go because read_header() compares the whole line.
        text.remove_prefix(3);
    }
    check_utf8(text, source);
    return std::string(text);
}

// Reads one text per object: the line counter and the header flag are not reset, and parse() moves
// the edits out at its end. Errors leave by exception through fail(), so the read methods return
// only on success.
class Parser {
public:
    explicit Parser(std::string_view source) : source_(source) {}

    std::vector<Edit> parse(std::string_view text) {
        while (!text.empty()) {
            std::string_view line = next_line(text);
            // Tested before the header, so blank lines and comments may stand above it.
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (!header_seen_) {
                read_header(line);
            } else if (line.front() == '[') {
                read_key(line);
            } else if (line.front() == '"' || line.front() == '@') {
                // A copy, because continuation lines are joined into it while the original text
                // stays a view. Values other than hex lists are never joined, so a backslash at
                // their end is left for read_value() to judge.
                std::string joined(line);
                const int first_line = line_;
                // A hex list may go on over lines that end in a backslash.
                while (joined.back() == '\\' && is_hex_value(joined) && !text.empty()) {
                    joined.pop_back();
                    joined += trim(next_line(text));
                }
                // By now line_ stands at the last joined line; this makes errors and the edit name
                // the first one.
                value_line_ = first_line;
                read_value(joined);
                // Back to 0, or later errors in key lines would be reported at this value's line.
                value_line_ = 0;
            } else {
                fail("expected a [key], a \"name\"= or @= value, or a ; comment, " + found(line));
            }
        }
        if (!header_seen_) {
            fail_at(source_, line_ == 0 ? 1 : line_,
                    "no header: expected \"" + std::string(kHeader5) + "\" or \"" +
                        std::string(kHeader4) + "\" as the first line");
        }
        return std::move(edits_);
    }

private:
    std::string_view next_line(std::string_view& text) {
        // Counts before the split, so line_ is the number of the line being returned, from 1.
        ++line_;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Advances the caller's view past the line feed, or to the end when there is none, which
        // is what ends the loop in parse().
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        return trim(line);
    }

    // A value continued over lines is named by its first line.
    [[noreturn]] void fail(const std::string& why) const {
        fail_at(source_, value_line_ != 0 ? value_line_ : line_, why);
    }

    void read_header(std::string_view line) {
        if (line == kHeader5) {
            // The header also decides how units_of() reads text given as hex: two bytes a unit
            // here, one byte a character under the older header.
            unicode_ = true;
        } else if (line == kHeader4) {
            unicode_ = false;
        } else {
            fail("expected the header \"" + std::string(kHeader5) + "\" or \"" +
                 std::string(kHeader4) + "\", " + found(line));
        }
        header_seen_ = true;
    }

    void read_key(std::string_view line) {
        // This also catches a line that is just "[", so the line has at least two characters when
        // the brackets are cut off below.
        if (line.back() != ']') {
            fail("a key line ends with ']', " + found(line.substr(line.size() - 1)));
        }
        std::string_view path = line.substr(1, line.size() - 2);
        Edit edit;
        edit.line = line_;
        if (!path.empty() && path.front() == '-') {
            edit.kind = Edit::Kind::delete_key;
            path.remove_prefix(1);
            // Values after a [-key] line have no key to go into; the empty key_ makes read_value()
            // refuse them until the next [key].
            key_.clear();
        } else {
            edit.kind = Edit::Kind::open_key;
            key_ = std::string(path);
        }
        // Checked after the '-' is removed, so that both [] and [-] are refused.
        if (path.empty()) {
            fail("expected a key path between the brackets");
        }
        edit.key = std::string(path);
        edits_.push_back(std::move(edit));
    }

    static bool is_hex_value(std::string_view line) {
        // For a quoted name the search includes the closing quote, so an '=' inside the name is
        // passed over: in "a=b"=hex:01 the match is at index 4 and the data starts at 6.
        const auto equals = line.front() == '@' ? line.find('=') : line.find("\"=");
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view data = line.substr(line.find('=', equals) + 1);
        return starts_with_folded(trim(data), "hex");
    }

    // A quoted text starting at text[0]; returns it unescaped and removes it
    // from `text`.
    std::string read_quoted(std::string_view& text, const std::string& what) {
        std::string out;
        // Starts at 1 because the caller has already seen the opening quote at index 0.
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                // Leaves the caller's view just behind the closing quote, where the '=' or the end
                // of the line is expected.
                text.remove_prefix(i + 1);
                return out;
            }
            if (c == '\\') {
                if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                    fail(what + ": '\\" +
                         (i + 1 < text.size() ? std::string(1, text[i + 1]) : std::string()) +
                         "' is not an escape: expected \\\\ for a backslash or \\\" for a quote");
                }
                // Takes the escaped character and steps over it, so that an escaped quote does not
                // end the text: a\"b is read as a"b.
                out.push_back(text[++i]);
                continue;
            }
            out.push_back(c);
        }
        fail(what + ": closing quote missing: expected '\"' before the end of the line");
    }

    void read_value(std::string_view line) {
        Edit edit;
        edit.line = value_line_;
        if (line.front() == '@') {
            // The name stays empty, which is how an edit marks the default value.
            line.remove_prefix(1);
        } else {
            edit.name = read_quoted(line, "value name");
        }
        const std::string what = "value \"" + (edit.name.empty() ? "@" : edit.name) + "\"";
        // The check waits until the name is read, so that the message can include it.
        if (key_.empty()) {
            fail(what + ": expected a [key] line before the first value of a key");
        }
        edit.key = key_;
        line = trim(line);
        if (line.empty() || line.front() != '=') {
            fail(what + ": expected '=' after the name, " + found(line));
        }
        line = trim(line.substr(1));
        // Only a bare - deletes; a quoted "-" is an ordinary text and goes on to read_data().
        if (line == "-") {
            edit.kind = Edit::Kind::delete_value;
        } else {
            edit.kind = Edit::Kind::set_value;
            edit.value = read_data(line, what);
        }
        edits_.push_back(std::move(edit));
    }

    Registry::Value read_data(std::string_view data, const std::string& what) {
        if (!data.empty() && data.front() == '"') {
            std::string text = read_quoted(data, what);
            // read_quoted() has moved data past the closing quote, so whatever is left here is
            // stray text.
            if (!trim(data).empty()) {
                fail(what + ": expected the end of the line after the closing quote, " +
                     found(trim(data)));
            }
            auto wide = platform::text::to_utf16(text);
            if (!wide) {
                fail(what + ": the text is not valid UTF-8");
            }
            return std::move(*wide);
        }
        if (starts_with_folded(data, "dword:")) {
            // 6 is the length of "dword:"; the 4 used below is that of "hex:" and of "hex(".
            return read_dword(data.substr(6), what);
        }
        if (starts_with_folded(data, "hex:")) {
            return typed(kTypeBinary, read_bytes(data.substr(4), what), what);
        }
        if (starts_with_folded(data, "hex(")) {
            const auto close = data.find("):");
            std::uint32_t type = 0;
            // For hex(b): the "):" is at index 5, which gives the one digit "b". The prefix is
            // four characters long, so close is at least 4 and the length cannot wrap. A missing
            // "):" gives no digits and fails in the next test.
            const std::string_view digits =
                close == std::string_view::npos ? std::string_view{} : data.substr(4, close - 4);
            // Eight hex digits fill exactly 32 bits, so the shifts below lose nothing.
            if (digits.empty() || digits.size() > 8) {
                fail(what + ": expected hex(TYPE): with TYPE 1 to 8 hex digits, " + found(data));
            }
            for (char c : digits) {
                if (hex_digit(c) < 0) {
                    fail(what + ": expected a hex digit in the type of hex(TYPE):, " +
                         found(std::string_view(&c, 1)));
                }
                type = type << 4 | static_cast<std::uint32_t>(hex_digit(c));
            }
            return typed(type, read_bytes(data.substr(close + 2), what), what);
        }
        const auto colon = data.find(':');
        // Without a colon the whole data is quoted as the type, since substr then runs to the end.
        fail(what + ": expected \"text\", dword:, hex:, hex(TYPE): or - (to delete), found type '" +
             std::string(data.substr(0, colon)) + "'");
    }

    std::uint32_t read_dword(std::string_view digits, const std::string& what) {
        if (digits.empty() || digits.size() > 8) {
            fail(what + ": expected a dword of 1 to 8 hex digits, " + found(digits));
        }
        std::uint32_t number = 0;
        for (char c : digits) {
            const int digit = hex_digit(c);
            if (digit < 0) {
                fail(what + ": '" + std::string(1, c) + "' is not a hex digit: expected 0-9, a-f");
            }
            // Digits are read as a number, highest first, unlike the bytes of a hex(4): list: "1f"
            // gives 1, then 1 * 16 + 15 = 31.
            number = number << 4 | static_cast<std::uint32_t>(digit);
        }
        return number;
    }

    // "xx,xx,..." with spaces allowed around the commas; empty for no bytes.
    std::vector<std::uint8_t> read_bytes(std::string_view list, const std::string& what) {
        std::vector<std::uint8_t> bytes;
        list = trim(list);
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view item = trim(list.substr(0, comma));
            // The size is tested before indexing, and -1 makes an empty, short or long item fail
            // as a bad digit does. Thus "1" is refused, not read as 01.
            const int high = item.size() == 2 ? hex_digit(item[0]) : -1;
            const int low = item.size() == 2 ? hex_digit(item[1]) : -1;
            if (high < 0 || low < 0) {
                fail(what + ": byte " + std::to_string(bytes.size()) +
                     " of the hex list: expected two hex digits, " + found(item));
            }
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
            // A comma promises another byte. Without this test "01," would end the loop and pass
            // as a complete list.
            if (trim(list).empty()) {
                fail(what + ": expected a byte after the last ','");
            }
        }
        return bytes;
    }

    // Text of a hex(1), hex(2) or hex(7) list: UTF-16LE in a 5.00 file, one
    // byte a character in a REGEDIT4 file.
    std::u16string units_of(const std::vector<std::uint8_t>& bytes, const std::string& what) {
        std::u16string units;
        if (!unicode_) {
            // Each byte is widened to one unit, so 41 becomes 'A' and any byte count is allowed.
            units.assign(bytes.begin(), bytes.end());
            return units;
        }
        if (bytes.size() % 2 != 0) {
            fail(what + ": " + std::to_string(bytes.size()) +
                 " bytes of UTF-16 text: expected an even number");
        }
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        }
        return units;
    }

    // Turns the raw bytes of a hex list into the kind of value that its type number calls for. The
    // fixed-size types check their length first, so a wrong count is an error and not a cut or
    // padded number.
    Registry::Value typed(std::uint32_t type, std::vector<std::uint8_t> bytes,
                          const std::string& what) {
        switch (type) {
        case kTypeText:
        case kTypeExpandText: {
            std::u16string text = units_of(bytes, what);
            // Ends the text at its first terminator: 41 00 00 00 in a 5.00 file gives "A". Bytes
            // without a terminator are kept whole.
            if (const auto end = text.find(u'\0'); end != std::u16string::npos) {
                text.resize(end);
            }
            if (type == kTypeText) {
                // A hex(1): list yields the same kind of value as a quoted text.
                return text;
            }
            return ExpandString{std::move(text)};
        }
        case kTypeTextList: {
            MultiString list;
            const std::u16string units = units_of(bytes, what);
            std::size_t from = 0;
            while (from < units.size()) {
                // The min turns "not found" into the end of the data, so a last text without a
                // terminator is still kept. The units A 0 B 0 0 give "A" from 0 to 1, "B" from 2
                // to 3, and an empty text at 4 that stops the loop.
                const auto end = std::min(units.find(u'\0', from), units.size());
                if (end == from) {
                    break; // the empty text that ends the list
                }
                list.texts.push_back(units.substr(from, end - from));
                from = end + 1;
            }
            return list;
        }
        case kTypeDword:
            if (bytes.size() != 4) {
                fail(what + ": hex(4): expected 4 bytes of a dword, found " +
                     std::to_string(bytes.size()));
            }
            // Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is made unsigned
            // before its shift, because one of 0x80 or more would not fit a signed int.
            return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                              static_cast<std::uint32_t>(bytes[3]) << 24);
        case kTypeQword: {
            if (bytes.size() != 8) {
                fail(what + ": hex(b): expected 8 bytes of a qword, found " +
                     std::to_string(bytes.size()));
            }
            std::uint64_t number = 0;
            // Runs from index 7 down to 0, so the last byte ends up highest. The test happens
            // before the decrement, which keeps the unsigned index from wrapping inside the body.
            for (std::size_t i = 8; i-- > 0;) {
                number = number << 8 | bytes[i];
            }
            return Qword{number};
        }
        default:
            // Plain binary and every type without a case of its own keep their number and bytes
            // unchanged, so value_text() can write them again.
            return Binary{type, std::move(bytes)};
        }
    }

    // A view, not a copy: the caller's text must outlive the parser.
    std::string_view source_;
    int line_ = 0;
    int value_line_ = 0; // the first line of the value being read, 0 between values
    bool header_seen_ = false;
    bool unicode_ = true;
    std::string key_; // the key values go into; empty before the first and after a [-key]
    std::vector<Edit> edits_;
};

// ---- writing ---------------------------------------------------------------

std::string quote(std::string_view raw, const std::string& where) {
    std::string out = "\"";
    for (char c : raw) {
        // The parser reads a quoted text within one line, so a break inside it could not be read
        // back.
        if (c == '\r' || c == '\n') {
            throw RegistryError(where + ": a line break cannot be saved in .reg text");
        }
        if (c == '\\' || c == '"') {
            // Escapes just the two characters that read_quoted() accepts after a backslash: C:\x
            // is written as "C:\\x".
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void append_units(std::vector<std::uint8_t>& bytes, std::u16string_view units) {
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    // Two zero bytes, one UTF-16 terminator, follow even an empty text. "A" becomes 41 00 00 00.
    bytes.push_back(0);
    bytes.push_back(0);
}

// "hex(2):41,00,..." continued over lines as the editor does: no line longer
// than 80 characters, each but the last ending in a backslash, the next
// indented by two spaces.
std::string hex_list(std::string line, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        const bool last = i + 1 == bytes.size();
        line += digits;
        // The last byte gets neither comma nor break, so a list never ends in a dangling
        // backslash. With no bytes at all the result is just the head.
        if (!last) {
            line += ",";
            // A line of 76 may still take three characters, "xx,", and the backslash, which makes
            // 80. Continuation lines start with two spaces and break after 25 bytes, at 2 + 75 =
            // 77.
            if (line.size() > 76) {
                out += line + "\\\r\n";
                line = "  ";
            }
        }
    }
    return out + line;
}

// Appends the data to head, which already holds the name and '='. Texts and 32-bit numbers have
// forms of their own; the other kinds are laid out as bytes and share hex_list(), which counts
// head in the length of the first line.
std::string value_text(std::string head, const Registry::Value& value, const std::string& where) {
    if (const auto* text = std::get_if<std::u16string>(&value)) {
        auto narrow = platform::text::to_utf8(*text);
        if (!narrow) {
            throw RegistryError(where + ": the text is not valid UTF-16");
        }
        return head + quote(*narrow, where);
    }
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
        char digits[16];
        // Padded to eight digits: 31 is written as dword:0000001f.
        std::snprintf(digits, sizeof digits, "dword:%08x", *number);
        return head + digits;
    }
    std::vector<std::uint8_t> bytes;
    if (const auto* expand = std::get_if<ExpandString>(&value)) {
        append_units(bytes, expand->text);
        return hex_list(head + "hex(2):", bytes);
    }
    if (const auto* list = std::get_if<MultiString>(&value)) {
        for (const auto& text : list->texts) {
            append_units(bytes, text);
        }
        // An empty text adds only its terminator, which closes the list: one text "A" gives 41 00
        // 00 00 00 00. An empty list is written as 00 00 and is read back as empty.
        append_units(bytes, u"");
        return hex_list(head + "hex(7):", bytes);
    }
    if (const auto* qword = std::get_if<Qword>(&value)) {
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first, the order in which typed() puts the number together again.
            bytes.push_back(static_cast<std::uint8_t>(qword->number >> (8 * i)));
        }
        return hex_list(head + "hex(b):", bytes);
    }
    // The last kind left; std::get throws if the value holds anything else.
    const auto& binary = std::get<Binary>(value);
    char type[16];
    // The longest result, with eight digits, is 14 characters and its terminator, which fits the
    // array.
    std::snprintf(type, sizeof type, "hex(%x):", binary.type);
    return hex_list(head + (binary.type == kTypeBinary ? std::string("hex:") : std::string(type)),
                    binary.bytes);
}

} // namespace

void fail_at(std::string_view source, int line, const std::string& why) {
    throw RegistryError(std::string(source) + ": line " + std::to_string(line) + ": " + why);
}

std::vector<Edit> parse(std::span<const std::uint8_t> bytes, std::string_view source) {
    // The decoded text is a temporary that lives until this statement ends. That is long enough,
    // since the edits own their strings and keep no views into it.
    return Parser(source).parse(decode(bytes, source));
}

std::string format(const std::vector<SavedKey>& keys) {
    std::string out = std::string(kHeader5) + "\r\n\r\n";
    for (const auto& key : keys) {
        out += "[" + key.path + "]\r\n";
        for (const auto& [name, value] : key.values) {
            const std::string where = "registry key \"" + key.path + "\", value \"" + name + "\"";
            // An empty name stands for the default value and is written as a bare @, without
            // quotes; a quoted name is escaped like any text.
            const std::string head = (name.empty() ? std::string("@") : quote(name, where)) + "=";
            out += value_text(head, value, where) + "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

std::vector<std::uint8_t> file_bytes(std::string_view text) {
    // The mark FF FE goes first; decode() takes the file for UTF-16 by it alone.
    std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
    const auto units = platform::text::to_utf16(text);
    if (!units) {
        throw RegistryError("registry text is not valid UTF-8");
    }
    for (char16_t unit : *units) {
        // Low byte first, to match the mark: the text "A" gives FF FE 41 00. Unlike
        // append_units(), no terminator is added, since a file ends with its last character.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

} // namespace hidcfu::wdf::reg
