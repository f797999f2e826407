#include "win32_fixture.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

using ClockTest = VirtualTimeTest;

TEST_F(ClockTest, SleepersWakeExactlyAtTheirOwnDeadlines) {
    // Out of order on purpose: time must visit each deadline, not just the last.
    const std::vector<Nanos> sleeps = {300 * kNanosPerMilli, 1, 100 * kNanosPerMilli,
                                       100 * kNanosPerMilli, 5000 * kNanosPerMilli};
    std::vector<Nanos> woke_at(sleeps.size(), -1);
    std::vector<std::thread> sleepers;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        sleepers.push_back(spawn_thread([&, i] {
            sleep_for(sleeps[i]);
            woke_at[i] = now();
        }));
    }
    for (auto& sleeper : sleepers) {
        join_thread(sleeper);
    }
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_EQ(woke_at[i], sleeps[i]) << "sleeper " << i;
    }
    EXPECT_EQ(now(), 5000 * kNanosPerMilli);
}

TEST_F(ClockTest, TimeStandsStillWhileAnyKnownThreadRuns) {
    // This test's thread became known on its first platform call and is
    // running; the sleeper alone being blocked must not move time.
    std::atomic<bool> sleeper_woke{false};
    const int known_before = clock_census().known;
    std::thread sleeper = spawn_thread([&] {
        sleep_for(10 * kNanosPerMilli);
        sleeper_woke = true;
    });
    while (clock_census().blocked < 1 && !sleeper_woke) {
        std::this_thread::yield();
    }
    EXPECT_EQ(clock_census().known, known_before + 1);
    EXPECT_FALSE(sleeper_woke);
    EXPECT_EQ(now(), 0);
    join_thread(sleeper);
    EXPECT_TRUE(sleeper_woke);
    EXPECT_EQ(now(), 10 * kNanosPerMilli);
}

TEST_F(ClockTest, SpawnedThreadIsKnownBeforeItRuns) {
    const int known_before = clock_census().known;
    WaitList gate;
    bool open = false;
    std::thread child = spawn_thread([&] {
        auto world = lock_world();
        while (!open) {
            block(world, gate, std::nullopt);
        }
    });
    EXPECT_EQ(clock_census().known, known_before + 1);
    {
        auto world = lock_world();
        open = true;
        gate.wake_all();
    }
    join_thread(child);
    EXPECT_EQ(clock_census().known, known_before);
}

TEST_F(ClockTest, UnknownThreadIsKnownFromFirstTouchUntilItExits) {
    const int known_before = clock_census().known;
    std::atomic<bool> touched{false};
    std::atomic<bool> release{false};
    std::thread outsider([&] {
        (void)now();
        touched = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    while (!touched) {
        std::this_thread::yield();
    }
    EXPECT_EQ(clock_census().known, known_before + 1);
    release = true;
    outsider.join();
    EXPECT_EQ(clock_census().known, known_before);
}

TEST_F(ClockTest, JoinLetsTimeAdvanceForTheJoinedThread) {
    std::thread child = spawn_thread([] { sleep_for(1000 * kNanosPerMilli); });
    join_thread(child);
    EXPECT_EQ(now(), 1000 * kNanosPerMilli);
    EXPECT_FALSE(child.joinable());
}

TEST_F(ClockTest, RegistrationScopeHoldsTimeBack) {
    const int known_before = clock_census().known;
    std::atomic<bool> registered{false};
    std::atomic<bool> sleeper_started{false};
    std::atomic<bool> sleeper_woke{false};
    bool held_back = false;
    // A thread the platform did not create: while its registration lives,
    // the test thread and the sleeper both blocking must not move time.
    std::thread helper([&] {
        ThreadRegistration registration;
        registered = true;
        while (!sleeper_started) {
            std::this_thread::yield();
        }
        while (clock_census().blocked < known_before + 1 && !sleeper_woke) {
            std::this_thread::yield();
        }
        held_back = !sleeper_woke && now() == 0;
    });
    while (!registered) {
        std::this_thread::yield();
    }
    EXPECT_EQ(clock_census().known, known_before + 1);
    std::thread sleeper = spawn_thread([&] {
        sleep_for(50 * kNanosPerMilli);
        sleeper_woke = true;
    });
    sleeper_started = true;
    join_thread(sleeper);
    helper.join();
    EXPECT_TRUE(held_back);
    EXPECT_EQ(now(), 50 * kNanosPerMilli);
    EXPECT_EQ(clock_census().known, known_before);
}

TEST_F(ClockTest, BlockWithNoDeadlineAnywhereWarnsOnceAndKeepsWaiting) {
    WaitList list;
    bool signalled = false;
    ::testing::internal::CaptureStderr();
    // Not a platform thread: it only watches the census, then signals.
    std::thread outsider([&] {
        for (;;) {
            const ClockCensus census = clock_census();
            if (census.known > 0 && census.blocked == census.known) {
                break;
            }
            std::this_thread::yield();
        }
        auto world = lock_world();
        signalled = true;
        list.wake_all();
    });
    {
        auto world = lock_world();
        while (!signalled) {
            block(world, list, std::nullopt);
        }
    }
    outsider.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "virtual clock: every known thread is blocked with no deadline\n");
    EXPECT_EQ(now(), 0);
}

TEST_F(ClockTest, BlockReportsTimeoutOrWake) {
    WaitList list;
    {
        auto world = lock_world();
        EXPECT_FALSE(block(world, list, now() + 7));
        EXPECT_EQ(now(), 7);
        // A deadline already past does not block at all.
        EXPECT_FALSE(block(world, list, now() - 1));
    }
    bool woken = false;
    std::thread waker = spawn_thread([&] {
        sleep_for(3);
        auto world = lock_world();
        woken = true;
        list.wake_all();
    });
    {
        auto world = lock_world();
        EXPECT_TRUE(block(world, list, now() + 1000));
        EXPECT_TRUE(woken);
        EXPECT_EQ(now(), 10);
    }
    join_thread(waker);
}

// wake_one hands a wake-up to one thread that still needs it: the others keep
// waiting, and a thread already woken through another of its lists is passed
// over rather than woken twice while the next one sleeps on to its time-out.
TEST_F(ClockTest, WakeOneWakesOneThreadThatNobodyWokeYet) {
    WaitList both_only;
    WaitList shared;
    struct Outcome {
        bool woken = false;
        Nanos at = -1;
    };
    Outcome outcomes[3];
    std::vector<std::thread> threads;
    const auto waiter = [&](int index, std::initializer_list<WaitList*> lists) {
        threads.push_back(spawn_thread([&, index, lists = std::vector<WaitList*>(lists)] {
            auto world = lock_world();
            outcomes[index].woken =
                block_any(world, std::span<WaitList* const>(lists), now() + 100);
            outcomes[index].at = now();
        }));
        settle(); // blocked before the next one, so the lists keep this order
    };
    waiter(0, {&both_only, &shared});
    waiter(1, {&shared});
    waiter(2, {&shared});
    {
        auto world = lock_world();
        both_only.wake_all();
        shared.wake_one();
    }
    for (std::thread& thread : threads) {
        join_thread(thread);
    }
    EXPECT_TRUE(outcomes[0].woken);
    EXPECT_EQ(outcomes[0].at, 0);
    EXPECT_TRUE(outcomes[1].woken) << "the wake-up went to a thread already woken";
    EXPECT_EQ(outcomes[1].at, 0);
    EXPECT_FALSE(outcomes[2].woken) << "one wake_one woke two threads";
    EXPECT_EQ(outcomes[2].at, 100);
}

// A reply due at the very instant a wait gives up must not be a coin toss:
// the wake-up of that instant runs first and the wait sees its signal. Left
// to the scheduler, about a third of these rounds would time out.
TEST_F(ClockTest, WakeUpsOfAnInstantRunBeforeItsTimeOuts) {
    constexpr int kRounds = 200;
    int sleeper_first = 0;
    int scheduled_first = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Nanos start = now();
        // A sleeper, as a device's latency is.
        ScopedHandle event = make_event(false, false);
        std::thread replier = spawn_thread([&] {
            Sleep(100);
            SetEvent(event.get());
        });
        sleeper_first += WaitForSingleObject(event.get(), 100) == WAIT_OBJECT_0 ? 1 : 0;
        EXPECT_EQ(now() - start, 100 * kNanosPerMilli);
        join_thread(replier);

        // A thread that blocks on its own work with a wake-up deadline.
        WaitList work;
        WaitList replies;
        bool replied = false;
        std::thread scheduled = spawn_thread([&] {
            auto world = lock_world();
            if (!block(world, work, start + 200 * kNanosPerMilli, Deadline::wake_up)) {
                replied = true;
                replies.wake_all();
            }
        });
        {
            auto world = lock_world();
            while (!replied && block(world, replies, start + 200 * kNanosPerMilli)) {
            }
            scheduled_first += replied ? 1 : 0;
        }
        EXPECT_EQ(now() - start, 200 * kNanosPerMilli);
        join_thread(scheduled);
    }
    EXPECT_EQ(sleeper_first, kRounds);
    EXPECT_EQ(scheduled_first, kRounds);
}

// An observer that settles sees everything due at its instant done, the
// time-outs that expire only after its own wake-up included, and time has
// not moved on towards the next deadline.
TEST_F(ClockTest, SettleReturnsOnceTheInstantIsDoneWithoutMovingTime) {
    std::vector<std::string> happened; // guarded by the world lock
    const auto record = [&](const char* what) {
        auto world = lock_world();
        happened.push_back(what);
    };
    std::thread later = spawn_thread([] { sleep_for(1000 * kNanosPerMilli); });
    WaitList never;
    std::thread waker = spawn_thread([&] {
        sleep_for(5 * kNanosPerMilli);
        record("wake-up");
    });
    std::thread timer = spawn_thread([&] {
        auto world = lock_world();
        EXPECT_FALSE(block(world, never, 5 * kNanosPerMilli));
        happened.push_back("time-out");
    });
    sleep_for(5 * kNanosPerMilli);
    {
        // Our own wake-up runs before the time-out of this instant expires.
        auto world = lock_world();
        EXPECT_EQ(std::count(happened.begin(), happened.end(), "time-out"), 0);
    }
    settle();
    {
        auto world = lock_world();
        std::vector<std::string> sorted = happened;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"time-out", "wake-up"}));
    }
    EXPECT_EQ(now(), 5 * kNanosPerMilli);
    join_thread(waker);
    join_thread(timer);
    settle(); // only the long sleeper is left, blocked on a later deadline
    EXPECT_EQ(now(), 5 * kNanosPerMilli);
    join_thread(later);
    EXPECT_EQ(now(), 1000 * kNanosPerMilli);
}

TEST(RealClockTest, TimedBlockEndsAndWakeCrossesThreads) {
    reset_clock(ClockMode::real);
    WaitList list;
    {
        auto world = lock_world();
        const Nanos start = now();
        EXPECT_FALSE(block(world, list, start + kNanosPerMilli));
        EXPECT_GE(now(), start + kNanosPerMilli);
    }
    bool done = false;
    std::thread waker = spawn_thread([&] {
        auto world = lock_world();
        done = true;
        list.wake_all();
    });
    {
        auto world = lock_world();
        while (!done) {
            block(world, list, std::nullopt);
        }
    }
    join_thread(waker);
    reset_clock(ClockMode::virtual_time);
}

// In real time a wake-up can land just as a timed wait gives up. Whichever
// wins, the signal must stay with the event for the next wait: a lost one
// would leave the exchange below waiting for ever.
TEST(RealClockTest, WakesRacingTimeoutsLoseNoSignal) {
    reset_clock(ClockMode::real);
    constexpr int kExchanges = 2000;
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    std::thread partner = spawn_thread([&] {
        for (int i = 0; i < kExchanges; ++i) {
            // A wait of 0 or 1 ms keeps the deadline close to every wake-up.
            while (WaitForSingleObject(ping, static_cast<DWORD>(i % 2)) == WAIT_TIMEOUT) {
            }
            SetEvent(pong);
        }
    });
    int answered = 0;
    for (int i = 0; i < kExchanges; ++i) {
        SetEvent(ping);
        answered += WaitForSingleObject(pong, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
    }
    join_thread(partner);
    EXPECT_EQ(answered, kExchanges);
    CloseHandle(ping);
    CloseHandle(pong);
    reset_clock(ClockMode::virtual_time);
}

} // namespace
} // namespace hidcfu::platform::testing
