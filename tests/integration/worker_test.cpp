// The update worker through the loaded module, in virtual time: the order of
// its events, what a stop does at each point, and a wait that fails.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "driver/firmware_versions.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/wdf/recording_device.h"
#include "platform/win32/faults.h"
#include "tests/support/module_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

namespace faults = platform::faults;

class WorkerTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        start_trace(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
        load_module();
    }

    bool traced(std::uint16_t number) const { return !trace_events(number).empty(); }
};

// The stop that cleanup signals during the worker's first pause wins over the
// initialise that device add signalled before it: the device is never touched.
TEST_F(WorkerTest, StopDuringTheStartPauseWinsOverInitialise) {
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    ASSERT_TRUE(host().remove_device(added.device));

    EXPECT_EQ(platform::now(), ms(100)) << "the worker saw the stop at its first wait";
    EXPECT_EQ(trace_numbers(kDeviceEvents),
              (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ, TRACE_DEVICE_ADD_END,
                       TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
    // The removal may come before the new thread has even run, so only the
    // stop is ordered against cleanup.
    EXPECT_EQ(trace_numbers(Numbers{TRACE_WORKER_START, TRACE_WORKER_NO_CONTEXT,
                                    TRACE_WORKER_UPDATE_EVENT, TRACE_WORKER_DISCOVERY_FAILED,
                                    TRACE_WORKER_NO_SLOT_LOADED, TRACE_WORKER_STOP_EVENT}),
              (Numbers{TRACE_WORKER_START, TRACE_WORKER_STOP_EVENT}));
    EXPECT_EQ(
        trace_numbers(Numbers{TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}),
        (Numbers{TRACE_CLEANUP_BEGIN, TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}));
    EXPECT_TRUE(lower->requests().empty()) << "discovery never ran";
    EXPECT_EQ(lower->opens_seen(), 1u) << "only the stack's own open";
}

// A stop while the initialise branch runs is seen only at the next wait; by
// then the branch has signalled the update, and the stop still comes first.
TEST_F(WorkerTest, StopDuringInitialiseEndsTheWorkerBeforeAnyTransaction) {
    // Every slot loads, so the branch itself traces nothing.
    for (const char* slot : {"0", "1", "2"}) {
        write_image(std::string("offer") + slot + ".dat", Bytes(16, 0x01));
        write_image(std::string("payload") + slot + ".dat",
                    Bytes{0x00, 0x80, 0x00, 0x00, 0x01, 0xAB});
    }
    auto stack = hid_stack(hid::build_cfu_descriptor());
    // The version read is where the branch is when the removal comes.
    stack.device->set_feature_handler([](std::span<std::uint8_t>) {
        platform::sleep_for(ms(1000));
        return STATUS_UNSUCCESSFUL;
    });
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    run_for(ms(500));
    ASSERT_EQ(stack.device->feature_reads().size(), 1u) << "the worker is in its version read";
    ASSERT_TRUE(host().remove_device(added.device));

    EXPECT_EQ(platform::now(), ms(1100)) << "removal waited for the branch to finish";
    EXPECT_TRUE(stack.device->outputs().empty()) << "no transaction started";
    EXPECT_FALSE(traced(TRACE_WORKER_UPDATE_EVENT));
    EXPECT_FALSE(traced(TRACE_WORKER_DISCOVERY_FAILED));
    EXPECT_FALSE(traced(TRACE_WORKER_NO_SLOT_LOADED));
    EXPECT_EQ(trace_numbers(kWorkerEvents), (Numbers{TRACE_WORKER_START, TRACE_CLEANUP_BEGIN,
                                                     TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}));
    EXPECT_EQ(trace_numbers().size(), 7u) << "every slot loaded, so nothing else was traced";
}

// A device whose version read fails still gets its images offered, and
// applications keep reading an all-zero record. The images come from the
// directory alone: there is no package.
TEST_F(WorkerTest, FailedVersionQueryStillRunsTheUpdate) {
    write_image("offer0.dat", Bytes(16, 0x01));
    write_image("payload0.dat", Bytes{0x00, 0x80, 0x00, 0x00, 0x01, 0xAB});
    auto stack = hid_stack(hid::build_cfu_descriptor());
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(200));

    ASSERT_EQ(stack.device->feature_reads().size(), 1u);
    EXPECT_EQ(trace_events(TRACE_WORKER_UPDATE_EVENT).size(), 1u);
    ASSERT_FALSE(stack.device->outputs().empty()) << "the transaction sent its first report";
    EXPECT_EQ(stack.device->outputs()[0][0], hid::CfuReportLayout{}.offer_id);

    const auto opened = host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    const auto versions =
        host().device_control(opened.handle, IOCTL_GET_FIRMWARE_VERSIONS, Bytes(40), 40);
    EXPECT_EQ(versions.status, STATUS_SUCCESS);
    EXPECT_EQ(versions.bytes, Bytes(40, 0));
    EXPECT_TRUE(host().close_interface(opened.handle));
    // The silent device makes every exchange run to its time-out; removal
    // waits for the transaction and then ends the worker.
    ASSERT_TRUE(host().remove_device(added.device));
    EXPECT_EQ(trace_numbers(kWorkerEvents),
              (Numbers{TRACE_WORKER_START, TRACE_WORKER_UPDATE_EVENT, TRACE_CLEANUP_BEGIN,
                       TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}));
}

TEST_F(WorkerTest, NoImageLoadedEndsTheInitialiseWithoutAnUpdate) {
    auto stack = hid_stack(hid::build_cfu_descriptor());
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(10000));

    ASSERT_EQ(trace_events(TRACE_WORKER_NO_SLOT_LOADED).size(), 1u);
    EXPECT_EQ(trace_events(TRACE_WORKER_NO_SLOT_LOADED)[0].data(),
              status_bytes(STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(traced(TRACE_WORKER_UPDATE_EVENT));
    EXPECT_TRUE(stack.device->outputs().empty());
    ASSERT_TRUE(host().remove_device(added.device));
    EXPECT_EQ(platform::now(), ms(10000));
}

TEST_F(WorkerTest, DiscoveryFailureIsTracedWithItsStatusAndNothingElseRuns) {
    // Four value reports: the collection is not a CFU collection.
    hid::CfuReportLayout layout;
    hid::DescriptorBuilder builder;
    builder.usage_page(layout.usage_page)
        .usage(layout.collection_usage)
        .collection(hid::kCollectionApplication)
        .logical_minimum(0)
        .logical_maximum(255)
        .report_size(8);
    builder.report_id(layout.version_id).report_count(60).usage(0x62).feature(hid::kDataVarAbs);
    builder.report_id(layout.offer_response_id)
        .report_count(16)
        .usage(0x8A)
        .input(hid::kDataVarAbs);
    builder.report_id(layout.offer_id).report_count(16).usage(0x8E).output(hid::kDataVarAbs);
    builder.report_id(layout.content_id).report_count(60).usage(0x61).output(hid::kDataVarAbs);
    builder.end_collection();
    write_image("offer0.dat", Bytes(16, 0x01));
    write_image("payload0.dat", Bytes{0x00, 0x80, 0x00, 0x00, 0x01, 0xAB});
    auto stack = hid_stack(builder.bytes());
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(1000));

    ASSERT_EQ(trace_events(TRACE_WORKER_DISCOVERY_FAILED).size(), 1u);
    EXPECT_EQ(trace_events(TRACE_WORKER_DISCOVERY_FAILED)[0].data(),
              status_bytes(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_TRUE(stack.device->feature_reads().empty()) << "no version query";
    EXPECT_TRUE(stack.device->outputs().empty());
    EXPECT_FALSE(traced(TRACE_WORKER_NO_SLOT_LOADED));
}

// A wait that fails ends the worker instead of failing again and again, and
// the removal that follows still finds a thread to join.
TEST_F(WorkerTest, FailedWaitEndsTheWorkerWithoutSpinning) {
    faults::reset();
    faults::fail_nth("WaitForMultipleObjectsEx", 1);
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(60000));

    EXPECT_EQ(faults::reached()["WaitForMultipleObjectsEx"], 1u) << "one wait, no retries";
    EXPECT_TRUE(lower->requests().empty());
    ASSERT_TRUE(host().remove_device(added.device));
    EXPECT_EQ(platform::now(), ms(60000));
    // The worker ended on its own, so it never saw the stop.
    EXPECT_EQ(trace_numbers(kWorkerEvents),
              (Numbers{TRACE_WORKER_START, TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
    EXPECT_EQ(trace_numbers().size(), 6u);
}

} // namespace
} // namespace hidcfu::testing
