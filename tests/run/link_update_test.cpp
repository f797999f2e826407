// A 256 KiB update over a full-speed link in virtual time, the twin of the
// link-bound benchmark: the host takes no time here, so the transaction must
// come out at exactly the least the link allows, frame for frame.
#include <gtest/gtest.h>

#include "platform/scratch_directory.h"
#include "sim/session/bulk_update.h"

namespace hidcfu::sim {
namespace {

TEST(LinkBoundUpdate, InVirtualTimeTakesExactlyTheLinksLeast) {
    ScratchDirectory images("hidcfu-link-update");
    constexpr std::size_t kPayload = 256 * 1024;
    const LinkConfig link{LinkSpeed::full, 1, 64, 0};
    const auto result = run_session(
        bulk_update_session(images.path(), kPayload, link, platform::ClockMode::virtual_time));

    ASSERT_EQ(result.devices.size(), 1u);
    const DeviceResult& device = result.devices[0];
    ASSERT_TRUE(result.complete()) << (device.problems.empty() ? "" : device.problems[0]);
    ASSERT_EQ(device.slots.size(), 1u);
    EXPECT_EQ(device.slots[0].bytes, kPayload);
    EXPECT_EQ(device.slots[0].flash_verified, true);
    ASSERT_EQ(device.transactions.size(), 1u);
    const TransactionTime& timed = device.transactions[0];

    // 262 144 bytes are 5041 full packets and one of 12: 5042 packets, after
    // offer commands 0 and 1 and the offer, before offer command 2.
    EXPECT_EQ(timed.exchanges, 3u + 5042u + 1u);
    ASSERT_TRUE(timed.link_minimum);
    EXPECT_EQ(timed.duration, *timed.link_minimum);
    // Worked out apart from the model's own sum: the first answer takes the
    // first poll after offer command 0's 42 917 ns transfer; every exchange
    // after it is sent at a frame start and answered at the next.
    const Nanos frame = 1'000'000;
    const Nanos first_answer = (timed.start + 42'917 + frame - 1) / frame * frame;
    EXPECT_EQ(timed.duration, first_answer - timed.start + 5045 * frame);
}

} // namespace
} // namespace hidcfu::sim
