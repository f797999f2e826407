/*
 * Pins the exact bytes that DescriptorBuilder and build_cfu_descriptor write. The parameterized
 * cases run a few builder calls on an empty builder and compare all of bytes(), so a wrong prefix,
 * width or byte order shows up. The two CFU tests then check the whole default layout and, for a
 * changed layout, only the stretches that some of the changed fields affect.
 */
#include "platform/hid/descriptor_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace hidcfu::hid {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct EncodingCase {
    std::string name;
    std::function<void(DescriptorBuilder&)> write;
    Bytes expected;
};

class ItemEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(ItemEncoding, UsesTheSmallestItemThatHoldsTheValue) {
    DescriptorBuilder builder;
    GetParam().write(builder);
    EXPECT_EQ(builder.bytes(), GetParam().expected);
}

// The low two bits of a short item's prefix give its data length: 0, 1, 2 or 4 bytes for codes 0
// to 3, little-endian. Logical and physical values are signed, so 255 needs 26 FF 00, since a lone
// FF would read as -1; -128 still fits in the single byte 80, while -129 becomes 7F FF. Unit
// exponent -2 is written as the nibble 0E, but -9 lies below the nibble's -8 and takes the full
// byte F7.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemEncoding,
    testing::Values(
        EncodingCase{"page_one_byte", [](auto& b) { b.usage_page(0x0C); }, {0x05, 0x0C}},
        EncodingCase{"page_vendor", [](auto& b) { b.usage_page(0xFF0B); }, {0x06, 0x0B, 0xFF}},
        EncodingCase{"usage_zero", [](auto& b) { b.usage(0); }, {0x09, 0x00}},
        EncodingCase{"usage_two_bytes", [](auto& b) { b.usage(0x0101); }, {0x0A, 0x01, 0x01}},
        EncodingCase{
            "usage_extended", [](auto& b) { b.usage(0xFF0B0062); }, {0x0B, 0x62, 0x00, 0x0B, 0xFF}},
        EncodingCase{"usage_range",
                     [](auto& b) { b.usage_minimum(1).usage_maximum(0x1FF); },
                     {0x19, 0x01, 0x2A, 0xFF, 0x01}},
        EncodingCase{"logical_255_needs_two_bytes",
                     [](auto& b) { b.logical_minimum(0).logical_maximum(255); },
                     {0x15, 0x00, 0x26, 0xFF, 0x00}},
        EncodingCase{"logical_negative",
                     [](auto& b) { b.logical_minimum(-128).logical_maximum(-129); },
                     {0x15, 0x80, 0x26, 0x7F, 0xFF}},
        EncodingCase{"physical_four_bytes",
                     [](auto& b) { b.physical_minimum(-32769).physical_maximum(32768); },
                     {0x37, 0xFF, 0x7F, 0xFF, 0xFF, 0x47, 0x00, 0x80, 0x00, 0x00}},
        EncodingCase{"unit_and_exponent",
                     [](auto& b) { b.unit(0x1001).unit_exponent(-2).unit_exponent(-9); },
                     {0x66, 0x01, 0x10, 0x55, 0x0E, 0x55, 0xF7}},
        EncodingCase{"report_fields",
                     [](auto& b) { b.report_id(7).report_size(8).report_count(300); },
                     {0x85, 0x07, 0x75, 0x08, 0x96, 0x2C, 0x01}},
        EncodingCase{"main_items_keep_a_data_byte",
                     [](auto& b) { b.input(0).output(2).feature(0x102); },
                     {0x81, 0x00, 0x91, 0x02, 0xB2, 0x02, 0x01}},
        EncodingCase{"data_less_items",
                     [](auto& b) { b.collection(1).push().pop().end_collection(); },
                     {0xA1, 0x01, 0xA4, 0xB4, 0xC0}},
        EncodingCase{"raw_is_appended_unchanged",
                     [](auto& b) {
                         // The tail starts with the long item prefix 0xFE and must come out byte
                         // for byte, with no prefix or length added around it.
                         const Bytes tail{0xFE, 0x00, 0x10};
                         b.usage(1).raw(tail);
                     },
                     {0x09, 0x01, 0xFE, 0x00, 0x10}}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(CfuDescriptor, DefaultLayoutReadsAsTheDeviceDeclaresIt) {
    // Logical extents and report size are globals, so they appear once and serve the five reports;
    // id, usage and count are written again for each.
    const Bytes expected{
        0x06, 0x0B, 0xFF,       // usage page 0xFF0B
        0x0A, 0x01, 0x01,       // usage 0x0101
        0xA1, 0x01,             // application collection
        0x15, 0x00,             // logical minimum 0
        0x26, 0xFF, 0x00,       // logical maximum 255
        0x75, 0x08,             // report size 8
        0x85, 0x20, 0x09, 0x62, // id 0x20, usage 0x62
        0x95, 0x3C, 0xB1, 0x02, // count 60, feature
        0x85, 0x25, 0x09, 0x8A, // id 0x25, usage 0x8A
        0x95, 0x10, 0x81, 0x02, // count 16, input
        0x85, 0x22, 0x09, 0x66, // id 0x22, usage 0x66
        0x95, 0x10, 0x81, 0x02, // count 16, input
        0x85, 0x25, 0x09, 0x8E, // id 0x25, usage 0x8E
        0x95, 0x10, 0x91, 0x02, // count 16, output
        0x85, 0x20, 0x09, 0x61, // id 0x20, usage 0x61
        0x95, 0x3C, 0x91, 0x02, // count 60, output
        0xC0,                   // end collection
    };
    EXPECT_EQ(build_cfu_descriptor(), expected);
}

TEST(CfuDescriptor, LayoutFieldsReachTheirItems) {
    CfuReportLayout layout;
    layout.usage_page = 0xFF00;
    layout.collection_usage = 0x01;
    layout.version_id = 1;
    // 256 does not fit in one data byte, so Report Count switches to the two-byte form 96 00 01
    // expected in the tail below.
    layout.content_count = 0x100;
    const Bytes bytes = build_cfu_descriptor(layout);
    const Bytes head{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
    const Bytes version{0x85, 0x01, 0x09, 0x62};
    // Searched for rather than compared at a fixed place, because global items stand between the
    // head and the first report.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), version.begin(), version.end()), bytes.end());
    const Bytes content{0x09, 0x61, 0x96, 0x00, 0x01, 0x91, 0x02, 0xC0};
    // Stops the test before the subtraction below could form an iterator in front of begin().
    ASSERT_GE(bytes.size(), content.size());
    EXPECT_EQ(Bytes(bytes.end() - content.size(), bytes.end()), content);
}

} // namespace
} // namespace hidcfu::hid
