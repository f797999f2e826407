/*
 * Builds HID report descriptors for test collections and turns each fixture helper into one
 * device-control request to the probe module. SetUp loads the module, then arrive or arrive_over
 * puts a device under it and stores its id in device_, which every later request is sent to.
 * Requests with an answer go through call, which checks the size of the reply and copies it into a
 * result structure.
 */
#include "tests/support/hid_probe/probe_fixture.h"

namespace hidcfu::testing {

// Counts leave out the report id: 60 fields of 8 bits are 60 data bytes, or 61 with the id in
// front.
std::vector<ReportDeclaration> cfu_reports() {
    return {
        {HidP_Feature, 0x20, 0x62, 60}, {HidP_Input, 0x25, 0x8A, 16},  {HidP_Input, 0x22, 0x66, 16},
        {HidP_Output, 0x25, 0x8E, 16},  {HidP_Output, 0x20, 0x61, 60},
    };
}

Bytes collection_descriptor(const std::vector<ReportDeclaration>& reports, bool buttons) {
    constexpr std::uint16_t kPage = 0xFF0B;
    hid::DescriptorBuilder builder;
    builder.usage_page(kPage).usage(0x0101).collection(hid::kCollectionApplication);
    for (const auto& report : reports) {
        // Page, logical range, size, id and count are global items in HID and stay in force until
        // replaced, so each report states them all. A report with its own page therefore does not
        // pass it on to the next one.
        builder.usage_page(report.usage_page.value_or(kPage))
            .logical_minimum(0)
            .logical_maximum(255)
            .report_size(report.bits)
            .report_id(report.id)
            .report_count(report.count)
            .usage(report.usage);
        switch (report.type) {
        case HidP_Input:
            builder.input(hid::kDataVarAbs);
            break;
        case HidP_Output:
            builder.output(hid::kDataVarAbs);
            break;
        case HidP_Feature:
            builder.feature(hid::kDataVarAbs);
            break;
        }
    }
    if (buttons) {
        // Eight one-bit fields for usages 1 to 8 fill exactly one byte, so the report needs no
        // padding. It comes last, so its changed globals affect no other report.
        builder.usage_page(0x09)
            .report_id(0x30)
            .usage_minimum(1)
            .usage_maximum(8)
            .logical_minimum(0)
            .logical_maximum(1)
            .report_size(1)
            .report_count(8)
            .input(hid::kDataVarAbs);
    }
    builder.end_collection();
    return builder.bytes();
}

void HidProbeTest::SetUp() {
    ModuleTest::SetUp();
    load_module(probe_module_path());
}

// Keeps the whole stack in the fixture so a test can still reach the scripted device below the
// class driver. If the add fails, device_ is not changed.
void HidProbeTest::arrive(Bytes descriptor) {
    stack = hid_stack(std::move(descriptor));
    const auto added = add_device(stack.class_driver);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    device_ = added.device;
}

void HidProbeTest::arrive_over(std::shared_ptr<wdf::LowerDevice> lower) {
    const auto added = add_device(std::move(lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    device_ = added.device;
}

// Zero means no device, so calling this twice, or before any arrival, removes nothing.
void HidProbeTest::leave() {
    if (device_ != 0) {
        EXPECT_TRUE(host().remove_device(device_));
        device_ = 0;
    }
    stack = {};
}

PROBE_DISCOVERY HidProbeTest::discover() {
    return call<PROBE_DISCOVERY>(IOCTL_PROBE_DISCOVER, {});
}

PROBE_READ_RESULT HidProbeTest::read(ULONG destination, ULONG length, ULONG timeout_ms) {
    return call<PROBE_READ_RESULT>(IOCTL_PROBE_READ,
                                   bytes_of(PROBE_READ_REQUEST{destination, length, timeout_ms}));
}

PROBE_READ_RESULT HidProbeTest::peek(ULONG destination) {
    return call<PROBE_READ_RESULT>(IOCTL_PROBE_PEEK, bytes_of(destination));
}

// The report must fit in PROBE_REPORT_MAX bytes, the array it is copied into; the rest of the
// array stays zero.
NTSTATUS HidProbeTest::send(const Bytes& report, ULONG timeout_ms) {
    PROBE_SEND_REQUEST request{};
    request.TimeoutMs = timeout_ms;
    request.Length = static_cast<ULONG>(report.size());
    std::memcpy(request.Report, report.data(), report.size());
    return call<NTSTATUS>(IOCTL_PROBE_SEND, bytes_of(request));
}

// Length is separate from the buffer's size, so a test can pass just the id byte and ask for 61
// bytes.
PROBE_FEATURE_RESULT HidProbeTest::feature(const Bytes& buffer, ULONG length) {
    PROBE_FEATURE_REQUEST request{};
    request.Length = length;
    std::memcpy(request.Buffer, buffer.data(), buffer.size());
    return call<PROBE_FEATURE_RESULT>(IOCTL_PROBE_FEATURE, bytes_of(request));
}

// For codes that answer no bytes. It returns the request's own status and, unlike call, expects
// nothing of it.
NTSTATUS HidProbeTest::control(ULONG code) {
    return host().send_from_above(device_, code, {}, 0).status;
}

} // namespace hidcfu::testing
