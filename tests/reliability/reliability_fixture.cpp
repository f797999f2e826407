/*
 * Writes the images for one of the two arrivals, then plays that arrival against a fresh device
 * model and gathers what it left behind. arrange() has to come before a run, which does not write
 * the images itself; the same record tables feed both the written files and the payloads expected
 * in flash. A run takes its marks, sets the fault plans, starts the class driver, adds the device,
 * waits, removes it and only then collects the logs. The trace and the registry writes span
 * several runs of a test, so they are cut at the marks.
 */
#include "tests/reliability/reliability_fixture.h"

#include <filesystem>
#include <mutex>

#include "platform/win32/faults.h"

namespace hidcfu::testing {

namespace {

using nlohmann::json;

// Directory images: three records with rising addresses, one stream of 122
// bytes in three packets.
const std::vector<formats::PayloadRecord> kDirectoryMain{
    record(0x00008000, 30, 0x11), record(0x00008100, 40, 0x52), record(0x00008200, 52, 0x93)};
// Package images: one packet for each component.
const std::vector<formats::PayloadRecord> kPackageMain{record(0x00009000, 24, 0x62)};
const std::vector<formats::PayloadRecord> kPackageRadio{record(0x00004000, 10, 0x21)};
constexpr std::uint32_t kPackageMainOffered = 0x01000007;

} // namespace

const char* arrangement_name(Arrangement arrangement) {
    return arrangement == Arrangement::directory ? "directory" : "package-only";
}

void ReliabilityTest::arrange(Arrangement arrangement) {
    // Each arrangement has the directory to itself: a file left by another
    // would win over the package.
    const std::filesystem::path directory = image_path("");
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    if (arrangement == Arrangement::directory) {
        write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(kDirectoryMain));
        return;
    }
    const json items = json::array({{{"name", "offer0"}, {"file", "offer0.bin"}},
                                    {{"name", "payload0"}, {"file", "payload0.bin"}},
                                    {{"name", "offer1"}, {"file", "offer1.bin"}},
                                    {{"name", "payload1"}, {"file", "payload1.bin"}}});
    // The device range finds its items by the set name, and each item finds its bytes by file
    // name, so a rename has to be made on both sides.
    write_package(
        {{"devices",
          json::array({{{"low", "1209:0004"}, {"high", "1209:0008"}, {"set", "headset"}}})},
         {"sets", json::array({{{"name", "headset"}, {"items", items}}})}},
        {{"offer0.bin", offer_image(kMainComponent, kPackageMainOffered)},
         {"payload0.bin", payload_image(kPackageMain)},
         {"offer1.bin", offer_image(kRadioComponent, kRadioOffered)},
         {"payload1.bin", payload_image(kPackageRadio)}});
}

// The main component's image starts at 0x00008000 in one arrangement and at 0x00009000 in the
// other, so flash filled from the wrong source does not match.
std::map<std::uint8_t, sim::FlashImage> ReliabilityTest::payloads(Arrangement arrangement) {
    if (arrangement == Arrangement::directory) {
        return {{kMainComponent, flash_of_records(kDirectoryMain)}};
    }
    return {{kMainComponent, flash_of_records(kPackageMain)},
            {kRadioComponent, flash_of_records(kPackageRadio)}};
}

ArrivalRun ReliabilityTest::run_arrival(Arrangement arrangement, const std::function<void()>& plan,
                                        platform::Nanos horizon) {
    return run_arrival_until(arrangement, plan, {}, horizon);
}

ArrivalRun ReliabilityTest::run_arrival_until(Arrangement arrangement,
                                              const std::function<void()>& plan,
                                              const std::function<bool()>& remove_when,
                                              platform::Nanos limit) {
    sim::CfuDevice& model = make_device(headset());
    ArrivalRun result;
    result.judged = begin_update_run(model);
    result.judged.payloads = payloads(arrangement);
    const std::size_t events_before = trace_events().size();
    const std::size_t writes_before = registry_writes().size();

    // The log is read only once every thread of the run has ended.
    auto log = std::make_shared<std::pair<std::mutex, std::vector<SiteCall>>>();
    const auto logged = [log] {
        std::lock_guard lock(log->first);
        return log->second.size();
    };
    // Reset comes first: done after `plan`, it would wipe the plans just set.
    platform::faults::reset();
    platform::faults::observe([log](std::string_view site, std::uint64_t call) {
        std::lock_guard lock(log->first);
        log->second.push_back({std::string(site), call, std::this_thread::get_id()});
    });
    if (plan) {
        plan();
    }
    // The empty owner makes this a pointer that never deletes the model, so the model has to
    // outlive the class driver.
    auto class_driver = std::make_shared<hid::ClassDriver>(
        std::shared_ptr<sim::CfuDevice>(std::shared_ptr<sim::CfuDevice>{}, &model));
    result.class_driver_started = NT_SUCCESS(class_driver->start());
    if (result.class_driver_started) {
        result.add_began = logged();
        result.arrived_at = platform::now();
        const wdf::AddResult added = add_device(class_driver);
        result.add_returned = logged();
        result.add_status = added.status;
        // Reaching the limit without the condition is not an error here; the removal goes ahead,
        // so a caller has to check for itself that its moment came.
        if (remove_when) {
            run_until(remove_when, limit);
        } else {
            run_for(limit);
        }
        result.removal_began = logged();
        result.removal_asked = platform::now();
        // A device whose add failed is already gone: the framework deleted it.
        if (NT_SUCCESS(added.status)) {
            host().remove_device(added.device);
        }
        result.judged.removal_took = platform::now() - result.removal_asked;
        class_driver->stop();
    } else {
        result.add_began = result.add_returned = result.removal_began = logged();
        // The checker takes -1 for a device that was never removed; no device was added here, and
        // zero keeps that from being reported.
        result.judged.removal_took = 0;
    }
    result.reached = platform::faults::reached();
    result.injected = platform::faults::injected();
    platform::faults::reset();
    platform::faults::observe({});
    result.calls = std::move(log->second);

    const auto writes = registry_writes();
    // With 6 writes before the run and 12 after it, entries 6 to 11 are kept.
    result.published.assign(writes.begin() + static_cast<std::ptrdiff_t>(writes_before),
                            writes.end());
    const auto events = trace_events();
    result.judged.events.assign(events.begin() + static_cast<std::ptrdiff_t>(events_before),
                                events.end());
    result.sent = sent_reports();
    for (auto& sent : result.sent) {
        // Makes runs comparable whatever their start: an arrival at 1,250,900,000 ns counts as
        // 1250 ms, so a report at 1253 ms becomes 3. If the class driver did not start, arrived_at
        // is 0 and nothing shifts.
        sent.at_ms -= result.arrived_at / platform::kNanosPerMilli;
    }
    return result;
}

} // namespace hidcfu::testing
