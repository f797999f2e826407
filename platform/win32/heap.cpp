// The driver's heap: the real allocator underneath, every block on the books.
//
// The books let the verifier name each block a driver leaks (size and
// allocation order), and refuse frees of blocks the driver never got, which on
// a real heap would corrupt it silently.
#include "platform/win32/heap.h"

#include "platform/win32/faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace hidcfu::platform::heap {

namespace {

struct Entry {
    std::size_t size;
    std::uint64_t serial;
};

struct Books {
    std::mutex mutex;
    std::unordered_map<const void*, Entry> blocks;
    std::size_t bytes = 0;
    std::size_t peak = 0;
    std::uint64_t next_serial = 1;
    std::uint64_t bad_frees = 0;
};

Books& books() {
    static Books* const instance = new Books;
    return *instance;
}

// Caller holds the books' lock.
void record_locked(Books& b, const void* block, std::size_t size) {
    b.blocks.emplace(block, Entry{size, b.next_serial++});
    b.bytes += size;
    b.peak = std::max(b.peak, b.bytes);
}

void* allocate(std::size_t size, bool zeroed) {
    if (faults::should_fail("malloc")) {
        errno = ENOMEM;
        return nullptr;
    }
    // A request for no bytes still gets a block of its own: the caller may
    // hold it, compare it and free it like any other.
    const std::size_t real_size = std::max<std::size_t>(size, 1);
    void* block = zeroed ? std::calloc(1, real_size) : std::malloc(real_size);
    if (block == nullptr) {
        return nullptr;
    }
    Books& b = books();
    try {
        std::lock_guard lock(b.mutex);
        record_locked(b, block, size);
    } catch (...) {
        std::free(block);
        errno = ENOMEM;
        return nullptr;
    }
    return block;
}

} // namespace

std::vector<Block> outstanding() {
    return outstanding_since(0);
}

std::uint64_t mark() {
    Books& b = books();
    std::lock_guard lock(b.mutex);
    return b.next_serial;
}

std::vector<Block> outstanding_since(std::uint64_t since) {
    Books& b = books();
    std::vector<Block> result;
    {
        std::lock_guard lock(b.mutex);
        result.reserve(b.blocks.size());
        for (const auto& [address, entry] : b.blocks) {
            if (entry.serial >= since) {
                result.push_back(Block{address, entry.size, entry.serial});
            }
        }
    }
    std::sort(result.begin(), result.end(),
              [](const Block& x, const Block& y) { return x.serial < y.serial; });
    return result;
}

std::size_t outstanding_bytes() {
    Books& b = books();
    std::lock_guard lock(b.mutex);
    return b.bytes;
}

std::size_t peak_bytes() {
    Books& b = books();
    std::lock_guard lock(b.mutex);
    return b.peak;
}

void reset_peak() {
    Books& b = books();
    std::lock_guard lock(b.mutex);
    b.peak = b.bytes;
}

std::uint64_t bad_frees() {
    Books& b = books();
    std::lock_guard lock(b.mutex);
    return b.bad_frees;
}

} // namespace hidcfu::platform::heap

using namespace hidcfu::platform::heap;

extern "C" {

void* hidcfu_driver_malloc(size_t size) {
    return allocate(size, false);
}

void* hidcfu_driver_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate(count * size, true);
}

void* hidcfu_driver_realloc(void* block, size_t size) {
    if (block == nullptr) {
        return allocate(size, false);
    }
    Books& b = books();
    if (size == 0) {
        // As the driver's own C runtime does: a resize to nothing frees.
        hidcfu_driver_free(block);
        return nullptr;
    }
    {
        std::lock_guard lock(b.mutex);
        if (!b.blocks.contains(block)) {
            ++b.bad_frees;
            errno = EINVAL;
            return nullptr;
        }
    }
    if (hidcfu::platform::faults::should_fail("malloc")) {
        errno = ENOMEM;
        return nullptr; // the old block stays the caller's, untouched
    }
    std::lock_guard lock(b.mutex);
    auto found = b.blocks.find(block);
    if (found == b.blocks.end()) {
        // Freed by another thread meanwhile: a driver race, counted as such.
        ++b.bad_frees;
        return nullptr;
    }
    void* moved = std::realloc(block, size);
    if (moved == nullptr) {
        return nullptr;
    }
    b.bytes -= found->second.size;
    b.blocks.erase(found);
    try {
        record_locked(b, moved, size);
    } catch (...) {
        // The books could not grow: give the block back rather than hand out
        // one the verifier cannot see.
        std::free(moved);
        errno = ENOMEM;
        return nullptr;
    }
    return moved;
}

void hidcfu_driver_free(void* block) {
    if (block == nullptr) {
        return;
    }
    Books& b = books();
    std::lock_guard lock(b.mutex);
    auto found = b.blocks.find(block);
    if (found == b.blocks.end()) {
        ++b.bad_frees;
        return;
    }
    b.bytes -= found->second.size;
    b.blocks.erase(found);
    std::free(block);
}

} // extern "C"
