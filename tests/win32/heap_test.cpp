/*
 * Drives the driver heap through its malloc, calloc, realloc and free calls and compares the books
 * it keeps with what each test did. Those books may already hold entries when a test starts, so
 * the fixture records a baseline and later counts are checked as differences from it. Failures
 * come from a fault plan that the allocating calls share under the site name "malloc"; the fixture
 * clears it before and after each test. Tests give back what they took, which keeps one test's
 * blocks out of the next one's baseline.
 */
#include "platform/win32/faults.h"
#include "platform/win32/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace hidcfu::platform::heap {
namespace {

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Also restarts the call counts, so a plan can name calls by their position within the
        // test.
        faults::reset();
        blocks_before_ = outstanding().size();
        bytes_before_ = outstanding_bytes();
        bad_before_ = bad_frees();
    }
    void TearDown() override { faults::reset(); }

    std::size_t blocks_before_ = 0;
    std::size_t bytes_before_ = 0;
    std::uint64_t bad_before_ = 0;
};

TEST_F(HeapTest, BooksFollowEveryAllocationResizeAndFree) {
    void* a = hidcfu_driver_malloc(100);
    auto* b = static_cast<unsigned char*>(hidcfu_driver_calloc(8, 4));
    void* c = hidcfu_driver_malloc(7);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(b[i], 0) << i;
    }
    // 100 + 8 * 4 + 7 = 139: the books hold requested sizes, with no padding or header added.
    EXPECT_EQ(outstanding_bytes(), bytes_before_ + 139);

    std::memset(c, 0x5A, 7);
    auto* grown = static_cast<unsigned char*>(hidcfu_driver_realloc(c, 4096));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(grown[i], 0x5A) << i;
    }
    // The 4096 replaces the old 7 instead of adding to it.
    EXPECT_EQ(outstanding_bytes(), bytes_before_ + 100 + 32 + 4096);

    const auto blocks = outstanding();
    // Fatal on a mismatch, because the iterator arithmetic below needs at least three blocks.
    ASSERT_EQ(blocks.size(), blocks_before_ + 3);
    // In allocation order, a resized block counting as a new allocation.
    const auto tail = std::vector<Block>(blocks.end() - 3, blocks.end());
    EXPECT_EQ(tail[0].address, a);
    EXPECT_EQ(tail[0].size, 100u);
    EXPECT_EQ(tail[1].address, b);
    EXPECT_EQ(tail[2].address, grown);
    EXPECT_EQ(tail[2].size, 4096u);
    EXPECT_LT(tail[0].serial, tail[1].serial);
    EXPECT_LT(tail[1].serial, tail[2].serial);

    hidcfu_driver_free(a);
    hidcfu_driver_free(b);
    // Null is the success result here, and grown must not be freed again afterwards.
    EXPECT_EQ(hidcfu_driver_realloc(grown, 0), nullptr); // a resize to nothing frees
    EXPECT_EQ(outstanding().size(), blocks_before_);
    EXPECT_EQ(outstanding_bytes(), bytes_before_);
    EXPECT_EQ(bad_frees(), bad_before_);
}

TEST_F(HeapTest, ZeroByteBlocksAreDistinctAndFreeable) {
    void* first = hidcfu_driver_malloc(0);
    void* second = hidcfu_driver_malloc(0);
    void* third = hidcfu_driver_calloc(0, 16);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    // A set drops duplicates, so a size of 3 proves that the three addresses differ.
    EXPECT_EQ((std::set<void*>{first, second, third}).size(), 3u);
    EXPECT_EQ(outstanding().size(), blocks_before_ + 3);
    EXPECT_EQ(outstanding_bytes(), bytes_before_);
    hidcfu_driver_free(first);
    hidcfu_driver_free(second);
    hidcfu_driver_free(third);
    EXPECT_EQ(outstanding().size(), blocks_before_);
    EXPECT_EQ(bad_frees(), bad_before_);
}

TEST_F(HeapTest, FreesOfUnknownBlocksAreCountedAndNotPassedOn) {
    int on_stack = 0;
    void* block = hidcfu_driver_malloc(16);
    hidcfu_driver_free(nullptr); // allowed, not bad
    hidcfu_driver_free(&on_stack);
    // An address inside a live block does not name that block. The block must survive this call,
    // or the proper free below would count as bad too.
    hidcfu_driver_free(static_cast<char*>(block) + 1);
    hidcfu_driver_free(block);
    hidcfu_driver_free(block); // twice
    EXPECT_EQ(hidcfu_driver_realloc(&on_stack, 8), nullptr);
    // The four are the stack address, the interior address, the second free and the resize of the
    // stack address. The null free adds nothing.
    EXPECT_EQ(bad_frees(), bad_before_ + 4);
    EXPECT_EQ(outstanding().size(), blocks_before_);
}

TEST_F(HeapTest, InjectedFailuresCoverEveryAllocatingCall) {
    void* kept = hidcfu_driver_malloc(10);
    std::memset(kept, 0x11, 10);
    // Calls are counted from the fixture's reset, so the kept block's
    // allocation was call 1 and the plan starts right after it.
    faults::fail_from("malloc", 2);
    EXPECT_EQ(hidcfu_driver_malloc(10), nullptr);
    EXPECT_EQ(hidcfu_driver_calloc(2, 5), nullptr);
    EXPECT_EQ(hidcfu_driver_realloc(nullptr, 10), nullptr);
    // A failed resize leaves the old block with the caller, intact.
    EXPECT_EQ(hidcfu_driver_realloc(kept, 1000), nullptr);
    // One successful call plus four failed ones: malloc, calloc and both forms of realloc count at
    // the same site, and a failed call still counts as reached.
    EXPECT_EQ(faults::reached().at("malloc"), 5u);
    EXPECT_EQ(faults::injected(), 4u);
    ASSERT_EQ(outstanding().size(), blocks_before_ + 1);
    EXPECT_EQ(outstanding().back().size, 10u);
    EXPECT_EQ(static_cast<unsigned char*>(kept)[9], 0x11);
    faults::reset();
    hidcfu_driver_free(kept);
    EXPECT_EQ(outstanding().size(), blocks_before_);
}

TEST_F(HeapTest, OutstandingSinceAMarkNamesOnlyLaterBlocks) {
    void* earlier = hidcfu_driver_malloc(8); // left by an earlier load
    // Blocks booked after this point belong to the load; earlier is left out until it is resized.
    const std::uint64_t load = mark();
    void* freed = hidcfu_driver_malloc(16);
    void* leaked = hidcfu_driver_calloc(3, 8);
    void* moved = hidcfu_driver_realloc(earlier, 64); // resized after the mark
    hidcfu_driver_free(freed);

    const auto since = outstanding_since(load);
    ASSERT_EQ(since.size(), 2u);
    // Serial order puts leaked (3 * 8 = 24 bytes) before moved, whose resize gave it a newer place
    // in the books.
    EXPECT_EQ(since[0].address, leaked);
    EXPECT_EQ(since[0].size, 24u);
    EXPECT_EQ(since[1].address, moved);
    EXPECT_EQ(since[1].size, 64u);
    // A fresh mark hides both blocks although they are still outstanding.
    EXPECT_TRUE(outstanding_since(mark()).empty());
    EXPECT_EQ(outstanding().size(), blocks_before_ + 2);

    hidcfu_driver_free(leaked);
    hidcfu_driver_free(moved);
    EXPECT_TRUE(outstanding_since(load).empty());
}

// The peak is the most held at once, not the sum of what passed through: two
// blocks that never coexist count as the larger one.
TEST_F(HeapTest, ThePeakIsTheMostHeldAtOnceSinceItsReset) {
    reset_peak();
    // A reset brings the peak down to what is held now, which need not be zero.
    EXPECT_EQ(peak_bytes(), bytes_before_);
    void* first = hidcfu_driver_malloc(1000);
    void* second = hidcfu_driver_calloc(10, 30);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(peak_bytes(), bytes_before_ + 1300);
    hidcfu_driver_free(first);
    void* third = hidcfu_driver_malloc(800);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(peak_bytes(), bytes_before_ + 1300) << "1100 held now, 1300 before";
    void* grown = hidcfu_driver_realloc(third, 2000);
    ASSERT_NE(grown, nullptr);
    // 300 from second plus 2000 makes 2300. The old 800 bytes are not counted alongside their
    // replacement, which would have given 3100.
    EXPECT_EQ(peak_bytes(), bytes_before_ + 2300);
    hidcfu_driver_free(second);
    hidcfu_driver_free(grown);
    EXPECT_EQ(peak_bytes(), bytes_before_ + 2300) << "frees leave the peak";
    reset_peak();
    EXPECT_EQ(peak_bytes(), bytes_before_);
}

TEST_F(HeapTest, OverflowingCallocFails) {
    // The product does not fit in size_t, so the call must fail and book no block.
    EXPECT_EQ(hidcfu_driver_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(outstanding().size(), blocks_before_);
}

} // namespace
} // namespace hidcfu::platform::heap
