/*
 * Builds the firmware images, simulated device and module setup that the end-to-end update tests
 * share, and turns the device's recorded traffic back into short text that a test can compare. A
 * test makes a device, writes its loose images or a package, lets the device arrive, runs the
 * clock and then inspects reports, flash, registry writes and the version record. Expected flash
 * and image files both come from the same payload records, so the two cannot drift apart. The
 * device is shared between the fixture and the class drivers of its arrivals, and TearDown
 * releases the arrivals first.
 */
#include "tests/e2e/update_fixture.h"

#include <cstdio>
#include <fstream>
#include <ostream>

#include "driver/firmware_versions.h"
#include "platform/little_endian.h"
#include "sim/cfu_protocol.h"
#include "tools/manifest.h"
#include "tools/package_format.h"
#include "trace/trace.h"

namespace hidcfu::sim {
// Lives in the type's own namespace because GoogleTest finds PrintTo by argument-dependent lookup.
// Only the size and start are printed, which keeps a failed comparison readable.
void PrintTo(const FlashRun& run, std::ostream* out) {
    char start[16];
    std::snprintf(start, sizeof(start), "0x%08X", run.start_address);
    *out << run.bytes.size() << " bytes at " << start;
}
void PrintTo(const FlashImage& image, std::ostream* out) {
    const char* between = "";
    for (const FlashRun& run : image.runs()) {
        *out << between;
        PrintTo(run, out);
        between = ", ";
    }
    if (image.empty()) {
        *out << "no bytes";
    }
}
} // namespace hidcfu::sim

namespace hidcfu::testing {

// Hardware variant and product id are fixed, so offers differ only in component, version, token
// and protocol revision.
Bytes offer_image(std::uint8_t component, std::uint32_t version, std::uint8_t token,
                  std::uint8_t protocol_revision) {
    const auto offer = formats::encode_offer({.component_id = component,
                                              .token = token,
                                              .version_raw = version,
                                              .hw_variant = 0x00000001,
                                              .protocol_revision = protocol_revision,
                                              .product_id = 0x0006}); // the test device, 1209:0006
    return Bytes(offer.begin(), offer.end());
}

Bytes payload_image(const std::vector<formats::PayloadRecord>& records) {
    return formats::encode_payload(records);
}

// Encodes the records and lets the simulator decode them again, so the result is flash content by
// address, independent of how the bytes were split into packets.
sim::FlashImage flash_of_records(const std::vector<formats::PayloadRecord>& records) {
    return sim::payload_flash(payload_image(records)).image;
}

// Joins only the data of the records in their given order; addresses and any gaps between them are
// lost.
Bytes stream_of(const std::vector<formats::PayloadRecord>& records) {
    Bytes stream;
    for (const auto& each : records) {
        stream.insert(stream.end(), each.data.begin(), each.data.end());
    }
    return stream;
}

// Byte i is seed + 13 * i, cut to eight bits. With seed 0x62, byte 12 is 0xFE and byte 13 wraps to
// 0x0B. As 13 is odd, values repeat only after 256 bytes, so shifted or swapped data shows up in a
// comparison.
formats::PayloadRecord record(std::uint32_t address, std::size_t size, std::uint8_t seed) {
    formats::PayloadRecord made{address, {}};
    for (std::size_t i = 0; i < size; ++i) {
        made.data.push_back(static_cast<std::uint8_t>(seed + 13 * i));
    }
    return made;
}

// The record expected for the headset: count, ids from byte 1, little-endian versions from byte 8
// in the same order as the ids, and the protocol revision at byte 36. Count and revision must stay
// in line with headset().
Bytes versions_record(std::uint32_t main, std::uint32_t radio) {
    Bytes record(FIRMWARE_VERSIONS_SIZE, 0);
    record[0] = 2;
    record[1] = kMainComponent;
    record[2] = kRadioComponent;
    write_le32(record, 8, main);
    write_le32(record, 12, radio);
    record[36] = 2;
    return record;
}

std::string describe_output(std::span<const std::uint8_t> report) {
    char text[64];
    // Commands share report id and length with real offers and differ only in the component byte,
    // so this test has to come before the one for offers.
    if (report.size() == 17 && report[0] == kOfferReportId &&
        report[3] == sim::kOfferInformationId) {
        std::snprintf(text, sizeof(text), "command %u", report[1]);
    } else if (report.size() == 17 && report[0] == kOfferReportId) {
        // The version is little-endian at bytes 5 to 8: 07 00 00 01 is shown as v01000007.
        std::snprintf(text, sizeof(text), "offer %02X v%08X", report[3], read_le32(report, 5));
    } else if (report.size() == 61 && report[0] == kContentReportId) {
        std::snprintf(text, sizeof(text), "packet %u", read_le16(report, 3));
    } else {
        // The fallback keeps unexpected reports visible in a timeline, and an empty report prints
        // id 0 instead of reading past its end.
        std::snprintf(text, sizeof(text), "report 0x%02X of %zu bytes",
                      report.empty() ? 0u : report[0], report.size());
    }
    return text;
}

void PrintTo(const SentReport& sent, std::ostream* out) {
    *out << sent.what << " @" << sent.at_ms << "ms";
}

void UpdateTest::SetUp() {
    ModuleTest::SetUp();
    // Tracing starts before the module is loaded, so that events from loading can be recorded too.
    start_trace(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    load_module();
}

// A test that stops early at a failed ASSERT never reaches its own leave(), so arrivals still
// present are taken down here, before the device and the base fixture go.
void UpdateTest::TearDown() {
    for (auto& arrival : arrivals_) {
        if (arrival->present) {
            leave(*arrival);
        }
    }
    arrivals_.clear();
    device_.reset();
    ModuleTest::TearDown();
}

sim::DeviceConfig UpdateTest::headset() {
    sim::DeviceConfig config;
    config.name = "headset";
    config.vendor_id = kVendorId;
    config.product_id = kProductId;
    config.version_number = 0x0100;
    config.protocol_revision = 2;
    config.components = {{kMainComponent, kMainRunning, 0, {0xAA, 0xBB}},
                         {kRadioComponent, kRadioRunning, 1, {}}};
    // These latencies set the spacing of the expected timelines, so changing one shifts the times
    // in the tests.
    config.timing = {ms(kVersionLatencyMs), ms(kOfferLatencyMs), ms(kContentLatencyMs)};
    return config;
}

// Must be called before arrive(), which hands this device to a class driver. A second call
// replaces the fixture's device and can leave the earlier reference dangling.
sim::CfuDevice& UpdateTest::make_device(sim::DeviceConfig config, sim::DeviceEvents events) {
    device_ = std::make_shared<sim::CfuDevice>(std::move(config), std::move(events));
    return *device_;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The
// returned reference stays valid when more devices arrive, since the vector holds pointers, but
// not beyond TearDown.
UpdateTest::Arrival& UpdateTest::arrive() {
    auto arrival = std::make_unique<Arrival>();
    arrival->class_driver = std::make_shared<hid::ClassDriver>(device_);
    const NTSTATUS started = arrival->class_driver->start();
    EXPECT_EQ(started, STATUS_SUCCESS) << arrival->class_driver->start_error();
    const auto added = add_device(arrival->class_driver);
    EXPECT_EQ(added.status, STATUS_SUCCESS);
    arrival->id = added.device;
    // A device that failed to be added is not marked present, so TearDown will not try to remove
    // it.
    arrival->present = NT_SUCCESS(added.status);
    arrivals_.push_back(std::move(arrival));
    return *arrivals_.back();
}

Nanos UpdateTest::leave(Arrival& arrival) {
    EXPECT_TRUE(host().remove_device(arrival.id));
    // Read between removal and stopping the class driver, so the caller gets the moment removal
    // returned.
    const Nanos returned = platform::now();
    arrival.class_driver->stop();
    arrival.present = false;
    return returned;
}

std::filesystem::path UpdateTest::image_path(const std::string& name) const {
    const std::u16string directory = image_directory();
    // Each UTF-16 unit is narrowed to one char, which keeps the path intact only while it is plain
    // ASCII.
    return std::filesystem::path(std::string(directory.begin(), directory.end())) / name;
}

void UpdateTest::write_package(const nlohmann::json& manifest,
                               const std::vector<std::pair<std::string, Bytes>>& files) const {
    // The manifest's file names are resolved against this subdirectory, so the sources do not lie
    // beside the loose images under names that could be taken for a slot.
    const std::filesystem::path source = image_path("package-source");
    std::filesystem::create_directories(source);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(source / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << name;
    }
    const tools::BuiltPackage built =
        tools::package_from_manifest(manifest, source, "manifest.json");
    write_image("ZKCFUDAT.DAT", formats::encode_package(built.layout));
}

void UpdateTest::write_slot(int slot, const Bytes& offer, const Bytes& payload) const {
    write_image("offer" + std::to_string(slot) + ".dat", offer);
    write_image("payload" + std::to_string(slot) + ".dat", payload);
}

std::vector<SentReport> UpdateTest::sent_reports(const sim::CfuDevice& device) {
    std::vector<SentReport> sent;
    for (const auto& entry : device.traffic()) {
        if (entry.kind == sim::TrafficKind::output_received) {
            // Division drops any part of a millisecond, so expected times must be whole
            // milliseconds rounded down.
            sent.push_back({describe_output(entry.report), entry.time / platform::kNanosPerMilli});
        }
    }
    return sent;
}

std::vector<Bytes> UpdateTest::output_reports() const {
    std::vector<Bytes> reports;
    for (const auto& entry : device_->traffic()) {
        if (entry.kind == sim::TrafficKind::output_received) {
            reports.emplace_back(entry.report.begin(), entry.report.end());
        }
    }
    return reports;
}

// The condition is tested before the deadline, so success in the last step still counts. Time
// moves in whole steps and may overshoot: a limit of 10 with a step of 4 gives up at 12. The step
// must move the clock on, or the loop would not end.
bool UpdateTest::run_until(const std::function<bool()>& done, Nanos limit, Nanos step) {
    const Nanos deadline = platform::now() + limit;
    while (!done()) {
        if (platform::now() >= deadline) {
            return false;
        }
        run_for(step);
    }
    return true;
}

bool UpdateTest::offer_list_closed() const {
    for (const auto& report : output_reports()) {
        if (describe_output(report) == "command 2") {
            return true;
        }
    }
    return false;
}

Bytes UpdateTest::read_firmware_versions(std::size_t index) {
    const auto opened = host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID, index);
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    // A failed EXPECT does not end the function, so this return keeps an unopened handle from
    // being used.
    if (!NT_SUCCESS(opened.status)) {
        return {};
    }
    const Bytes request(FIRMWARE_VERSIONS_SIZE, 0);
    const auto answer = host().device_control(opened.handle, IOCTL_GET_FIRMWARE_VERSIONS, request,
                                              FIRMWARE_VERSIONS_SIZE);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, FIRMWARE_VERSIONS_SIZE);
    EXPECT_TRUE(host().close_interface(opened.handle));
    return answer.bytes;
}

// Keeps the order of writing and any repeated names, so a test can check how many writes happened
// as well as their values.
std::vector<std::pair<std::string, std::uint32_t>>
UpdateTest::registry_writes(const std::string& instance_id) {
    const std::string key = wdf::Host::writable_key_path(instance_id);
    std::vector<std::pair<std::string, std::uint32_t>> writes;
    for (const auto& write : host().registry().writes()) {
        if (write.key == key) {
            writes.emplace_back(write.name, write.value);
        }
    }
    return writes;
}

// An id the device does not have also gives nullopt, so the result alone cannot tell an unknown
// component from one that has committed nothing.
std::optional<sim::FlashImage> UpdateTest::committed(const sim::CfuDevice& device,
                                                     std::uint8_t component) {
    for (const auto& each : device.summary().components) {
        if (each.id == component) {
            return each.committed;
        }
    }
    return std::nullopt;
}

} // namespace hidcfu::testing
