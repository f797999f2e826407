// HID discovery through the probe module over the real class driver and
// parser: which collections give a report map, which fail and with what, and
// what is left of the map and the transport.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/faults.h"
#include "tests/support/hid_probe/probe_fixture.h"

namespace hidcfu::testing {
namespace {

namespace faults = platform::faults;

struct Slot {
    std::uint8_t id;
    std::uint16_t usage;
    std::uint16_t length;
    std::uint32_t type; // a HIDP_REPORT_TYPE, or the fill where nothing was written
};

// Every slot discovery did not write keeps the probe's fill.
constexpr Slot kUntouched{PROBE_FILL, 0xEEEE, 0xEEEE, 0xEEEEEEEE};

const Slot kCfuSlots[CFU_REPORT_COUNT] = {
    {0x20, 0x62, 61, HidP_Feature}, {0x25, 0x8A, 17, HidP_Input},  {0x22, 0x66, 17, HidP_Input},
    {0x25, 0x8E, 17, HidP_Output},  {0x20, 0x61, 61, HidP_Output},
};

void expect_slot(const REPORT_SLOT& actual, const Slot& expected, int index) {
    SCOPED_TRACE(::testing::Message() << "slot " << index);
    EXPECT_EQ(actual.ReportId, expected.id);
    EXPECT_EQ(actual.Usage, expected.usage);
    EXPECT_EQ(actual.ReportLength, expected.length);
    // An untouched slot holds no valid report type, so it is read as bytes.
    std::uint32_t type;
    std::memcpy(&type, &actual.ReportType, sizeof(type));
    EXPECT_EQ(type, expected.type);
}

class HidDiscoveryTest : public HidProbeTest {};

TEST_F(HidDiscoveryTest, CollectionsAndTheMapsTheyGive) {
    auto reversed = cfu_reports();
    std::reverse(reversed.begin(), reversed.end());
    auto interleaved = cfu_reports();
    std::swap(interleaved[0], interleaved[3]);
    std::swap(interleaved[1], interleaved[4]);
    auto four = cfu_reports();
    four.erase(four.begin() + 2);
    auto six = cfu_reports();
    six.push_back({HidP_Feature, 0x21, 0x70, 4});
    auto wide = cfu_reports();
    wide[1] = {HidP_Input, 0x25, 0x8A, 8, 16}; // 16-bit values: the length ignores the size
    auto longer = cfu_reports();
    longer[3].count = 17;
    longer[4].count = 61;
    auto offer_as_feature = cfu_reports();
    offer_as_feature[3] = {HidP_Feature, 0x26, 0x8E, 16};
    auto version_as_input = cfu_reports();
    version_as_input[0] = {HidP_Input, 0x20, 0x62, 60};
    auto other_page = cfu_reports();
    for (auto& report : other_page) {
        report.usage_page = 0xFF0C;
    }

    Slot wide_slots[CFU_REPORT_COUNT];
    std::copy(std::begin(kCfuSlots), std::end(kCfuSlots), wide_slots);
    wide_slots[1].length = 9;
    Slot longer_slots[CFU_REPORT_COUNT];
    std::copy(std::begin(kCfuSlots), std::end(kCfuSlots), longer_slots);
    longer_slots[3].length = 18;
    longer_slots[4].length = 62;
    const Slot offer_missing[CFU_REPORT_COUNT] = {kCfuSlots[0], kCfuSlots[1], kCfuSlots[2],
                                                  kUntouched, kUntouched};
    const Slot none[CFU_REPORT_COUNT] = {kUntouched, kUntouched, kUntouched, kUntouched,
                                         kUntouched};

    struct Case {
        const char* name;
        std::vector<ReportDeclaration> reports;
        bool buttons;
        NTSTATUS status;
        const Slot* slots;
    };
    const Case cases[] = {
        {"table order", cfu_reports(), false, HIDP_STATUS_SUCCESS, kCfuSlots},
        {"reversed order", reversed, false, HIDP_STATUS_SUCCESS, kCfuSlots},
        {"interleaved order", interleaved, false, HIDP_STATUS_SUCCESS, kCfuSlots},
        {"buttons beside", cfu_reports(), true, HIDP_STATUS_SUCCESS, kCfuSlots},
        {"16-bit values", wide, false, HIDP_STATUS_SUCCESS, wide_slots},
        {"longer reports", longer, false, HIDP_STATUS_SUCCESS, longer_slots},
        {"four value reports", four, false, STATUS_INSUFFICIENT_RESOURCES, none},
        {"six value reports", six, false, STATUS_INSUFFICIENT_RESOURCES, none},
        {"four value reports and buttons", four, true, STATUS_INSUFFICIENT_RESOURCES, none},
        {"offer declared as feature", offer_as_feature, false, HIDP_STATUS_USAGE_NOT_FOUND,
         offer_missing},
        {"version declared as input", version_as_input, false, HIDP_STATUS_USAGE_NOT_FOUND, none},
        {"reports on another page", other_page, false, HIDP_STATUS_USAGE_NOT_FOUND, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrive(collection_descriptor(c.reports, c.buttons));
        const std::size_t objects = host().live_object_count();

        const PROBE_DISCOVERY result = discover();
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.TransportPresent, 1u);
        EXPECT_EQ(result.PreparsedDataPresent, 0u);
        // The header is written once the caps are read, whatever follows.
        EXPECT_EQ(result.Map.VendorID, kVendorId);
        EXPECT_EQ(result.Map.ProductID, kProductId);
        EXPECT_EQ(result.Map.VersionNumber, 0x0100);
        EXPECT_EQ(result.Map.UsagePage, 0xFF0B);
        for (int i = 0; i < CFU_REPORT_COUNT; ++i) {
            expect_slot(result.Map.Slots[i], c.slots[i], i);
        }
        // The opened target stays with the device; the preparsed data is gone.
        EXPECT_EQ(host().live_object_count(), objects + 1);
        leave();
    }
}

// A link whose transport the heap refused fails discovery before it makes a
// single request, and leaves the map as it was.
TEST_F(HidDiscoveryTest, LinkWithoutTransportMakesNoRequest) {
    arrive(collection_descriptor(cfu_reports()));
    const auto opens = stack.class_driver->open_files().size();
    faults::reset();
    faults::fail_nth("malloc", 1);
    ASSERT_EQ(control(IOCTL_PROBE_INITIALIZE), STATUS_SUCCESS);
    ASSERT_EQ(faults::injected(), 1u);
    const std::size_t objects = host().live_object_count();

    const PROBE_DISCOVERY result = discover();
    EXPECT_EQ(result.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.TransportPresent, 0u);
    EXPECT_EQ(result.Map.VendorID, 0xEEEE) << "map untouched";
    EXPECT_EQ(result.Map.UsagePage, 0xEEEE);
    EXPECT_EQ(stack.class_driver->open_files().size(), opens) << "no target was opened";
    EXPECT_EQ(host().live_object_count(), objects);
}

// Each request of discovery that fails gives STATUS_UNSUCCESSFUL and deletes
// the preparsed-data memory it may have created.
TEST_F(HidDiscoveryTest, FailedStepsGiveUnsuccessfulAndLeaveNoMemory) {
    const char* sites[] = {"WdfIoTargetCreate", "WdfIoTargetOpen",
                           "HidClass.GetCollectionInformation", "WdfMemoryCreate",
                           "HidClass.GetCollectionDescriptor"};
    for (const char* site : sites) {
        SCOPED_TRACE(site);
        arrive(collection_descriptor(cfu_reports()));
        faults::reset();
        faults::fail_nth(site, 1);
        const PROBE_DISCOVERY result = discover();
        EXPECT_EQ(faults::injected(), 1u);
        EXPECT_EQ(result.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(result.PreparsedDataPresent, 0u);
        EXPECT_EQ(result.Map.VendorID, 0xEEEE) << "map untouched";
        faults::reset();
        leave();
    }
}

} // namespace
} // namespace hidcfu::testing
