// The host session in process, where a platform call of the driver's can be
// made to fail: what the session reads through the device interface belongs
// to the device it names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/win32/faults.h"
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

} // namespace
} // namespace hidcfu::sim
