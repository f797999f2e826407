// The C runtime heap as the driver module sees it. The driver's objects have
// malloc/calloc/realloc/free renamed to the hidcfu_driver_* calls below at
// build time, so every block the driver allocates is tracked and its
// allocations can fail on demand (fault site "malloc") without touching the
// heap of the platform, the tests or the C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
void* hidcfu_driver_malloc(size_t size);
void* hidcfu_driver_calloc(size_t count, size_t size);
void* hidcfu_driver_realloc(void* block, size_t size);
void hidcfu_driver_free(void* block);
}

namespace hidcfu::platform::heap {

struct Block {
    const void* address;
    std::size_t size;
    std::uint64_t serial; // allocation order since the process started
};

// Blocks the driver holds right now, in allocation order.
std::vector<Block> outstanding();
// A point in the allocation order: blocks allocated after it have a serial at
// least this large. The host takes one when it loads a module, so the leak
// report at unload names that module's blocks and not those an earlier load
// (or a test on purpose) left behind.
std::uint64_t mark();
// The blocks of outstanding() allocated since `since` was taken.
std::vector<Block> outstanding_since(std::uint64_t since);
std::size_t outstanding_bytes();
// The most bytes the driver held at once since the last reset_peak() (or
// since the process started): what a load or an update needed at its worst.
std::size_t peak_bytes();
// Starts a new peak from what the driver holds now.
void reset_peak();
// Frees of blocks the driver never allocated (or freed twice), since start.
std::uint64_t bad_frees();

} // namespace hidcfu::platform::heap
