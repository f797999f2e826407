#include "platform/wdf/registry.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/host/input_file.h"
#include "platform/wdf/names.h"
#include "platform/win32/text.h"

namespace hidcfu::wdf {

namespace {
// A prepared registry is a few kilobytes; this is far past any that means
// something, and far below what would exhaust memory as a tree.
constexpr std::uint64_t kMaxRegistryFileSize = 64 * platform::host::kMiB;
} // namespace

struct Registry::Node {
    std::string name;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<std::string, Value>> values;

    Node* child(std::string_view wanted) const {
        for (const auto& candidate : children) {
            if (names::equal(candidate->name, wanted)) {
                return candidate.get();
            }
        }
        return nullptr;
    }
    Node* make_child(std::string_view wanted) {
        if (Node* existing = child(wanted)) {
            return existing;
        }
        children.push_back(std::make_unique<Node>());
        children.back()->name = std::string(wanted);
        return children.back().get();
    }
    Value* value(std::string_view wanted) {
        for (auto& [key, stored] : values) {
            if (names::equal(key, wanted)) {
                return &stored;
            }
        }
        return nullptr;
    }
    void set(std::string_view key, Value stored) {
        if (Value* existing = value(key)) {
            *existing = std::move(stored);
        } else {
            values.emplace_back(std::string(key), std::move(stored));
        }
    }
    std::unique_ptr<Node> clone() const {
        auto copy = std::make_unique<Node>();
        copy->name = name;
        copy->values = values;
        for (const auto& c : children) {
            copy->children.push_back(c->clone());
        }
        return copy;
    }
};

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && names::equal(text.substr(0, prefix.size()), prefix);
}

// The components of a key path below the machine root, or nullopt when the
// path names another root.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
    for (std::string_view root : {"HKEY_LOCAL_MACHINE", "HKLM", "\\Registry\\Machine"}) {
        if (starts_with_folded(path, root) &&
            (path.size() == root.size() || path[root.size()] == '\\')) {
            path.remove_prefix(root.size());
            std::vector<std::string_view> parts;
            while (!path.empty()) {
                if (path.front() == '\\') {
                    path.remove_prefix(1);
                    continue;
                }
                const auto end = path.find('\\');
                parts.push_back(path.substr(0, end));
                path.remove_prefix(end == std::string_view::npos ? path.size() : end);
            }
            return parts;
        }
    }
    return std::nullopt;
}

// Windows keeps keys at most 512 deep and names them in at most 255
// characters. Past those limits a file is hostile rather than prepared, and
// the tree, its saved text (every key line repeats the whole path) and the
// walks over it would grow without bound.
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxKeyNameCharacters = 255;

// A key path in a message: enough of it to find it, never all of a long one.
std::string shown_path(std::string_view path) {
    constexpr std::size_t kShown = 80;
    return path.size() <= kShown ? std::string(path) : std::string(path.substr(0, kShown)) + "...";
}

std::optional<std::string> key_path_problem(const std::vector<std::string_view>& parts) {
    if (parts.size() > kMaxKeyDepth) {
        return "it is " + std::to_string(parts.size()) + " keys deep, and a key is at most " +
               std::to_string(kMaxKeyDepth) + " deep";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].size() > kMaxKeyNameCharacters) {
            return "the name of key " + std::to_string(i + 1) + " is " +
                   std::to_string(parts[i].size()) + " characters, and a key name is at most " +
                   std::to_string(kMaxKeyNameCharacters);
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> require_path(std::string_view path) {
    auto parts = split_path(path);
    if (!parts) {
        throw RegistryError("registry key \"" + shown_path(path) +
                            "\": only HKEY_LOCAL_MACHINE is kept");
    }
    if (auto problem = key_path_problem(*parts)) {
        throw RegistryError("registry key \"" + shown_path(path) + "\": " + *problem);
    }
    return *parts;
}

Registry::Node* find(Registry::Node* root, std::string_view path) {
    auto parts = split_path(path);
    if (!parts) {
        return nullptr;
    }
    Registry::Node* node = root;
    for (auto part : *parts) {
        node = node->child(part);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

Registry::Node* make(Registry::Node* root, std::string_view path) {
    Registry::Node* node = root;
    for (auto part : require_path(path)) {
        node = node->make_child(part);
    }
    return node;
}

// ---- .reg text ------------------------------------------------------------

class Parser {
public:
    Parser(std::string_view source, Registry::Node* root) : source_(source), root_(root) {}

    void parse(std::string_view input) {
        if (input.substr(0, 3) == "\xEF\xBB\xBF") {
            input.remove_prefix(3);
        }
        bool header_seen = false;
        Registry::Node* key = nullptr;
        while (!input.empty()) {
            ++line_number_;
            const auto end = input.find('\n');
            std::string_view line = input.substr(0, end);
            input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
            line = trim(line);
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (!header_seen) {
                if (line != kHeader) {
                    fail("expected the header \"" + std::string(kHeader) + "\"");
                }
                header_seen = true;
                continue;
            }
            if (line.front() == '[') {
                key = parse_key(line);
            } else if (line.front() == '"' || line.front() == '@') {
                if (key == nullptr) {
                    fail("value outside of any [key]");
                }
                parse_value(line, key);
            } else {
                fail("neither a [key] nor a \"name\"=value line");
            }
        }
        if (!header_seen) {
            fail("empty text: the header \"" + std::string(kHeader) + "\" is missing");
        }
    }

private:
    static std::string_view trim(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            text.remove_prefix(1);
        }
        while (!text.empty() &&
               (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        return text;
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw RegistryError(std::string(source_) + ": line " + std::to_string(line_number_) + ": " +
                            why);
    }

    Registry::Node* parse_key(std::string_view line) {
        if (line.back() != ']') {
            fail("key line does not end with ']'");
        }
        std::string_view path = line.substr(1, line.size() - 2);
        if (!path.empty() && path.front() == '-') {
            fail("deleting keys ([-...]) is not supported");
        }
        const auto parts = split_path(path);
        if (!parts) {
            fail("key \"" + shown_path(path) + "\": only HKEY_LOCAL_MACHINE is kept");
        }
        if (auto problem = key_path_problem(*parts)) {
            fail("key \"" + shown_path(path) + "\": " + *problem);
        }
        return make(root_, path);
    }

    // A quoted string starting at text[0]; returns the unescaped text and
    // removes it from `text`.
    std::string parse_quoted(std::string_view& text, std::string_view what) {
        std::string out;
        std::size_t i = 1;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                text.remove_prefix(i + 1);
                return out;
            }
            if (c == '\\') {
                if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                    fail(std::string(what) + ": '\\" +
                         (i + 1 < text.size() ? std::string(1, text[i + 1]) : std::string()) +
                         "' is not an escape (write \\\\ for a backslash, \\\" for a quote)");
                }
                out.push_back(text[++i]);
                continue;
            }
            out.push_back(c);
        }
        fail(std::string(what) + ": closing quote missing");
    }

    void parse_value(std::string_view line, Registry::Node* key) {
        std::string name;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            name = parse_quoted(line, "value name");
        }
        const std::string what = "value \"" + (name.empty() ? std::string("@") : name) + "\"";
        line = trim(line);
        if (line.empty() || line.front() != '=') {
            fail(what + ": '=' missing after the name");
        }
        line = trim(line.substr(1));
        if (!line.empty() && line.front() == '"') {
            std::string data = parse_quoted(line, what);
            if (!trim(line).empty()) {
                fail(what + ": text after the closing quote");
            }
            auto wide = platform::text::to_utf16(data);
            if (!wide) {
                fail(what + ": the text is not valid UTF-8");
            }
            key->set(name, std::move(*wide));
            return;
        }
        if (starts_with_folded(line, "dword:")) {
            std::string_view digits = line.substr(6);
            if (digits.empty() || digits.size() > 8) {
                fail(what + ": a dword takes 1 to 8 hex digits");
            }
            std::uint32_t number = 0;
            for (char c : digits) {
                int digit = -1;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                }
                if (digit < 0) {
                    fail(what + ": '" + std::string(1, c) + "' is not a hex digit");
                }
                number = (number << 4) | static_cast<std::uint32_t>(digit);
            }
            key->set(name, number);
            return;
        }
        if (!line.empty() && line.front() == '-') {
            fail(what + ": deleting values (=-) is not supported");
        }
        const auto colon = line.find(':');
        fail(what + ": type \"" + std::string(line.substr(0, colon)) +
             "\" is not supported (only \"text\" and dword:)");
    }

    std::string_view source_;
    Registry::Node* root_;
    int line_number_ = 0;
};

std::string quote(std::string_view raw, std::string_view where) {
    std::string out = "\"";
    for (char c : raw) {
        if (c == '\r' || c == '\n') {
            throw RegistryError(std::string(where) + ": a line break cannot be saved in .reg text");
        }
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void save_node(const Registry::Node& node, const std::string& path, std::string& out) {
    out += "[" + path + "]\n";
    for (const auto& [name, value] : node.values) {
        const std::string where = "registry key \"" + path + "\", value \"" + name + "\"";
        out += name.empty() ? std::string("@") : quote(name, where);
        out += "=";
        if (const auto* number = std::get_if<std::uint32_t>(&value)) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "dword:%08x", *number);
            out += digits;
        } else {
            auto narrow = platform::text::to_utf8(std::get<std::u16string>(value));
            if (!narrow) {
                throw RegistryError(where + ": the text is not valid UTF-16");
            }
            out += quote(*narrow, where);
        }
        out += "\n";
    }
    out += "\n";
    for (const auto& child : node.children) {
        save_node(*child, path + "\\" + child->name, out);
    }
}

} // namespace

Registry::Registry() : root_(std::make_unique<Node>()) {
    root_->name = std::string(kRootName);
}

Registry::~Registry() = default;

void Registry::load(std::string_view reg_text, std::string_view source) {
    std::lock_guard lock(mutex_);
    // Parsed into a copy, so a refused text leaves the tree as it was.
    auto staged = root_->clone();
    Parser(source, staged.get()).parse(reg_text);
    root_ = std::move(staged);
}

void Registry::load_file(const std::filesystem::path& path) {
    std::vector<std::uint8_t> content;
    try {
        content = platform::host::read_input_file(path, kMaxRegistryFileSize, "a registry file");
    } catch (const platform::host::InputFileError& error) {
        throw RegistryError(std::string("registry file ") + error.what());
    }
    load(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
         "registry file \"" + path.string() + "\"");
}

std::string Registry::save() const {
    std::lock_guard lock(mutex_);
    std::string out = std::string(kHeader) + "\n\n";
    for (const auto& child : root_->children) {
        save_node(*child, std::string(kRootName) + "\\" + child->name, out);
    }
    return out;
}

void Registry::save_file(const std::filesystem::path& path) const {
    const std::string content = save();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) {
        throw RegistryError("registry file \"" + path.string() + "\": cannot be written");
    }
}

void Registry::create_key(std::string_view path) {
    std::lock_guard lock(mutex_);
    make(root_.get(), path);
}

bool Registry::key_exists(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return find(root_.get(), path) != nullptr;
}

void Registry::set(std::string_view key, std::string_view name, Value value) {
    std::lock_guard lock(mutex_);
    make(root_.get(), key)->set(name, std::move(value));
}

void Registry::set_string(std::string_view key, std::string_view name, std::string_view utf8_text) {
    auto wide = platform::text::to_utf16(utf8_text);
    if (!wide) {
        throw RegistryError("registry key \"" + std::string(key) + "\", value \"" +
                            std::string(name) + "\": the text is not valid UTF-8");
    }
    set(key, name, std::move(*wide));
}

std::optional<Registry::Value> Registry::get(std::string_view key, std::string_view name) const {
    std::lock_guard lock(mutex_);
    Node* node = find(root_.get(), key);
    if (node == nullptr) {
        return std::nullopt;
    }
    Value* value = node->value(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return *value;
}

std::vector<std::pair<std::string, Registry::Value>> Registry::values(std::string_view key) const {
    std::lock_guard lock(mutex_);
    Node* node = find(root_.get(), key);
    return node == nullptr ? std::vector<std::pair<std::string, Value>>{} : node->values;
}

std::vector<std::string> Registry::subkeys(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (Node* node = find(root_.get(), key)) {
        for (const auto& child : node->children) {
            names.push_back(child->name);
        }
    }
    return names;
}

std::vector<Registry::Write> Registry::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void Registry::clear_writes() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

void Registry::driver_assign(std::string_view key, std::string_view name, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    std::string path(kRootName);
    Node* node = root_.get();
    for (auto part : require_path(key)) {
        node = node->make_child(part);
        path += "\\" + node->name;
    }
    node->set(name, value);
    writes_.push_back(Write{path, std::string(name), value});
}

std::optional<std::string> Registry::canonical(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto parts = split_path(path);
    if (!parts) {
        return std::nullopt;
    }
    std::string out(kRootName);
    Node* node = root_.get();
    for (auto part : *parts) {
        node = node->child(part);
        if (node == nullptr) {
            return std::nullopt;
        }
        out += "\\" + node->name;
    }
    return out;
}

} // namespace hidcfu::wdf
