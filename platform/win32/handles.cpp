#include "platform/win32/handles.h"

#include <algorithm>
#include <atomic>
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

// One shard of the table, by handle value. Every wait and every SetEvent of
// every device looks a handle up; with one lock for the whole table, even
// shared, each lookup wrote the same lock word from every device's
// processors. Devices' handles are spread over the shards, so each lookup
// touches a lock few others do. A leaf lock: nothing else is taken while it
// is held; lookups only read, so they share it.
struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, Entry> entries;
};

constexpr std::size_t kShards = 32;

struct Table {
    std::atomic<std::uintptr_t> next_value{kFirstHandle};
    Shard shards[kShards];
    Shard& shard_of(std::uintptr_t value) { return shards[(value / kHandleStep) % kShards]; }
};

// Never destroyed, for the same reason as the clock's world.
Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

// Handles are numbered in the order they are made, so the serial follows
// from the value.
std::uint64_t serial_of(std::uintptr_t value) {
    return (value - kFirstHandle) / kHandleStep + 1;
}

} // namespace

HANDLE insert(std::shared_ptr<Object> object) {
    if (!object) {
        return nullptr;
    }
    Table& t = table();
    const std::uintptr_t value = t.next_value.fetch_add(kHandleStep);
    // Stays clear of INVALID_HANDLE_VALUE (all ones) by a wide margin.
    if (value > (UINTPTR_MAX >> 2)) {
        return nullptr;
    }
    Shard& shard = t.shard_of(value);
    std::lock_guard lock(shard.mutex);
    shard.entries.emplace(value, Entry{std::move(object), serial_of(value)});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> lookup(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Shard& shard = table().shard_of(value);
    std::shared_lock lock(shard.mutex);
    auto found = shard.entries.find(value);
    if (found == shard.entries.end()) {
        return nullptr;
    }
    return found->second.object;
}

bool close(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::shared_ptr<Object> released;
    Shard& shard = table().shard_of(value);
    {
        std::lock_guard lock(shard.mutex);
        auto found = shard.entries.find(value);
        if (found == shard.entries.end()) {
            return false;
        }
        released = std::move(found->second.object);
        shard.entries.erase(found);
    }
    // The object may be destroyed here, outside the table lock: a file's
    // destructor takes the share-mode lock.
    released.reset();
    return true;
}

std::vector<OpenHandle> open_handles() {
    std::vector<OpenHandle> result;
    for (Shard& shard : table().shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [value, entry] : shard.entries) {
            result.push_back(OpenHandle{value, entry.object->kind_name(), entry.serial});
        }
    }
    std::sort(result.begin(), result.end(),
              [](const OpenHandle& a, const OpenHandle& b) { return a.serial < b.serial; });
    return result;
}

std::size_t open_count() {
    std::size_t count = 0;
    for (Shard& shard : table().shards) {
        std::shared_lock lock(shard.mutex);
        count += shard.entries.size();
    }
    return count;
}

} // namespace hidcfu::platform::handles
