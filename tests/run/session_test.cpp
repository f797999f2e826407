// The host session in process, where a platform call of the driver's can be
// made to fail: what the session reads through the device interface belongs
// to the device it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/faults.h"
#include "sim/scenario.h"
#include "sim/session/session.h"

namespace hidcfu::sim {
namespace {

namespace faults = platform::faults;

// Two devices told apart by their versions; no reset, so each arrives once.
constexpr const char* kTwoDevices = R"({
  "image_directory": "examples/images/typical",
  "devices": [
    {"name": "first", "vendor_id": "0x1209", "product_id": "0x0001",
     "components": [{"id": "0x10", "version": "0x01000005"}]},
    {"name": "second", "vendor_id": "0x1209", "product_id": "0x0002",
     "components": [{"id": "0x10", "version": "0x01000004"},
                    {"id": "0x20", "version": "0x02000001"}]}
  ]
})";

SessionResult run_two_devices() {
    SessionOptions options;
    options.scenario = parse_scenario(kTwoDevices, "two.json", HIDCFU_SOURCE_DIR);
    options.clock = platform::ClockMode::virtual_time;
    options.module = default_module_path();
    return run_session(options);
}

TEST(HostSession, VersionsComeFromTheDeviceTheyAreReportedFor) {
    const std::vector<ComponentVersion> first{{0x10, 0x01000005}};
    const std::vector<ComponentVersion> second{{0x10, 0x01000004}, {0x20, 0x02000001}};
    std::uint64_t opens = 0;
    {
        faults::reset();
        const auto result = run_two_devices();
        opens = faults::reached()["HidClass.Open"];
        ASSERT_EQ(result.devices.size(), 2u);
        ASSERT_TRUE(result.devices[0].versions_before);
        ASSERT_TRUE(result.devices[1].versions_before);
        EXPECT_EQ(result.devices[0].versions_before->components, first);
        EXPECT_EQ(result.devices[1].versions_before->components, second);
    }
    // The first device comes up without its interface (the driver goes on
    // filtering without it): nothing can be read from it, and the second
    // device's interface, now the only one, still reads as the second's.
    faults::reset();
    faults::fail_nth("WdfDeviceCreateDeviceInterface", 1);
    const auto result = run_two_devices();
    faults::reset();
    ASSERT_EQ(result.devices.size(), 2u);
    ASSERT_TRUE(result.devices[0].versions_before);
    EXPECT_EQ(result.devices[0].versions_before->status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(result.devices[0].versions_before->components.empty());
    ASSERT_TRUE(result.devices[1].versions_before);
    EXPECT_EQ(result.devices[1].versions_before->status, STATUS_SUCCESS);
    EXPECT_EQ(result.devices[1].versions_before->components, second);

    // The last open of a run is the second device's read; refused, the
    // refusal is what is reported, not that no interface was found.
    faults::reset();
    faults::fail_nth("HidClass.Open", opens);
    const auto refused = run_two_devices();
    faults::reset();
    ASSERT_EQ(refused.devices.size(), 2u);
    ASSERT_TRUE(refused.devices[0].versions_before);
    EXPECT_EQ(refused.devices[0].versions_before->components, first);
    ASSERT_TRUE(refused.devices[1].versions_before);
    EXPECT_EQ(refused.devices[1].versions_before->status, STATUS_INSUFFICIENT_RESOURCES);
}

// The data bytes a payload file streams: records of a 4-byte address, a
// length byte and that many bytes, up to the end of the file.
std::uint64_t payload_data_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::uint64_t total = 0;
    for (std::size_t at = 0; at + 5 <= bytes.size(); at += 5 + bytes[at + 4]) {
        total += bytes[at + 4];
    }
    return total;
}

// What a live display is shown of the typical headset: its bar fills over
// both streams and never goes back, through the reset and the second
// arrival that offers nothing new, and ends done and full. (The simulated
// device is taken out and brought back within one look, so the display
// never shows it resetting.)
TEST(HostSession, ProgressFollowsBothStreamsThroughTheReset) {
    const std::filesystem::path images =
        std::filesystem::path(HIDCFU_SOURCE_DIR) / "examples/images/typical";
    const std::uint64_t first = payload_data_bytes(images / "payload0.dat");
    const std::uint64_t payloads = first + payload_data_bytes(images / "payload1.dat");

    // Whether the run keeps the device's log or lets it forget what it has
    // read, the display reads all of it.
    for (const bool keep_traffic : {true, false}) {
        SCOPED_TRACE(keep_traffic ? "the log kept" : "the log forgotten as read");
        SessionOptions options;
        options.scenario = load_scenario(std::string(HIDCFU_SOURCE_DIR) + "/examples/typical.json");
        options.clock = platform::ClockMode::virtual_time;
        options.module = default_module_path();
        options.keep_traffic = keep_traffic;
        std::vector<DeviceProgress> shown;
        options.progress = [&](const std::vector<DeviceProgress>& devices) {
            ASSERT_EQ(devices.size(), 1u);
            shown.push_back(devices[0]);
        };
        const auto result = run_session(options);
        ASSERT_TRUE(result.complete());
        ASSERT_FALSE(shown.empty());

        std::set<std::string> phases;
        std::uint64_t before = 0;
        for (const DeviceProgress& device : shown) {
            EXPECT_EQ(device.name, "headset");
            EXPECT_GE(device.bytes, before) << "the bar went back in phase " << device.phase;
            EXPECT_LE(device.bytes, device.total_bytes);
            before = device.bytes;
            phases.insert(device.phase);
        }
        // Slot 0 is offered and streamed first: while it streams, the bar's
        // whole is its payload alone.
        const auto streaming =
            std::find_if(shown.begin(), shown.end(),
                         [](const DeviceProgress& d) { return d.phase == "streaming"; });
        ASSERT_NE(streaming, shown.end());
        EXPECT_EQ(streaming->total_bytes, first);
        EXPECT_LT(streaming->bytes, first);
        EXPECT_EQ(phases.count("failed"), 0u);
        EXPECT_EQ(shown.back().phase, "done");
        EXPECT_EQ(shown.back().bytes, payloads);
        EXPECT_EQ(shown.back().total_bytes, payloads);
    }
}

// A device whose CFU reports are not in its first top-level collection (a
// hub: consumer keys first): the driver is put over the collection that
// carries them, as the system puts it over that collection's own device, and
// the update goes through whole.
TEST(HostSession, TheDriverSitsOnTheCollectionWithTheCfuReports) {
    SessionOptions options;
    options.scenario =
        load_scenario(std::filesystem::path(HIDCFU_SOURCE_DIR) / "tests/kernel/scenarios/hub.json");
    options.images = std::filesystem::path(HIDCFU_SOURCE_DIR) / "examples/images/typical";
    options.clock = platform::ClockMode::virtual_time;
    options.module = default_module_path();
    const auto result = run_session(options);
    ASSERT_EQ(result.devices.size(), 1u);
    const DeviceResult& hub = result.devices[0];
    EXPECT_TRUE(result.complete()) << (hub.problems.empty() ? "" : hub.problems.front());
    ASSERT_EQ(hub.slots.size(), 2u);
    for (const SlotResult& slot : hub.slots) {
        EXPECT_EQ(slot.flash_verified, std::optional<bool>(true)) << "slot " << slot.slot;
    }
}

} // namespace
} // namespace hidcfu::sim
