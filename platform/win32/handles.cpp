#include "platform/win32/handles.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace hidcfu::platform::handles {

namespace {

// Handle values step by 4 as on Windows, which keeps them clear of NULL and of
// INVALID_HANDLE_VALUE and makes an off-by-one handle an unknown handle.
constexpr std::uintptr_t kFirstHandle = 4;
constexpr std::uintptr_t kHandleStep = 4;

struct Entry {
    std::shared_ptr<Object> object;
    std::uint64_t serial;
};

struct Table {
    // A leaf lock: nothing else is taken while it is held. Every wait and
    // every SetEvent of every device looks a handle up, and lookups only
    // read, so they share it; only opening and closing a handle write.
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, Entry> entries;
    std::uintptr_t next_value = kFirstHandle;
    std::uint64_t next_serial = 1;
};

// Never destroyed, for the same reason as the clock's world.
Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

} // namespace

HANDLE insert(std::shared_ptr<Object> object) {
    if (!object) {
        return nullptr;
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Stays clear of INVALID_HANDLE_VALUE (all ones) by a wide margin.
    if (t.next_value > (UINTPTR_MAX >> 2)) {
        return nullptr;
    }
    const std::uintptr_t value = t.next_value;
    t.next_value += kHandleStep;
    t.entries.emplace(value, Entry{std::move(object), t.next_serial++});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> lookup(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Table& t = table();
    std::shared_lock lock(t.mutex);
    auto found = t.entries.find(value);
    if (found == t.entries.end()) {
        return nullptr;
    }
    return found->second.object;
}

bool close(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::shared_ptr<Object> released;
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        auto found = t.entries.find(value);
        if (found == t.entries.end()) {
            return false;
        }
        released = std::move(found->second.object);
        t.entries.erase(found);
    }
    // The object may be destroyed here, outside the table lock: a file's
    // destructor takes the share-mode lock.
    released.reset();
    return true;
}

std::vector<OpenHandle> open_handles() {
    std::vector<OpenHandle> result;
    Table& t = table();
    {
        std::shared_lock lock(t.mutex);
        result.reserve(t.entries.size());
        for (const auto& [value, entry] : t.entries) {
            result.push_back(OpenHandle{value, entry.object->kind_name(), entry.serial});
        }
    }
    std::sort(result.begin(), result.end(),
              [](const OpenHandle& a, const OpenHandle& b) { return a.serial < b.serial; });
    return result;
}

std::size_t open_count() {
    Table& t = table();
    std::shared_lock lock(t.mutex);
    return t.entries.size();
}

} // namespace hidcfu::platform::handles
