#include "platform/wdf/registry.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/host/input_file.h"
#include "platform/wdf/names.h"
#include "platform/wdf/reg_file.h"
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

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Takes the subtree apart with a list of its own, as clone() walks it,
    // so each key is destroyed with no children left to recurse into.
    ~Node() {
        std::vector<std::unique_ptr<Node>> pending = std::move(children);
        while (!pending.empty()) {
            std::unique_ptr<Node> last = std::move(pending.back());
            pending.pop_back();
            for (auto& child : last->children) {
                pending.push_back(std::move(child));
            }
            last->children.clear();
        }
    }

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
    // Walked with a list of its own rather than by recursion: how deep the
    // tree goes is up to the file it was loaded from.
    std::unique_ptr<Node> clone() const {
        auto copy = std::make_unique<Node>();
        std::vector<std::pair<const Node*, Node*>> pending{{this, copy.get()}};
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            to->name = from->name;
            to->values = from->values;
            for (const auto& child : from->children) {
                to->children.push_back(std::make_unique<Node>());
                pending.emplace_back(child.get(), to->children.back().get());
            }
        }
        return copy;
    }
};

namespace {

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
// Each saved key line repeats its whole path, so the path's length bounds the
// saved text at this times the number of keys; real paths are a few hundred.
constexpr std::size_t kMaxKeyPathCharacters = 16383;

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
    std::size_t length = 0;
    for (const auto part : parts) {
        length += part.size() + 1;
    }
    if (length > kMaxKeyPathCharacters) {
        return "its path is " + std::to_string(length) + " characters, and a key path is at most " +
               std::to_string(kMaxKeyPathCharacters);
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

// ---- .reg files -------------------------------------------------------------

// Applies one edit of a file to the staged tree.
void apply(Registry::Node* root, const reg::Edit& edit, std::string_view source) {
    const auto parts = split_path(edit.key);
    if (!parts) {
        reg::fail_at(source, edit.line,
                     "key \"" + shown_path(edit.key) +
                         "\": expected a key under HKEY_LOCAL_MACHINE, the only "
                         "hive this registry keeps");
    }
    if (auto problem = key_path_problem(*parts)) {
        reg::fail_at(source, edit.line, "key \"" + shown_path(edit.key) + "\": " + *problem);
    }
    switch (edit.kind) {
    case reg::Edit::Kind::open_key:
        make(root, edit.key);
        break;
    case reg::Edit::Kind::delete_key: {
        // Deleting a key takes its whole subtree; a missing key is no error,
        // as in the registry editor.
        if (parts->empty()) {
            reg::fail_at(source, edit.line, "the machine root itself cannot be deleted");
        }
        Registry::Node* parent = root;
        for (std::size_t i = 0; parent != nullptr && i + 1 < parts->size(); ++i) {
            parent = parent->child((*parts)[i]);
        }
        if (parent != nullptr) {
            std::erase_if(parent->children, [&](const auto& child) {
                return names::equal(child->name, parts->back());
            });
        }
        break;
    }
    case reg::Edit::Kind::set_value:
        make(root, edit.key)->set(edit.name, edit.value);
        break;
    case reg::Edit::Kind::delete_value:
        if (Registry::Node* node = find(root, edit.key)) {
            std::erase_if(node->values,
                          [&](const auto& value) { return names::equal(value.first, edit.name); });
        }
        break;
    }
}

// Every key under `top`, parents first and children in order, walked with a
// list of its own rather than by recursion, as clone() is.
void collect(const Registry::Node& top, const std::string& top_path,
             std::vector<reg::SavedKey>& out) {
    std::vector<std::pair<const Registry::Node*, std::string>> pending{{&top, top_path}};
    while (!pending.empty()) {
        auto [node, path] = std::move(pending.back());
        pending.pop_back();
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
            pending.emplace_back(child->get(), path + "\\" + (*child)->name);
        }
        out.push_back({std::move(path), node->values});
    }
}

} // namespace

Registry::Registry() : root_(std::make_unique<Node>()) {
    root_->name = std::string(kRootName);
}

Registry::~Registry() = default;

void Registry::load(std::string_view reg_bytes, std::string_view source) {
    const auto edits = reg::parse(
        {reinterpret_cast<const std::uint8_t*>(reg_bytes.data()), reg_bytes.size()}, source);
    std::lock_guard lock(mutex_);
    // Applied to a copy, so a refused file leaves the tree as it was.
    auto staged = root_->clone();
    for (const auto& edit : edits) {
        apply(staged.get(), edit, source);
    }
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
    std::vector<reg::SavedKey> keys;
    {
        std::lock_guard lock(mutex_);
        for (const auto& child : root_->children) {
            collect(*child, std::string(kRootName) + "\\" + child->name, keys);
        }
    }
    return reg::format(keys);
}

void Registry::save_file(const std::filesystem::path& path) const {
    const std::vector<std::uint8_t> bytes = reg::file_bytes(save());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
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
