// What a logger sees of the loaded module: the whole arrival and removal with
// the device flag, only the driver entry with the driver flag, nothing without
// a logger; tracing never changes what the driver does.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/recording_device.h"
#include "platform/win32/faults.h"
#include "tests/support/module_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

class ModuleTracingTest : public ModuleTest {
protected:
    // One arrival and removal; the device works whatever the logger does.
    void arrive_and_leave() {
        const auto added = add_device(std::make_shared<wdf::RecordingLowerDevice>());
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        run_for(ms(500));
        ASSERT_TRUE(host().remove_device(added.device));
    }
};

TEST_F(ModuleTracingTest, DeviceFlagShowsArrivalAndRemovalInOrder) {
    start_trace(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    load_module();
    arrive_and_leave();

    const auto events = trace_events();
    ASSERT_EQ(events.size(), 8u);
    // Device add and cleanup in their order, the worker in its own between.
    EXPECT_EQ(trace_numbers(Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ,
                                    TRACE_DEVICE_ADD_END, TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}),
              (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ, TRACE_DEVICE_ADD_END,
                       TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
    EXPECT_EQ(
        trace_numbers(Numbers{TRACE_WORKER_START, TRACE_WORKER_DISCOVERY_FAILED,
                              TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}),
        (Numbers{TRACE_WORKER_START, TRACE_WORKER_DISCOVERY_FAILED, TRACE_CLEANUP_BEGIN,
                 TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}));
    for (std::uint16_t number : {26, 18, 36, 23, 37}) {
        EXPECT_TRUE(trace_events(number).at(0).data().empty()) << number;
    }
    EXPECT_EQ(trace_events(31).at(0).data(), text_bytes(image_directory()));
    EXPECT_EQ(trace_events(33).at(0).data(), status_bytes(STATUS_SUCCESS));
    // Discovery ran against a lower driver without a HID collection.
    EXPECT_EQ(trace_events(21).at(0).data(), status_bytes(STATUS_UNSUCCESSFUL));
    for (const auto& event : events) {
        EXPECT_TRUE(IsEqualGUID(event.message_guid, DRIVER_TRACE_MESSAGE_GUID));
        EXPECT_EQ(event.message_flags, 0x2Bu);
    }
    // Time runs forward through the events.
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(*events[i - 1].timestamp, *events[i].timestamp);
        EXPECT_LT(*events[i - 1].sequence, *events[i].sequence);
    }
}

TEST_F(ModuleTracingTest, DriverFlagShowsOnlyTheDriverEntry) {
    start_trace(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DRIVER);
    load_module();
    arrive_and_leave();
    EXPECT_EQ(trace_numbers(), (Numbers{TRACE_DRIVER_ENTRY}));
}

TEST_F(ModuleTracingTest, WithoutALoggerNothingIsSent) {
    start_trace(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DRIVER | TRACE_FLAG_DEVICE);
    stop_trace();
    load_module();
    arrive_and_leave();
    EXPECT_TRUE(trace_events().empty());
}

TEST_F(ModuleTracingTest, LevelBelowInformationShowsOnlyTheInterfaceFailure) {
    start_trace(TRACE_LEVEL_WARNING, TRACE_FLAG_DRIVER | TRACE_FLAG_DEVICE);
    load_module();
    platform::faults::reset();
    platform::faults::fail_nth("WdfDeviceCreateDeviceInterface", 1);
    arrive_and_leave();
    EXPECT_EQ(trace_numbers(), (Numbers{TRACE_INTERFACE_CREATE_FAILED}));
}

} // namespace
} // namespace hidcfu::testing
