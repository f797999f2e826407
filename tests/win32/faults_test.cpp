/*
 * Checks the fault plans that decide, call by call, whether a named site fails. A test sets a
 * plan, drives should_fail, mostly through pattern, which turns the answers into a string of
 * marks, and compares that string and the counters with what the plan promises. Plans, counts,
 * hooks and the observer are state shared by the whole module, so the fixture resets them around
 * each test. Call numbers start at 1 after a reset, and a plan must be in place before the call it
 * names.
 */
#include "platform/win32/faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hidcfu::platform::faults {
namespace {

// Resets on both sides of a test: before, so that calls are numbered from 1, and after, so that no
// plan stays active for code that runs later in the same process.
class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

// Makes real calls, so the site's count moves on: a second pattern on the same site continues the
// numbering where the first stopped. An x marks a call told to fail, a dot one let through.
std::string pattern(std::string_view site, int calls) {
    std::string marks;
    for (int i = 0; i < calls; ++i) {
        marks += should_fail(site) ? 'x' : '.';
    }
    return marks;
}

TEST_F(FaultsTest, PlansFailTheChosenCallsOfTheirSiteOnly) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*plan)();
        const char* expected; // calls 1..8 of site "a"
    };
    const std::vector<Case> cases = {
        {"no plan", [] {}, "........"},
        {"third call", [] { fail_nth("a", 3); }, "..x....."},
        {"second and fifth", [] { fail_nth("a", 2), fail_nth("a", 5); }, ".x..x..."},
        {"from the sixth on", [] { fail_from("a", 6); }, ".....xxx"},
        {"from the first on", [] { fail_from("a", 1); }, "xxxxxxxx"},
        {"nth and from", [] { fail_nth("a", 1), fail_from("a", 7); }, "x.....xx"},
        {"another site's plan", [] { fail_from("b", 1); }, "........"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share site "a" within one test, so without this reset the second case would
        // start at call 9 with the earlier plans still set.
        reset();
        c.plan();
        EXPECT_EQ(pattern("a", 8), c.expected);
    }
}

TEST_F(FaultsTest, ReachedCountsEveryCallAndResetClearsPlansAndCounts) {
    fail_from("ReadFile", 2);
    pattern("ReadFile", 3);
    pattern("malloc", 5);
    EXPECT_EQ(reached(), (std::map<std::string, std::uint64_t>{{"ReadFile", 3}, {"malloc", 5}}));
    // Of the three ReadFile calls, the second and third fail; malloc has no plan and adds nothing.
    EXPECT_EQ(injected(), 2u);

    reset();
    EXPECT_TRUE(reached().empty());
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(pattern("ReadFile", 3), "...");
}

TEST_F(FaultsTest, ObserverSeesEveryCallInOrderAndHooksRunOnceOutsideTheLock) {
    std::vector<std::string> seen;
    observe([&](std::string_view site, std::uint64_t call) {
        seen.push_back(std::string(site) + "#" + std::to_string(call));
    });
    int hooked = 0;
    // The hook calls a site itself: it must run with the module's lock free.
    on_call("a", 2, [&] {
        ++hooked;
        (void)should_fail("c");
    });
    fail_nth("a", 2);
    std::string marks = pattern("a", 1);
    marks += pattern("b", 1);
    // These are calls 2 and 3 of "a", since the first pattern used call 1. They give x and a dot,
    // which with the two earlier dots makes "..x.".
    marks += pattern("a", 2);
    EXPECT_EQ(marks, "..x.");
    observe({});
    (void)should_fail("a");
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a#1", "b#1", "a#2", "c#1", "a#3"}));
    // A reset drops hooks that have not run.
    on_call("a", 5, [&] { ++hooked; });
    reset();
    // Six calls pass the fifth, where the dropped hook would have run and raised hooked to 2.
    EXPECT_EQ(pattern("a", 6), "......");
    EXPECT_EQ(hooked, 1);
}

TEST_F(FaultsTest, RandomPlanIsReplayedBySeedWhateverTheInterleaving) {
    constexpr int kCalls = 2000;
    fail_random(0.25, 42, "a");
    const std::string alone = pattern("a", kCalls);

    reset();
    fail_random(0.25, 42, "a");
    std::string interleaved;
    for (int i = 0; i < kCalls; ++i) {
        interleaved += should_fail("a") ? 'x' : '.';
        should_fail("b"); // another site's calls must not shift "a"'s draws
    }
    EXPECT_EQ(interleaved, alone);
    EXPECT_EQ(random_seed(), 42u);
    EXPECT_EQ(reached().at("b"), static_cast<std::uint64_t>(kCalls));

    // A rate of 0.25 over 2000 calls gives about 500 failures; the bounds accept 401 to 599. The
    // fixed seed makes the outcome repeatable.
    const auto failures = std::count(alone.begin(), alone.end(), 'x');
    EXPECT_GT(failures, kCalls / 5);
    EXPECT_LT(failures, kCalls * 3 / 10);

    reset();
    fail_random(0.25, 43, "a");
    EXPECT_NE(pattern("a", kCalls), alone);
}

TEST_F(FaultsTest, RandomPlanPrintsItsSeedWhenSet) {
    ::testing::internal::CaptureStderr();
    fail_random(0.25, 1234567890123ull, "ReadFile");
    fail_random(0.5, 9);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "faults: failing 0.25 of the calls of \"ReadFile\", seed 1234567890123\n"
              "faults: failing 0.5 of the calls of every site, seed 9\n");
    EXPECT_EQ(random_seed(), 9u);
}

TEST_F(FaultsTest, RandomPlanWithoutSiteCoversEverySite) {
    fail_random(1.0, 7);
    EXPECT_EQ(pattern("CreateEventW", 3), "xxx");
    EXPECT_EQ(pattern("malloc", 2), "xx");
    // Replaces the plan of rate 1.0 without a reset in between; were both in force, malloc would
    // go on failing.
    fail_random(0.0, 7);
    EXPECT_EQ(pattern("malloc", 2), "..");
}

TEST_F(FaultsTest, CountsStayExactUnderConcurrentCalls) {
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 5000;
    // Without a plan a call only counts itself, with no lock; with one it
    // is decided under the lock. Both must count every call.
    for (const bool planned : {true, false}) {
        SCOPED_TRACE(planned ? "with a plan" : "without a plan");
        reset();
        if (planned) {
            // The four threads make 20000 calls between them, so call 1234 is reached, and exactly
            // one thread, whichever it is, must see the failure.
            fail_nth("shared", 1234);
        }
        std::vector<std::thread> callers;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < kCallsEach; ++i) {
                    failures += should_fail("shared") ? 1 : 0;
                }
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(reached().at("shared"), static_cast<std::uint64_t>(kThreads * kCallsEach));
        EXPECT_EQ(failures, planned ? 1 : 0);
        EXPECT_EQ(injected(), planned ? 1u : 0u);
    }
}

TEST_F(FaultsTest, ANameIsCountedByWhatItSaysNotWhereItIsStored) {
    // One buffer holding one site's name, then another's: each call counts
    // for the name it held at the time, and a plan set later still applies.
    std::string name = "ReadFile";
    (void)should_fail(name);
    name = "Readfile";
    (void)should_fail(name);
    (void)should_fail(name);
    // Two calls have already counted for this spelling, so the next one is its third and fails,
    // although no plan existed when the count began.
    fail_nth("Readfile", 3);
    EXPECT_TRUE(should_fail(name));
    name = "ReadFile";
    EXPECT_FALSE(should_fail(name));
    EXPECT_EQ(reached(), (std::map<std::string, std::uint64_t>{{"ReadFile", 2}, {"Readfile", 3}}));
}

} // namespace
} // namespace hidcfu::platform::faults
