// Tests of the driver's HID link through the probe module: a device stack of
// the probe filter over the real HID class driver over a scripted device, and
// one call per helper into the link, with its exact result.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hid/descriptor_builder.h"
#include "tests/support/hid_probe/probe.h"
#include "tests/support/module_fixture.h"

namespace hidcfu::testing {

// One value report of a test collection.
struct ReportDeclaration {
    HIDP_REPORT_TYPE type;
    std::uint8_t id;
    std::uint16_t usage;
    std::uint16_t count;
    std::uint8_t bits = 8;
    std::optional<std::uint16_t> usage_page; // the collection's page unless set
};

// The five CFU reports in the order of the link's table, with the common ids.
std::vector<ReportDeclaration> cfu_reports();

// A vendor collection (page 0xFF0B) declaring `reports` in the given order,
// optionally with a report of eight buttons beside them.
Bytes collection_descriptor(const std::vector<ReportDeclaration>& reports, bool buttons = false);

class HidProbeTest : public ModuleTest {
protected:
    void SetUp() override;

    // A device with this descriptor under the probe; the test fails when it
    // does not arrive.
    void arrive(Bytes descriptor);
    // A device over any lower driver (a recording one that holds requests).
    void arrive_over(std::shared_ptr<wdf::LowerDevice> lower);
    void leave();

    PROBE_DISCOVERY discover();
    PROBE_READ_RESULT read(ULONG destination, ULONG length, ULONG timeout_ms);
    PROBE_READ_RESULT peek(ULONG destination);
    NTSTATUS send(const Bytes& report, ULONG timeout_ms);
    PROBE_FEATURE_RESULT feature(const Bytes& buffer, ULONG length);
    NTSTATUS control(ULONG code);

    template <class T> T call(ULONG code, const Bytes& input) {
        const auto result = host().send_from_above(device_, code, input, sizeof(T));
        EXPECT_EQ(result.status, STATUS_SUCCESS) << "probe code " << code;
        T value{};
        if (result.bytes.size() == sizeof(T)) {
            std::memcpy(&value, result.bytes.data(), sizeof(T));
        } else {
            ADD_FAILURE() << "probe answered " << result.bytes.size() << " bytes";
        }
        return value;
    }
    template <class T> static Bytes bytes_of(const T& value) {
        Bytes bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }

    HidStack stack;
    wdf::DeviceId device_ = 0;
};

} // namespace hidcfu::testing
