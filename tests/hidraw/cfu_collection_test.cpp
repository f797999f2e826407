// Which collection of a real device's descriptor the driver can work with,
// and what a user is told about a device it cannot.
#include "sim/session/cfu_collection.h"

#include <gtest/gtest.h>

#include "platform/hid/descriptor_builder.h"

namespace hidcfu::sim {
namespace {

using hid::DescriptorBuilder;

// A keyboard-like collection: buttons and one value, no CFU report.
void append_keyboard(DescriptorBuilder& builder) {
    builder.usage_page(0x01).usage(0x06).collection(hid::kCollectionApplication);
    builder.report_id(0x01).usage_page(0x07).usage_minimum(0xE0).usage_maximum(0xE7);
    builder.logical_minimum(0).logical_maximum(1).report_size(1).report_count(8);
    builder.input(hid::kDataVarAbs);
    builder.end_collection();
}

std::vector<std::uint8_t> cfu_collection_with(const std::function<void(DescriptorBuilder&)>& body) {
    DescriptorBuilder builder;
    builder.usage_page(0xFF0B).usage(0x0101).collection(hid::kCollectionApplication);
    builder.logical_minimum(0).logical_maximum(255).report_size(8);
    body(builder);
    builder.end_collection();
    return builder.bytes();
}

TEST(CfuCollection, FindsTheCollectionThatCarriesTheFiveReports) {
    DescriptorBuilder keyboard_first;
    append_keyboard(keyboard_first);
    hid::CfuReportLayout layout;
    layout.version_id = 0x30;
    layout.offer_response_id = 0x31;
    layout.content_response_id = 0x32;
    layout.offer_id = 0x33;
    layout.content_id = 0x34;
    const auto cfu = hid::build_cfu_descriptor(layout);
    keyboard_first.raw(cfu);

    EXPECT_EQ(find_cfu_collection(hid::build_cfu_descriptor()).collection, 0u);
    const auto second = find_cfu_collection(keyboard_first.bytes());
    EXPECT_EQ(second.collection, 1u) << second.problem;
}

TEST(CfuCollection, NamesWhatTheClosestCollectionLacks) {
    hid::CfuReportLayout layout;
    // The five reports without the offer output: the content output is
    // declared, the offer is not.
    const auto no_offer = cfu_collection_with([&](DescriptorBuilder& b) {
        b.report_id(layout.version_id).report_count(60).usage(0x62).feature(hid::kDataVarAbs);
        b.report_id(layout.offer_response_id).report_count(16).usage(0x8A).input(hid::kDataVarAbs);
        b.report_id(layout.content_response_id)
            .report_count(16)
            .usage(0x66)
            .input(hid::kDataVarAbs);
        b.report_id(layout.content_id).report_count(60).usage(0x61).output(hid::kDataVarAbs);
    });
    // All five, and a sixth value report the driver's count refuses.
    const auto six = cfu_collection_with([&](DescriptorBuilder& b) {
        hid::append_cfu_reports(b, layout);
        b.report_id(0x40).report_count(4).usage(0x99).input(hid::kDataVarAbs);
    });
    // The version report as an input value does not count as the feature.
    const auto version_as_input = cfu_collection_with([&](DescriptorBuilder& b) {
        b.report_id(0x41).report_count(60).usage(0x62).input(hid::kDataVarAbs);
    });
    DescriptorBuilder keyboard;
    append_keyboard(keyboard);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> descriptor;
        std::string problem;
    };
    const Case cases[] = {
        {"offer missing", no_offer,
         "collection 0 (usage page 0xFF0B, usage 0x0101): no output value with usage 0x8E (the "
         "offer report) on usage page 0xFF0B"},
        {"six values", six,
         "collection 0 (usage page 0xFF0B, usage 0x0101): 6 value reports besides buttons where "
         "the driver takes exactly the five CFU ones"},
        {"version as input", version_as_input,
         "collection 0 (usage page 0xFF0B, usage 0x0101): no feature value with usage 0x62 (the "
         "version report) on usage page 0xFF0B"},
        {"keyboard", keyboard.bytes(),
         "collection 0 (usage page 0x0001, usage 0x0006): no feature value with usage 0x62 (the "
         "version report) on usage page 0x0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto search = find_cfu_collection(c.descriptor);
        EXPECT_FALSE(search.collection);
        EXPECT_EQ(search.problem, c.problem);
    }
}

TEST(CfuCollection, ADescriptorThatDoesNotParseSaysWhere) {
    const std::vector<std::uint8_t> truncated{0x06, 0x0B}; // usage page, one of two data bytes
    const auto search = find_cfu_collection(truncated);
    EXPECT_FALSE(search.collection);
    EXPECT_EQ(search.problem.rfind("its report descriptor does not parse: ", 0), 0u)
        << search.problem;
    EXPECT_NE(search.problem.find("offset 0"), std::string::npos) << search.problem;
}

} // namespace
} // namespace hidcfu::sim
