// What every fuzz target shares: a reader that takes fields off the front of
// the input, the check that stops the run on a broken invariant, and a guard
// that holds the driver's heap to what it was before the input ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/little_endian.h"
#include "platform/win32/heap.h"

// A broken invariant is a find like any crash: libFuzzer keeps the input and
// stops, and the message says which rule the input broke.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n  ", __FILE__, __LINE__,            \
                         #condition);                                                              \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace hidcfu::fuzz {

// Fields off the front of the input; past its end every field reads as 0, so
// a short input is still a whole case.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    std::size_t remaining() const { return size_ - position_; }

    std::uint8_t u8() { return empty() ? 0 : data_[position_++]; }
    std::uint16_t u16() {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to `count` bytes, fewer at the end of the input.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (count > remaining()) {
            count = remaining();
        }
        std::span<const std::uint8_t> out(data_ + position_, count);
        position_ += count;
        return out;
    }
    std::vector<std::uint8_t> copy(std::size_t count) {
        const auto view = bytes(count);
        return {view.begin(), view.end()};
    }
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// The driver frees every block it allocated for one input, and only those.
class DriverHeapGuard {
public:
    DriverHeapGuard()
        : bytes_(platform::heap::outstanding_bytes()), bad_frees_(platform::heap::bad_frees()) {}
    DriverHeapGuard(const DriverHeapGuard&) = delete;
    DriverHeapGuard& operator=(const DriverHeapGuard&) = delete;
    ~DriverHeapGuard() {
        FUZZ_CHECK(platform::heap::outstanding_bytes() == bytes_,
                   "the driver left %zu heap bytes behind",
                   platform::heap::outstanding_bytes() - bytes_);
        FUZZ_CHECK(platform::heap::bad_frees() == bad_frees_,
                   "the driver freed a block it did not own");
    }

private:
    std::size_t bytes_;
    std::uint64_t bad_frees_;
};

// Where a target that hands the driver or a tool a file keeps it: in memory
// where the machine offers it, since a file is written for every input.
inline std::filesystem::path scratch_parent() {
    std::error_code ignored;
    if (std::filesystem::is_directory("/dev/shm", ignored)) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

} // namespace hidcfu::fuzz
