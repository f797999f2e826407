// The shared invariants on runs of the two arrivals: an undisturbed run holds
// every one of them, and each invariant, broken on purpose, is named by the
// checker, so a sweep that passes has really been judged.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/verifier.h"
#include "platform/win32/heap.h"
#include "tests/reliability/reliability_fixture.h"

namespace hidcfu::testing {
namespace {

// Worker start, the update event, the stop event.
const TraceCheck kWorkerUpdated{{18, 19, 20, 21, 22, 23}, {{18, {}}, {20, {}}, {23, {}}}};

TEST_F(ReliabilityTest, UndisturbedArrivalsHoldEveryInvariant) {
    for (const Arrangement arrangement : {Arrangement::directory, Arrangement::package_only}) {
        SCOPED_TRACE(arrangement_name(arrangement));
        arrange(arrangement);
        ArrivalRun run = run_arrival(arrangement);
        ASSERT_TRUE(run.class_driver_started);
        ASSERT_EQ(run.add_status, STATUS_SUCCESS);
        // The checker accepts flash that is either untouched or holds its payload, so an arrival
        // that updated nothing would pass. Naming each component as one that must commit closes
        // that way out.
        for (const auto& [component, payload] : run.judged.payloads) {
            run.judged.must_commit.push_back(component);
        }
        run.judged.trace = kWorkerUpdated;
        EXPECT_TRUE(update_invariants_hold(run.judged));
        EXPECT_EQ(run.injected, 0u);
        EXPECT_FALSE(run.sent.empty());
    }
}

// The image with its first run changed.
sim::FlashImage changed(const sim::FlashImage& image,
                        const std::function<void(sim::FlashRun&)>& change) {
    // Builds a new image from a copy of the runs, so a caller may assign the result over the image
    // it passed in. The image needs at least one run: front() on an empty list is undefined.
    std::vector<sim::FlashRun> runs = image.runs();
    change(runs.front());
    sim::FlashImage out;
    for (const sim::FlashRun& run : runs) {
        out.write(run.start_address, run.bytes);
    }
    return out;
}

// One way to break a run. The function gets its own copy of the clean record and either alters it
// or leaves something in the process itself, such as a heap block or a handle, which the test's
// loop has to clean up.
struct Spoil {
    const char* name;
    std::function<void(UpdateRun&)> spoil;
    const char* named; // what the checker's message must say
};

TEST_F(ReliabilityTest, EachBrokenInvariantIsNamed) {
    arrange(Arrangement::directory);
    // A handle the run finds open, which one case closes behind its back.
    HANDLE before = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(before, nullptr);
    ArrivalRun clean = run_arrival(Arrangement::directory);
    ASSERT_TRUE(update_invariants_hold(clean.judged));

    void* leaked = nullptr;
    HANDLE opened = nullptr;
    const std::vector<Spoil> spoils{
        {"a wrong byte in the payload",
         [](UpdateRun& run) {
             auto& payload = run.payloads.at(kMainComponent);
             // The first record starts at 0x00008000, so changing index 5 makes the mismatch
             // appear at 0x00008000 + 5 = 0x00008005.
             payload = changed(payload, [](sim::FlashRun& first) { first.bytes[5] ^= 0x01; });
         },
         "byte at 0x00008005 is"},
        {"a payload at another address",
         [](UpdateRun& run) {
             auto& payload = run.payloads.at(kMainComponent);
             payload = changed(payload, [](sim::FlashRun& first) { first.start_address += 1; });
         },
         "starts at 0x00008000"},
        {"a component that must commit and did not",
         [](UpdateRun& run) {
             run.payloads[kRadioComponent] = sim::FlashRun{0x1000, {1, 2, 3}};
             run.must_commit.push_back(kRadioComponent);
         },
         "component 0x20: flash must hold its payload"},
        {"flash changed where no payload was given", [](UpdateRun& run) { run.payloads.clear(); },
         "neither untouched nor its payload"},
        {"a slow removal", [](UpdateRun& run) { run.removal_took = ms(101); },
         "removal took 101 ms"},
        {"no removal", [](UpdateRun& run) { run.removal_took = -1; }, "never removed"},
        {"a driver heap block left", [&](UpdateRun&) { leaked = hidcfu_driver_malloc(24); },
         "driver heap block"},
        {"a handle left",
         [&](UpdateRun&) { opened = CreateEventW(nullptr, FALSE, FALSE, nullptr); },
         "handle(s) outlived removal"},
        {"a handle left where one found open was closed",
         [&](UpdateRun&) {
             // One handle goes and another comes, so the total stays the same and a comparison of
             // counts alone would miss it. Clearing `before` keeps the end of the test from
             // closing it twice.
             CloseHandle(before);
             before = nullptr;
             opened = CreateEventW(nullptr, FALSE, FALSE, nullptr);
         },
         "1 handle(s) outlived removal: event#"},
        {"a verifier finding",
         [](UpdateRun&) {
             wdf::verifier::report(wdf::verifier::FindingKind::request_completed_twice,
                                   "request #9", "a test");
         },
         "request completed twice"},
        {"a trace that differs",
         [](UpdateRun& run) {
             // Only 18, 20 and 21 are watched here, so the run's 23 stays out of the message. The
             // run logged 18 and 20 while 18 and 21 are expected, and the checker must print both
             // lists.
             run.trace =
                 TraceCheck{{18, 20, 21}, {{18, {}}, {21, status_bytes(STATUS_UNSUCCESSFUL)}}};
         },
         "trace events 18 20, expected 18 21(0xC0000001)"},
    };
    for (const Spoil& each : spoils) {
        SCOPED_TRACE(each.name);
        UpdateRun run = clean.judged;
        each.spoil(run);
        const auto judged = update_invariants_hold(run);
        EXPECT_FALSE(judged);
        // A failure alone is not enough: the message has to contain this case's text, so a failure
        // for another reason is caught.
        EXPECT_NE(std::string(judged.message()).find(each.named), std::string::npos)
            << judged.message();
        // Undone before the next case, since the checker also looks at the live heap, handles and
        // findings, and a leftover would show up in the next verdict. The pointer is null in cases
        // that left no block.
        hidcfu_driver_free(leaked);
        leaked = nullptr;
        if (opened != nullptr) {
            CloseHandle(opened);
            opened = nullptr;
        }
        wdf::verifier::clear();
    }
    if (before != nullptr) {
        CloseHandle(before);
    }
}

} // namespace
} // namespace hidcfu::testing
