// The .reg file format as the Windows registry editor reads and writes it:
// UTF-16LE with a byte-order mark (what the editor exports) or ASCII/UTF-8,
// CRLF or LF, the "Windows Registry Editor Version 5.00" or "REGEDIT4"
// header, [key] and [-key] lines, "name"= and @= values of every kind the
// editor writes ("text", dword:, hex:, hex(2): expandable text, hex(7):
// text lists, hex(b): 64-bit numbers, hex(N): any other type), "name"=-
// deletions and hex lists continued over lines with a trailing backslash.
//
// The registry tree applies what a file asks for (registry.h); this file
// only turns bytes into edits and values back into text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wdf/registry.h"

namespace hidcfu::wdf::reg {

// What one [key] line or one value of a .reg file asks for.
struct Edit {
    enum class Kind { open_key, delete_key, set_value, delete_value };
    Kind kind = Kind::open_key;
    std::string key;  // as written in the file
    std::string name; // empty for the default value (@)
    Registry::Value value;
    int line = 0; // where the line (or its first part) stands, from 1
};

// The edits of a file in file order; throws RegistryError "SOURCE: line N:
// what is wrong, and what was expected there".
std::vector<Edit> parse(std::span<const std::uint8_t> bytes, std::string_view source);

// Throws RegistryError in the same form as parse().
[[noreturn]] void fail_at(std::string_view source, int line, const std::string& why);

// One key of a saved registry, in the order the file lists them.
struct SavedKey {
    std::string path; // "HKEY_LOCAL_MACHINE\..."
    std::vector<std::pair<std::string, Registry::Value>> values;
};

// The text the registry editor writes for these keys: the 5.00 header, CRLF
// line endings, a blank line after each key, long hex lists continued over
// lines. Throws RegistryError for a value that cannot be written (a line
// break in a name or a text, text that is not valid UTF-16).
std::string format(const std::vector<SavedKey>& keys);

// The bytes of a .reg file holding `text`: UTF-16LE after a byte-order mark,
// the form the registry editor both exports and reads beyond ASCII.
std::vector<std::uint8_t> file_bytes(std::string_view text);

} // namespace hidcfu::wdf::reg
