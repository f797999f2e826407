// Requests through the loaded module: the private firmware-version code as an
// application sends it, and every other request passed on to the driver below.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/firmware_versions.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/wdf/recording_device.h"
#include "platform/win32/faults.h"
#include "sim/cfu_device.h"
#include "tests/support/module_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

namespace faults = platform::faults;

class DispatchTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        start_trace(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
        load_module();
    }

    wdf::Host::OpenResult open_versions() {
        return host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID);
    }

    wdf::IoResult query(wdf::AppHandle handle, std::size_t input, std::size_t output) {
        const Bytes in(input, 0x5A);
        return host().device_control(handle, IOCTL_GET_FIRMWARE_VERSIONS, in, output);
    }
};

// The private code's lengths: only equal lengths of 40 bytes or more succeed,
// and a success returns exactly the 40 bytes of the record.
TEST_F(DispatchTest, PrivateCodeAnswersByItsTableOfLengths) {
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    ASSERT_EQ(add_device(lower).status, STATUS_SUCCESS);
    const auto opened = open_versions();
    ASSERT_EQ(opened.status, STATUS_SUCCESS);

    struct Row {
        std::size_t input;
        std::size_t output;
        NTSTATUS status;
        ULONG_PTR information;
    };
    const Row rows[] = {
        {40, 40, STATUS_SUCCESS, 40},          {64, 64, STATUS_SUCCESS, 40},
        {48, 40, STATUS_INVALID_PARAMETER, 0}, {40, 48, STATUS_INVALID_PARAMETER, 0},
        {39, 39, STATUS_BUFFER_TOO_SMALL, 0},  {8, 8, STATUS_BUFFER_TOO_SMALL, 0},
        {0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.input << "/" << row.output);
        const auto result = query(opened.handle, row.input, row.output);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.information, row.information);
        if (row.information == 40) {
            // No version query has succeeded (no HID collection below).
            EXPECT_EQ(result.bytes, Bytes(40, 0));
        }
    }
    EXPECT_EQ(trace_events(TRACE_GET_FIRMWARE_VERSIONS).size(), std::size(rows));
    EXPECT_EQ(trace_events(TRACE_DEVICE_CONTROL).size(), std::size(rows));
    EXPECT_TRUE(lower->requests().empty()) << "the private code never goes down";
    EXPECT_TRUE(host().close_interface(opened.handle));
}

// A buffer longer than the record keeps what it held past the 40th byte, and
// a refused one is not written at all.
TEST_F(DispatchTest, PrivateCodeWritesOnlyTheRecordIntoTheCallersBuffer) {
    ASSERT_EQ(add_device(std::make_shared<wdf::RecordingLowerDevice>()).status, STATUS_SUCCESS);
    const auto opened = open_versions();
    ASSERT_EQ(opened.status, STATUS_SUCCESS);

    const Bytes held(64, 0xEE);
    const auto answered =
        host().device_control(opened.handle, IOCTL_GET_FIRMWARE_VERSIONS, Bytes(64, 0x5A), held);
    ASSERT_EQ(answered.status, STATUS_SUCCESS);
    ASSERT_EQ(answered.output.size(), 64u);
    EXPECT_EQ(Bytes(answered.output.begin(), answered.output.begin() + 40), Bytes(40, 0));
    EXPECT_EQ(Bytes(answered.output.begin() + 40, answered.output.end()), Bytes(24, 0xEE));

    const auto refused = host().device_control(opened.handle, IOCTL_GET_FIRMWARE_VERSIONS,
                                               Bytes(8, 0x5A), Bytes(8, 0xEE));
    EXPECT_EQ(refused.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(refused.output, Bytes(8, 0xEE));
    EXPECT_TRUE(host().close_interface(opened.handle));
}

// After the worker's version query the private code returns the device's
// versions, laid out as applications read them.
TEST_F(DispatchTest, PrivateCodeReturnsTheVersionsTheWorkerRead) {
    sim::DeviceConfig config;
    config.vendor_id = kVendorId;
    config.product_id = kProductId;
    config.protocol_revision = 2;
    config.components = {{.id = 0x21, .version = 0x01020304}, {.id = 0x22, .version = 0xA0B0C0D0}};
    auto device = std::make_shared<sim::CfuDevice>(config);
    auto class_driver = std::make_shared<hid::ClassDriver>(device);
    ASSERT_EQ(class_driver->start(), STATUS_SUCCESS);
    const auto added = add_device(class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    const auto opened = open_versions();
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(query(opened.handle, 40, 40).bytes, Bytes(40, 0)) << "before the query";

    run_for(ms(1000));
    const auto result = query(opened.handle, 40, 40);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    Bytes expected(40, 0);
    expected[0] = 2;
    expected[1] = 0x21;
    expected[2] = 0x22;
    const std::uint8_t versions[] = {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    std::memcpy(expected.data() + 8, versions, sizeof(versions));
    expected[36] = 2;
    EXPECT_EQ(result.bytes, expected);
    EXPECT_EQ(written_value("FwCount"), 2u);
    EXPECT_TRUE(host().close_interface(opened.handle));
    EXPECT_TRUE(host().remove_device(added.device));
}

// Applications on several threads keep asking while the worker publishes the
// versions: each answer is the all-zero record or the device's, never a mix.
// Run under the tsan preset as well.
TEST_F(DispatchTest, ParallelApplicationsSeeTheRecordWhole) {
    sim::DeviceConfig config;
    config.vendor_id = kVendorId;
    config.product_id = kProductId;
    config.components = {{.id = 0x31, .version = 0x11223344},
                         {.id = 0x32, .version = 0x55667788},
                         {.id = 0x33, .version = 0x99AABBCC}};
    auto device = std::make_shared<sim::CfuDevice>(config);
    auto class_driver = std::make_shared<hid::ClassDriver>(device);
    ASSERT_EQ(class_driver->start(), STATUS_SUCCESS);
    const auto added = add_device(class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    Bytes expected(40, 0);
    expected[0] = 3;
    expected[1] = 0x31;
    expected[2] = 0x32;
    expected[3] = 0x33;
    const std::uint8_t versions[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77,
                                     0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};
    std::memcpy(expected.data() + 8, versions, sizeof(versions));
    expected[36] = 2;
    const Bytes zero(40, 0);

    constexpr int kApplications = 4;
    std::atomic<int> mixed{0};
    std::atomic<int> answered{0};
    std::atomic<int> published{0};
    std::vector<std::thread> applications;
    for (int a = 0; a < kApplications; ++a) {
        applications.push_back(platform::spawn_thread([&] {
            const auto opened = open_versions();
            ASSERT_EQ(opened.status, STATUS_SUCCESS);
            while (platform::now() < ms(300)) {
                const auto result = query(opened.handle, 40, 40);
                ASSERT_EQ(result.status, STATUS_SUCCESS);
                ASSERT_EQ(result.bytes.size(), 40u);
                if (result.bytes != zero) {
                    if (result.bytes != expected) {
                        mixed.fetch_add(1);
                    }
                    published.fetch_add(1);
                }
                answered.fetch_add(1);
                platform::sleep_for(platform::kNanosPerMilli / 4);
            }
            EXPECT_TRUE(host().close_interface(opened.handle));
        }));
    }
    for (auto& application : applications) {
        platform::join_thread(application);
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(published.load(), 0) << "the versions were published while applications asked";
    EXPECT_GT(answered.load(), published.load()) << "and applications asked before that";
    EXPECT_TRUE(host().remove_device(added.device));
}

// A HID request from the stack above reaches the driver below as it was sent
// and completes there with the lower driver's status and data.
TEST_F(DispatchTest, ForeignRequestGoesDownUnchangedAndCompletesBelow) {
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    const Bytes feature{0x20, 0x11, 0x22, 0x33};
    lower->set_responder([&](wdf::IoRequest& request) {
        if (request.ioctl_code() == IOCTL_HID_GET_FEATURE) {
            std::memcpy(request.output().data(), feature.data(), feature.size());
            request.complete(STATUS_SUCCESS, feature.size());
        } else {
            request.complete(STATUS_NOT_SUPPORTED);
        }
    });
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    const std::size_t before = lower->requests().size();

    const Bytes input{0x20, 0x01, 0x02};
    const auto result = host().send_from_above(added.device, IOCTL_HID_GET_FEATURE, input, 61);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, feature.size());
    EXPECT_EQ(result.bytes, feature);

    const auto requests = lower->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& down = requests.back();
    EXPECT_EQ(down.type, wdf::IoType::device_control);
    EXPECT_EQ(down.ioctl_code, IOCTL_HID_GET_FEATURE);
    EXPECT_EQ(down.input, input);
    EXPECT_EQ(down.output_size, 61u);

    const auto refused = host().send_from_above(added.device, IOCTL_HID_FLUSH_QUEUE, {}, 0);
    EXPECT_EQ(refused.status, STATUS_NOT_SUPPORTED) << "the lower driver's own status";
    EXPECT_TRUE(trace_events(TRACE_FORWARD_SEND_REFUSED).empty());
}

// With the worker's own link open on the class driver, requests from above
// still reach the class driver on the stack's own open and complete there.
TEST_F(DispatchTest, ForwardedHidRequestWorksBesideTheWorkersLink) {
    auto stack = hid_stack(hid::build_cfu_descriptor());
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(1000));
    ASSERT_EQ(stack.class_driver->open_files().size(), 2u) << "the stack's and the link's";
    ASSERT_EQ(stack.device->feature_reads().size(), 1u) << "the worker ran its version query";

    const auto info = host().send_from_above(added.device, IOCTL_HID_GET_COLLECTION_INFORMATION, {},
                                             sizeof(HID_COLLECTION_INFORMATION));
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_EQ(info.bytes.size(), sizeof(HID_COLLECTION_INFORMATION));
    HID_COLLECTION_INFORMATION collection;
    std::memcpy(&collection, info.bytes.data(), sizeof(collection));
    EXPECT_EQ(collection.VendorID, kVendorId);
    EXPECT_EQ(collection.ProductID, kProductId);

    // A report the device sends goes to every open: the read from above gets it.
    const Bytes report = [] {
        Bytes bytes(17, 0x33);
        bytes[0] = hid::CfuReportLayout{}.offer_response_id;
        return bytes;
    }();
    ASSERT_TRUE(stack.device->send_input(report));
    const auto read = host().send_from_above(
        added.device, wdf::AboveRequest{wdf::IoType::read, 0, {}, report.size()});
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.bytes, report);
    EXPECT_TRUE(trace_events(TRACE_FORWARD_SEND_REFUSED).empty());
}

// A send the framework refuses completes the request with the request's own
// status and traces it.
TEST_F(DispatchTest, RefusedForwardCompletesWithTheRequestStatus) {
    auto lower = std::make_shared<wdf::RecordingLowerDevice>();
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    const std::size_t before = lower->requests().size();

    faults::reset();
    faults::fail_nth("WdfRequestSend", 1);
    const auto result = host().send_from_above(added.device, IOCTL_HID_GET_FEATURE, {}, 17);
    EXPECT_LT(result.status, 0);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(lower->requests().size(), before) << "nothing reached the driver below";
    const auto refused = trace_events(TRACE_FORWARD_SEND_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].data(), status_bytes(result.status));

    // The next one goes down again.
    EXPECT_EQ(host().send_from_above(added.device, IOCTL_HID_GET_FEATURE, {}, 17).status,
              STATUS_SUCCESS);
}

} // namespace
} // namespace hidcfu::testing
