// The registry of one framework host: an in-memory tree under
// HKEY_LOCAL_MACHINE that loads from and saves to the text of .reg files
// ("Windows Registry Editor Version 5.00"), so a user can prepare a device's
// settings and inspect what the driver wrote.
//
// Keys and value names compare without regard to ASCII case and keep the case
// they were created with. Values are text (REG_SZ) or 32-bit numbers
// (REG_DWORD), the two kinds the driver writes, or any other kind a user's
// file holds (expandable text, text lists, 64-bit numbers, bytes), kept so
// that a saved registry gives them back. Keys and values keep their creation
// order, in memory and in saved text. The file format is reg_file.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hidcfu::wdf {

class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// REG_EXPAND_SZ: text that names environment variables, as paths often do;
// kept as written, never expanded.
struct ExpandString {
    std::u16string text;
    bool operator==(const ExpandString&) const = default;
};
// REG_MULTI_SZ: a list of texts.
struct MultiString {
    std::vector<std::u16string> texts;
    bool operator==(const MultiString&) const = default;
};
// REG_QWORD.
struct Qword {
    std::uint64_t number = 0;
    bool operator==(const Qword&) const = default;
};
// REG_BINARY (type 3), or the bytes of any other type number a file gives.
struct Binary {
    std::uint32_t type = 3;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Binary&) const = default;
};

class Registry {
public:
    // REG_SZ, REG_DWORD, then the kinds only a user's file brings.
    using Value =
        std::variant<std::u16string, std::uint32_t, ExpandString, MultiString, Qword, Binary>;
    // One value the driver assigned through the framework.
    struct Write {
        std::string key; // full path, "HKEY_LOCAL_MACHINE\..."
        std::string name;
        std::uint32_t value;
    };

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Paths name keys under the machine root and may start with
    // "HKEY_LOCAL_MACHINE\", "HKLM\" or "\Registry\Machine\".

    // Merges a .reg file's bytes (reg_file.h) into the tree; throws
    // RegistryError naming the source, the line and what was expected there,
    // and then leaves the tree unchanged.
    void load(std::string_view reg_bytes, std::string_view source = "registry text");
    void load_file(const std::filesystem::path& path);
    // The tree as .reg text (the 5.00 header, CRLF); a file of it holds
    // reg::file_bytes(save()).
    std::string save() const;
    void save_file(const std::filesystem::path& path) const;

    void create_key(std::string_view path);
    bool key_exists(std::string_view path) const;
    void set(std::string_view key, std::string_view name, Value value);
    void set_string(std::string_view key, std::string_view name, std::string_view utf8_text);
    std::optional<Value> get(std::string_view key, std::string_view name) const;
    // The values of a key in creation order; empty when the key is missing.
    std::vector<std::pair<std::string, Value>> values(std::string_view key) const;
    std::vector<std::string> subkeys(std::string_view key) const;

    // Values the driver assigned, in the order it assigned them.
    std::vector<Write> writes() const;
    void clear_writes();
    // The framework's assignment on the driver's behalf: sets and logs.
    void driver_assign(std::string_view key, std::string_view name, std::uint32_t value);

    // "HKEY_LOCAL_MACHINE\A\B" with the stored case, or nullopt when missing.
    std::optional<std::string> canonical(std::string_view path) const;

    struct Node;

private:
    mutable std::mutex mutex_; // leaf lock
    std::unique_ptr<Node> root_;
    std::vector<Write> writes_;
};

} // namespace hidcfu::wdf
