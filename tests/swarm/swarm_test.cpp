// Swarm runs: seeded random devices, images, timings and faults, each through
// the loaded driver module in virtual time. Every run must leave the verifier
// clean, come back from removal in bounded time, and leave each component's
// flash untouched or holding exactly a payload offered to it; a plain run
// must also end exactly as its plan predicts.
//
// HIDCFU_SWARM_SEED=<n> replays one seed; HIDCFU_SWARM_RUNS=<n> sets how many
// seeds run (from HIDCFU_SWARM_FIRST, 1 unless told). A failure names its
// seed and what the seed drew.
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
    explicit SwarmRun(const Plan& plan) : plan_(plan) {}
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
            if (!reset_asked_ || vanished_) {
                break;
            }
            swarm_device_->reboot();
            swarm::reboot_model(model);
        }
        platform::faults::reset();

        check_flash(figures);
        if (!plan_.rough) {
            check_plain(model);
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
        EXPECT_EQ(summary.protocol_errors, std::vector<std::string>{});
        EXPECT_EQ(summary.offers, model.offers);
        EXPECT_EQ(summary.content_packets, model.packets);
        std::map<std::uint8_t, sim::FlashRun> committed;
        for (const auto& component : summary.components) {
            if (component.committed) {
                committed[component.id] = *component.committed;
            }
        }
        EXPECT_EQ(committed, model.committed);
        if (!plan_.discoverable) {
            // A collection without the five reports is left alone.
            EXPECT_EQ(swarm_device_->traffic().size(), 0u);
            EXPECT_EQ(summary.version_reads, 0u);
        }
    }

    const Plan& plan_;
    std::shared_ptr<sim::CfuDevice> swarm_device_;
    std::vector<std::unique_ptr<Arrival>> arrived_;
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

void run_seed(std::uint64_t seed, Figures& figures) {
    const Plan plan = swarm::draw_plan(seed);
    SCOPED_TRACE(plan.summary + " (HIDCFU_SWARM_SEED=" + std::to_string(seed) + " replays it)");
    const std::size_t before = failed_parts();
    {
        SwarmRun run(plan);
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
        run_seed(only, figures);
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

} // namespace
} // namespace hidcfu::testing
