// Shared set-up for the CFU host tests: no fault plans, and a check that
// every driver heap block a test caused is freed again by the end of it.
#pragma once

#include "platform/little_endian.h"
#include "platform/win32/faults.h"
#include "platform/win32/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hidcfu::cfu::testing {

class DriverHeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::faults::reset();
        blocks_before_ = platform::heap::outstanding().size();
        bad_frees_before_ = platform::heap::bad_frees();
    }
    void TearDown() override {
        platform::faults::reset();
        EXPECT_EQ(platform::heap::outstanding().size(), blocks_before_)
            << "a driver heap block was left behind";
        EXPECT_EQ(platform::heap::bad_frees(), bad_frees_before_)
            << "the driver freed a block it did not own";
    }
    std::size_t driver_blocks() const {
        return platform::heap::outstanding().size() - blocks_before_;
    }

private:
    std::size_t blocks_before_ = 0;
    std::uint64_t bad_frees_before_ = 0;
};

// Bytes whose value says where they sit, so a shifted or mixed-up copy shows.
inline std::vector<std::uint8_t> patterned_bytes(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

} // namespace hidcfu::cfu::testing
