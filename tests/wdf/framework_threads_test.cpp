// The framework's callback threads: work runs off the caller's stack, the
// pool grows while callbacks block on each other, a callback may run more
// framework work in place, and stopping lets queued work finish.
#include <gtest/gtest.h>

#include <atomic>

#include <windows.h>

#include "platform/wdf/framework_threads.h"
#include "platform/win32/clock.h"

namespace hidcfu::wdf {
namespace {

class FrameworkThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::reset_clock(platform::ClockMode::virtual_time); }
};

TEST_F(FrameworkThreadsTest, ACallbackWaitingForALaterOneDoesNotStarveIt) {
    FrameworkThreads threads(4);
    HANDLE second_ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE first_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(second_ran, nullptr);
    ASSERT_NE(first_done, nullptr);
    std::atomic<bool> first_on_pool{false};
    threads.post([&] {
        first_on_pool = on_framework_thread();
        // Blocks until a job queued behind it has run: a fixed single thread
        // would never get there.
        WaitForSingleObject(second_ran, INFINITE);
        SetEvent(first_done);
    });
    threads.post([&] { SetEvent(second_ran); });
    EXPECT_EQ(WaitForSingleObject(first_done, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(first_on_pool);
    EXPECT_FALSE(on_framework_thread());
    EXPECT_EQ(threads.thread_count(), 2u);
    threads.stop();
    CloseHandle(second_ran);
    CloseHandle(first_done);
}

TEST_F(FrameworkThreadsTest, RunWaitsAndRunsNestedWorkInPlace) {
    FrameworkThreads threads(1);
    int depth = 0;
    threads.run([&] {
        ++depth;
        // With one thread only, nested work must not queue behind itself.
        threads.run([&] { ++depth; });
    });
    EXPECT_EQ(depth, 2);
}

TEST_F(FrameworkThreadsTest, StopLetsQueuedWorkFinish) {
    std::atomic<int> ran{0};
    {
        FrameworkThreads threads(1);
        for (int i = 0; i < 5; ++i) {
            threads.post([&ran] {
                Sleep(10);
                ++ran;
            });
        }
        threads.stop();
        EXPECT_EQ(ran.load(), 5);
        EXPECT_EQ(platform::now(), 50 * platform::kNanosPerMilli);
    }
}

} // namespace
} // namespace hidcfu::wdf
