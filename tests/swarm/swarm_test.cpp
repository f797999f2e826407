// Swarm runs: seeded random devices, images, timings and faults, each through
// the loaded driver module in virtual time. Every run must leave the verifier
// clean, come back from removal in bounded time, and leave each component's
// flash untouched or holding exactly a payload offered to it; a plain run
// must also end exactly as its plan predicts.
//
// HIDCFU_SWARM_SEED=<n> replays one seed; HIDCFU_SWARM_RUNS=<n> sets how many
// seeds run (from HIDCFU_SWARM_FIRST, 1 unless told). A failure names its
// seed and what the seed drew; HIDCFU_SWARM_REPEAT=<n> runs a replayed seed n
// times over.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/faults.h"
#include "sim/cfu_protocol.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/update_invariants.h"
#include "tests/swarm/swarm_plan.h"

namespace hidcfu::testing {
namespace {

using swarm::Plan;

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') {
        ADD_FAILURE() << name << "=" << text << " is not a number";
        return fallback;
    }
    return value;
}

struct Figures {
    unsigned runs = 0;
    unsigned plain = 0;
    unsigned rough = 0;
    unsigned not_found = 0;
    unsigned arrivals = 0;
    unsigned commits = 0;
    unsigned early_removals = 0;
    std::vector<std::uint64_t> failed;
};

// One run of a plan: the fixture of the end-to-end tests, set up and torn
// down once per seed so every run starts from a fresh host and module.
class SwarmRun : public UpdateTest {
public:
    SwarmRun(const Plan& plan, bool replaying) : plan_(plan), replaying_(replaying) {}
    void TestBody() override {}

    void run(Figures& figures) {
        SetUp();
        if (!::testing::Test::HasFatalFailure()) {
            play(figures);
        }
        TearDown();
    }

private:
    void play(Figures& figures) {
        sim::DeviceEvents events;
        events.surprise_removal = [this] { vanished_ = true; };
        events.reset_requested = [this] { reset_asked_ = true; };
        swarm_device_ = std::make_shared<sim::CfuDevice>(plan_.device, std::move(events));
        for (const auto& [name, bytes] : plan_.directory) {
            write_image(name, bytes);
        }
        if (plan_.package_manifest) {
            try {
                write_package(*plan_.package_manifest, plan_.package_files);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the package does not build: " << error.what();
                return;
            }
        }

        swarm::DeviceModel model = swarm::initial_model(plan_);
        UpdateRun judged = begin_update_run(*swarm_device_);
        if (plan_.platform_fault_rate) {
            platform::faults::fail_random(*plan_.platform_fault_rate, plan_.seed);
        }
        // A device that asks for a reset is let back in once.
        for (int arrival = 0; arrival < 2; ++arrival) {
            reset_asked_ = false;
            Arrival* present = arrive_once();
            if (present == nullptr) {
                break;
            }
            ++figures.arrivals;
            ++figures_arrivals_;
            const bool reset_predicted = swarm::predict_arrival(plan_, model);
            if (plan_.removal_after_ms) {
                ++figures.early_removals;
                run_for(ms(*plan_.removal_after_ms));
            } else {
                run_for(ms(plan_.removal_bound_ms));
                if (!plan_.rough) {
                    EXPECT_EQ(reset_asked_.load(), reset_predicted) << "arrival " << arrival;
                    EXPECT_EQ(read_firmware_versions(), swarm::expected_versions(plan_, model))
                        << "arrival " << arrival;
                }
            }
            const Nanos asked = platform::now();
            const Nanos returned = leave(*present);
            const std::int64_t took_ms = (returned - asked) / platform::kNanosPerMilli;
            // Once the transaction is over the worker only waits for its stop.
            const std::int64_t bound_ms =
                plan_.rough || plan_.removal_after_ms ? plan_.removal_bound_ms : 0;
            EXPECT_LE(took_ms, bound_ms) << "removal of arrival " << arrival;
            judged.removal_took = std::max(judged.removal_took, returned - asked);
            if (!reset_asked_ || vanished_) {
                break;
            }
            swarm_device_->reboot();
            swarm::reboot_model(model);
        }
        const auto sites = platform::faults::reached();
        const std::uint64_t injected = platform::faults::injected();
        platform::faults::reset();
        if (replaying_) {
            // A replay shows what the run went through.
            std::printf("trace events:");
            for (const auto number : trace_numbers()) {
                std::printf(" %u", number);
            }
            std::printf("\nplatform faults injected: %llu\n",
                        static_cast<unsigned long long>(injected));
            for (const auto& [site, calls] : sites) {
                std::printf("  %s: %llu calls\n", site.c_str(),
                            static_cast<unsigned long long>(calls));
            }
            for (std::size_t i = 0; i < plan_.slots.size(); ++i) {
                for (const auto& stream : plan_.slots[i].any_stream) {
                    std::printf("  slot %zu may stream %s\n", i,
                                ::testing::PrintToString(stream).c_str());
                }
            }
            for (const auto& entry : swarm_device_->traffic()) {
                std::printf("  %6lld ms %s",
                            static_cast<long long>(entry.time / platform::kNanosPerMilli),
                            entry.kind == sim::TrafficKind::output_received ? "out"
                            : entry.kind == sim::TrafficKind::input_sent    ? "in "
                            : entry.kind == sim::TrafficKind::feature_sent  ? "ftr"
                                                                            : "drp");
                for (std::size_t b = 0; b < entry.report.size() && b < 17; ++b) {
                    std::printf(" %02X", entry.report[b]);
                }
                std::printf("\n");
            }
        }

        check_flash(figures);
        judge(judged, model);
        if (!plan_.rough) {
            check_plain(model);
            std::vector<std::uint16_t> slots;
            for (unsigned i = 0; i < figures_arrivals_; ++i) {
                const auto loads = swarm::expected_slot_events(plan_);
                slots.insert(slots.end(), loads.begin(), loads.end());
            }
            EXPECT_EQ(trace_numbers({11, 12, 13, 14, 15, 16, 17}), slots);
        }
    }

    // Starts a class driver over the device and adds the filter device. With
    // platform faults either may fail; that arrival then never happens.
    Arrival* arrive_once() {
        auto arrival = std::make_unique<Arrival>();
        arrival->class_driver = std::make_shared<hid::ClassDriver>(swarm_device_);
        const NTSTATUS started = arrival->class_driver->start();
        if (!plan_.platform_fault_rate) {
            EXPECT_EQ(started, STATUS_SUCCESS) << arrival->class_driver->start_error();
        }
        if (!NT_SUCCESS(started)) {
            return nullptr;
        }
        const auto added = add_device(arrival->class_driver);
        if (!plan_.platform_fault_rate) {
            EXPECT_EQ(added.status, STATUS_SUCCESS);
        }
        if (!NT_SUCCESS(added.status)) {
            arrival->class_driver->stop();
            return nullptr;
        }
        arrival->id = added.device;
        arrival->present = true;
        arrived_.push_back(std::move(arrival));
        return arrived_.back().get();
    }

    // The checks every update run of the suite shares: the books after the
    // removal, its time, the flash, the device's notes, the worker's events.
    void judge(UpdateRun& judged, const swarm::DeviceModel& model) {
        InvariantLimits limits;
        limits.protocol_errors_allowed = plan_.rough;
        limits.removal_limit =
            ms(plan_.rough || plan_.removal_after_ms ? plan_.removal_bound_ms : 0);
        if (arrived_.empty()) {
            judged.removal_took = 0; // no arrival, nothing to remove
        }
        if (plan_.rough) {
            // A component may take any payload offered to it (check_flash
            // judges which); the one it holds is the one it may hold.
            for (const auto& component : swarm_device_->summary().components) {
                if (component.committed) {
                    judged.payloads[component.id] = *component.committed;
                }
            }
        } else {
            judged.payloads = model.committed;
            for (const auto& [id, flash] : model.committed) {
                judged.must_commit.push_back(id);
            }
            TraceCheck trace{kWorkerEvents, {}};
            for (unsigned i = 0; i < figures_arrivals_; ++i) {
                for (const std::uint16_t number : swarm::expected_worker_events(plan_)) {
                    trace.expected.push_back({number, std::nullopt});
                }
            }
            judged.trace = trace;
        }
        judged.events = trace_events();
        EXPECT_TRUE(update_invariants_hold(judged, limits));
    }

    // Whatever happened, a component's flash is untouched or holds exactly
    // the stream of a payload that came with an offer for it.
    void check_flash(Figures& figures) {
        for (const auto& component : swarm_device_->summary().components) {
            if (!component.committed) {
                continue;
            }
            ++figures.commits;
            bool offered = false;
            for (const auto& slot : plan_.slots) {
                for (const std::uint8_t id : slot.any_component) {
                    if (id != component.id) {
                        continue;
                    }
                    for (const auto& stream : slot.any_stream) {
                        offered = offered || stream == *component.committed;
                    }
                }
            }
            EXPECT_TRUE(offered) << "component " << int{component.id} << " committed "
                                 << ::testing::PrintToString(*component.committed)
                                 << ", which no payload offered to it streams";
        }
    }

    void check_plain(const swarm::DeviceModel& model) {
        const sim::DeviceSummary summary = swarm_device_->summary();
        EXPECT_EQ(summary.offers, model.offers);
        EXPECT_EQ(summary.content_packets, model.packets);
        std::map<std::uint8_t, sim::FlashImage> committed;
        for (const auto& component : summary.components) {
            if (component.committed) {
                committed[component.id] = *component.committed;
            }
        }
        EXPECT_EQ(committed, model.committed);
        // Each offer leaves as the image's first 16 bytes under the offer
        // report id, with the host's token in place of the image's byte 3.
        std::vector<Bytes> offers_sent;
        for (const auto& entry : swarm_device_->traffic()) {
            const Bytes report(entry.report.begin(), entry.report.end());
            if (entry.kind == sim::TrafficKind::output_received && report.size() == 17 &&
                report[3] != sim::kOfferInformationId) {
                offers_sent.push_back(report);
            }
        }
        std::vector<Bytes> offers_expected;
        for (unsigned i = 0; i < figures_arrivals_ && plan_.discoverable &&
                             plan_.offers_reach_device && plan_.answers_readable;
             ++i) {
            for (const auto& slot : plan_.slots) {
                if (slot.offered) {
                    Bytes report{plan_.device.reports.layout.offer_id};
                    report.insert(report.end(), slot.offer.begin(), slot.offer.begin() + 16);
                    report[4] = 0xAD;
                    offers_expected.push_back(report);
                }
            }
        }
        EXPECT_EQ(offers_sent, offers_expected);
        if (!plan_.discoverable) {
            // A collection without the five reports is left alone.
            EXPECT_EQ(swarm_device_->traffic().size(), 0u);
            EXPECT_EQ(summary.version_reads, 0u);
        }
    }

    const Plan& plan_;
    const bool replaying_;
    std::shared_ptr<sim::CfuDevice> swarm_device_;
    std::vector<std::unique_ptr<Arrival>> arrived_;
    unsigned figures_arrivals_ = 0;
    std::atomic<bool> vanished_{false};
    std::atomic<bool> reset_asked_{false};
};

std::size_t failed_parts() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::size_t failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

void run_seed(std::uint64_t seed, Figures& figures, bool replaying = false) {
    const Plan plan = swarm::draw_plan(seed);
    SCOPED_TRACE(plan.summary + " (HIDCFU_SWARM_SEED=" + std::to_string(seed) + " replays it)");
    const std::size_t before = failed_parts();
    {
        SwarmRun run(plan, replaying);
        run.run(figures);
    }
    ++figures.runs;
    ++(plan.rough ? figures.rough : figures.plain);
    figures.not_found += plan.discoverable ? 0 : 1;
    if (failed_parts() != before) {
        figures.failed.push_back(seed);
    }
}

TEST(Swarm, SeededRunsKeepTheirInvariants) {
    Figures figures;
    const std::uint64_t only = environment_number("HIDCFU_SWARM_SEED", 0);
    if (only != 0) {
        // A race that shows once in many runs may need the seed again and
        // again; only the first run prints what it went through.
        const std::uint64_t repeat = environment_number("HIDCFU_SWARM_REPEAT", 1);
        for (std::uint64_t i = 0; i < repeat; ++i) {
            run_seed(only, figures, i == 0);
        }
    } else {
        const std::uint64_t first = environment_number("HIDCFU_SWARM_FIRST", 1);
        const std::uint64_t runs = environment_number("HIDCFU_SWARM_RUNS", 150);
        for (std::uint64_t seed = first; seed < first + runs; ++seed) {
            run_seed(seed, figures);
        }
    }
    std::string failed;
    for (const std::uint64_t seed : figures.failed) {
        failed += " " + std::to_string(seed);
    }
    std::printf("swarm: %u runs (%u plain, %u rough), %u arrivals, %u collections without the "
                "five reports, %u early removals, %u components committed; failed seeds:%s\n",
                figures.runs, figures.plain, figures.rough, figures.arrivals, figures.not_found,
                figures.early_removals, figures.commits, failed.empty() ? " none" : failed.c_str());
    EXPECT_TRUE(figures.failed.empty()) << "failed seeds:" << failed;
}

// Seeds that once found a defect, run every time whatever the count.
struct FoundSeed {
    std::uint64_t seed;
    const char* found;
};
const FoundSeed kFoundSeeds[] = {
    {1055531, "an accept read after an offer the class driver refused streamed that slot's "
              "payload into the flash of the offer the device had accepted before"},
};

TEST(Swarm, SeedsThatFoundDefectsStayClean) {
    Figures figures;
    for (const FoundSeed& row : kFoundSeeds) {
        SCOPED_TRACE(row.found);
        run_seed(row.seed, figures);
    }
    EXPECT_TRUE(figures.failed.empty());
}

} // namespace
} // namespace hidcfu::testing

namespace hidcfu::testing {
namespace {

// What the swarm found, each as the smallest run that shows it.
class SwarmFindings : public UpdateTest {};

// The main offer is accepted but answered after its read gave up, so its
// slot is skipped and the device keeps the offer open. Once found, the radio
// offer never reached the device (the class driver refused it), and its read
// took the main offer's late accept; streaming there committed the radio's
// payload into the main component's flash. Now no offer follows a read that
// gave up: the fourth output report is the end of the list, which the class
// driver refuses, and nothing is streamed.
TEST_F(SwarmFindings, AnAnswerToAnOfferTheDeviceNeverTookStreamsNothing) {
    sim::DeviceConfig config = headset();
    sim::Fault late;
    late.channel = sim::FaultChannel::exchange;
    late.index = 2;
    late.kind = sim::FaultKind::late;
    late.delay = ms(kExchangeTimeoutMs + 500);
    config.faults = {late};
    make_device(config);
    write_slot(0, offer_image(kMainComponent, kMainOffered),
               payload_image({record(0x00008000, 30, 0x11)}));
    write_slot(1, offer_image(kRadioComponent, kRadioOffered),
               payload_image({record(0x00004000, 10, 0x21)}));
    // Commands 0 and 1 and the main offer go through.
    platform::faults::fail_nth("HidClass.SetOutputReport", 4);

    Arrival& arrival = arrive();
    run_for(ms(4 * kExchangeTimeoutMs));

    EXPECT_EQ(committed(kMainComponent), std::nullopt);
    EXPECT_EQ(committed(kRadioComponent), std::nullopt);
    const std::int64_t t = kTransactionStartMs;
    EXPECT_EQ(sent_reports(), (std::vector<SentReport>{
                                  {"command 0", t},
                                  {"command 1", t + 2},
                                  {"offer 10 v01000006", t + 4},
                              }));
    leave(arrival);
}

} // namespace
} // namespace hidcfu::testing
