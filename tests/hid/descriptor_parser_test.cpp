/*
 * Checks the way from descriptor bytes through parsed collections and the preparsed blob to the
 * HidP calls. Descriptors are composed with DescriptorBuilder or spelled out as bytes, then either
 * parsed, so that capabilities, nodes, reports or the error can be inspected, or turned into a
 * blob by preparsed_for, which HidP_GetCaps and HidP_GetSpecificValueCaps read back. The order of
 * builder calls matters throughout: global items stay in force until changed or popped, while
 * usages are used up by the next main item. The malformed cases expect an error code together with
 * the offset of the item to blame, and a final test mutates a valid descriptor at random.
 */
#include "hid_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hidcfu::hid {
namespace {

using testing_support::as_preparsed;
using testing_support::Bytes;
using testing_support::parse_ok;
using testing_support::preparsed_for;

// The CFU reports without their globals, for cases where the globals come
// from elsewhere (a Pop, an earlier declaration).
void cfu_reports_only(DescriptorBuilder& b, const CfuReportLayout& l = {}) {
    // The caller must already have set the usage page, the logical extents and a report size of 8,
    // since none of them is written here. Each report does set its own id and count, because both
    // are globals that would otherwise carry over from whatever was declared before, and its own
    // usage, because a main item uses up the usages in front of it.
    b.report_id(l.version_id).usage(kCfuVersionUsage).report_count(l.version_count);
    b.feature(kDataVarAbs);
    b.report_id(l.offer_response_id).usage(kCfuOfferResponseUsage);
    b.report_count(l.offer_response_count).input(kDataVarAbs);
    b.report_id(l.content_response_id).usage(kCfuContentResponseUsage);
    b.report_count(l.content_response_count).input(kDataVarAbs);
    // An id is shared freely between report types: in the default layout 0x25 is both the offer
    // response (input) and the offer (output), and 0x20 both the version (feature) and the content
    // (output). They remain separate reports because type and id together identify one.
    b.report_id(l.offer_id).usage(kCfuOfferUsage).report_count(l.offer_count).output(kDataVarAbs);
    b.report_id(l.content_id).usage(kCfuContentUsage).report_count(l.content_count);
    b.output(kDataVarAbs);
}

// Returns with the application collection still open, so each caller adds its items and then calls
// end_collection itself. Page 0xFF0B stays in force for the short usages that follow. These three
// items take 3 + 3 + 2 = 8 bytes, a number the prefix test near the end relies on.
DescriptorBuilder cfu_collection_start() {
    DescriptorBuilder b;
    b.usage_page(0xFF0B).usage(0x0101).collection(kCollectionApplication);
    return b;
}

// Picks the caps field that belongs to a report type, so a report's length can be compared with
// the maximum for its type. The 0 after the switch is reached only by a value outside the three
// enumerators; as an upper bound it makes a comparison with a real report length fail.
USHORT caps_length(const HIDP_CAPS& caps, ReportType type) {
    switch (type) {
    case ReportType::input:
        return caps.InputReportByteLength;
    case ReportType::output:
        return caps.OutputReportByteLength;
    case ReportType::feature:
        return caps.FeatureReportByteLength;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Real-shaped descriptors, read back through HidP_GetCaps.

struct CapsExpectation {
    USAGE usage_page;
    USAGE usage;
    // Buffer lengths in bytes, each the longest report of its type with the id byte included, and
    // 0 for a type that has no report.
    USHORT input_length, output_length, feature_length;
    USHORT input_values, output_values, feature_values;
    USHORT input_buttons, output_buttons, feature_buttons;
    USHORT link_nodes;
};

struct ShapeCase {
    std::string name;
    // A function rather than ready bytes, so the descriptor is built when the test body runs it
    // and not while the table of cases is set up.
    std::function<Bytes()> descriptor;
    CapsExpectation expected;
};

// Both input reports hold 16 data bytes, which with the id byte gives 17; the longer output and
// the feature report hold 60, giving 61. A report of sixty 8-bit fields under one usage counts as
// a single value capability, hence 2, 2 and 1. The one link node is the application collection
// itself.
constexpr CapsExpectation kCfuCaps{0xFF0B, 0x0101, 17, 61, 61, 2, 2, 1, 0, 0, 0, 1};

class DescriptorShapes : public testing::TestWithParam<ShapeCase> {};

// The blob is a local that has to outlive the call, since HidP_GetCaps works on a pointer into it.
// An empty blob ends the test at once, as there would be nothing valid to point at.
TEST_P(DescriptorShapes, CapsGiveLengthsAndCounts) {
    Bytes blob = preparsed_for(GetParam().descriptor());
    ASSERT_FALSE(blob.empty());
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(as_preparsed(blob), &caps), HIDP_STATUS_SUCCESS);
    const CapsExpectation& e = GetParam().expected;
    EXPECT_EQ(caps.UsagePage, e.usage_page);
    EXPECT_EQ(caps.Usage, e.usage);
    EXPECT_EQ(caps.InputReportByteLength, e.input_length);
    EXPECT_EQ(caps.OutputReportByteLength, e.output_length);
    EXPECT_EQ(caps.FeatureReportByteLength, e.feature_length);
    EXPECT_EQ(caps.NumberInputValueCaps, e.input_values);
    EXPECT_EQ(caps.NumberOutputValueCaps, e.output_values);
    EXPECT_EQ(caps.NumberFeatureValueCaps, e.feature_values);
    EXPECT_EQ(caps.NumberInputButtonCaps, e.input_buttons);
    EXPECT_EQ(caps.NumberOutputButtonCaps, e.output_buttons);
    EXPECT_EQ(caps.NumberFeatureButtonCaps, e.feature_buttons);
    EXPECT_EQ(caps.NumberLinkCollectionNodes, e.link_nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, DescriptorShapes,
    testing::Values(
        ShapeCase{"cfu_default", [] { return build_cfu_descriptor(); }, kCfuCaps},
        ShapeCase{"cfu_declared_in_another_order",
                  [] {
                      // Same five reports as the default layout, but in another order and with the
                      // globals up front. The counts and the maximum lengths come out the same, so
                      // the expectation is shared.
                      DescriptorBuilder b = cfu_collection_start();
                      b.logical_minimum(0).logical_maximum(255).report_size(8);
                      b.report_id(0x20).usage(kCfuContentUsage).report_count(60).output(2);
                      b.report_id(0x22).usage(kCfuContentResponseUsage).report_count(16).input(2);
                      b.report_id(0x20).usage(kCfuVersionUsage).report_count(60).feature(2);
                      b.report_id(0x25).usage(kCfuOfferUsage).report_count(16).output(2);
                      b.report_id(0x25).usage(kCfuOfferResponseUsage).report_count(16).input(2);
                      return b.end_collection().bytes();
                  },
                  kCfuCaps},
        ShapeCase{"cfu_custom_counts_and_ids",
                  [] {
                      // Each length follows the longest report of its type: input 1 + 20 = 21
                      // beats the offer response, which stays at 17, output 1 + 52 = 53 beats the
                      // offer, and feature is 1 + 8 = 9.
                      CfuReportLayout l;
                      l.usage_page = 0xFF00;
                      l.collection_usage = 0x0001;
                      l.version_id = 1;
                      l.offer_response_id = 2;
                      l.content_response_id = 3;
                      l.offer_id = 4;
                      l.content_id = 5;
                      l.version_count = 8;
                      l.content_response_count = 20;
                      l.content_count = 52;
                      return build_cfu_descriptor(l);
                  },
                  {0xFF00, 0x0001, 21, 53, 9, 2, 2, 1, 0, 0, 0, 1}},
        ShapeCase{"cfu_with_buttons_beside",
                  [] {
                      DescriptorBuilder b = cfu_collection_start();
                      // eight on/off switches in report 0x30
                      b.report_id(0x30).usage_page(0x09).usage_minimum(1).usage_maximum(8);
                      // One-bit variable fields with extents 0 to 1 are buttons. The usage range
                      // covers all eight, so they add one button capability and not eight.
                      b.logical_minimum(0).logical_maximum(1).report_size(1).report_count(8);
                      b.input(kDataVarAbs);
                      // a 2-bit selector array and padding in report 0x31
                      b.report_id(0x31).usage_minimum(1).usage_maximum(3);
                      b.logical_minimum(1).logical_maximum(3).report_size(2).report_count(1);
                      // Flags of 0 make this an array field, which counts as a button capability
                      // however wide it is. The 6 constant bits fill the byte after the 2-bit
                      // selector and yield no capability, so the two button reports together give
                      // the expected count of 2. Each is 2 bytes long with its id, too short to
                      // change the input length of 17.
                      b.input(0).report_size(6).input(kMainConstant);
                      // The button page is still in force here. Without this item the short CFU
                      // usages that come next would be declared on page 0x09.
                      b.usage_page(0xFF0B);
                      append_cfu_reports(b);
                      return b.end_collection().bytes();
                  },
                  {0xFF0B, 0x0101, 17, 61, 61, 2, 2, 1, 2, 0, 0, 1}},
        ShapeCase{"cfu_after_push_pop",
                  [] {
                      DescriptorBuilder b = cfu_collection_start();
                      b.logical_minimum(0).logical_maximum(255).report_size(8);
                      // Push saves the whole set of globals, so the page, logical maximum and size
                      // can be changed for the switches and put back in one step. The report id
                      // and count set afterwards are undone by the Pop too, and at that point no
                      // id is in force; cfu_reports_only therefore has to set one before its first
                      // field.
                      b.push().usage_page(0x09).logical_maximum(1).report_size(1);
                      b.report_id(0x30).report_count(8).usage_minimum(1).usage_maximum(8);
                      b.input(kDataVarAbs).pop();
                      cfu_reports_only(b); // size 8 and page 0xFF0B come back from the Pop
                      return b.end_collection().bytes();
                  },
                  {0xFF0B, 0x0101, 17, 61, 61, 2, 2, 1, 1, 0, 0, 1}},
        ShapeCase{"cfu_inside_a_logical_collection",
                  [] {
                      DescriptorBuilder b = cfu_collection_start();
                      // The logical collection becomes a second link node, which is the only
                      // difference from the default expectation. Fields inside it still belong to
                      // the same top-level collection and count towards its lengths.
                      b.usage(0x0102).collection(kCollectionLogical);
                      append_cfu_reports(b);
                      return b.end_collection().end_collection().bytes();
                  },
                  {0xFF0B, 0x0101, 17, 61, 61, 2, 2, 1, 0, 0, 0, 2}},
        ShapeCase{"second_top_level_collection_is_its_own",
                  [] {
                      Bytes bytes = build_cfu_descriptor();
                      DescriptorBuilder b;
                      b.usage_page(0x0C).usage(0x01).collection(kCollectionApplication);
                      // Id 0x40 is not used by the CFU reports, which matters because an id that
                      // appears in two top-level collections is refused. The report would be 1 +
                      // 40 * 2 = 81 bytes long, so if it leaked into the first collection the
                      // input length could not stay at 17 and the count of input values would rise
                      // to 3.
                      b.report_id(0x40).usage(0xE9).logical_minimum(0).logical_maximum(1);
                      b.report_size(16).report_count(40).input(kDataVarAbs);
                      b.end_collection();
                      const Bytes second = b.bytes();
                      bytes.insert(bytes.end(), second.begin(), second.end());
                      return bytes;
                  },
                  kCfuCaps},
        // Without report ids a buffer still carries a 0 id byte in front,
        // and the lengths count it, as the class driver's buffers do.
        ShapeCase{"no_report_ids_count_the_zero_id_byte",
                  [] {
                      DescriptorBuilder b;
                      b.usage_page(0xFF00).usage(0x01).collection(kCollectionApplication);
                      // With 16-bit fields the eight input values take 16 bytes and the four
                      // output values 8. Adding the leading zero byte gives the expected 17 and 9.
                      // No feature field exists, so that length is 0 and not 1.
                      b.logical_minimum(0).logical_maximum(0xFFFF).report_size(16);
                      b.usage(0x10).report_count(8).input(kDataVarAbs);
                      b.usage(0x11).report_count(4).output(kDataVarAbs);
                      return b.end_collection().bytes();
                  },
                  {0xFF00, 0x01, 17, 9, 0, 1, 1, 0, 0, 0, 0, 1}},
        ShapeCase{"odd_bits_round_up_to_bytes",
                  [] {
                      DescriptorBuilder b;
                      b.usage_page(0x01).usage(0x05).collection(kCollectionApplication);
                      b.report_id(1).usage_page(0x09).usage_minimum(1).usage_maximum(3);
                      b.logical_minimum(0).logical_maximum(1).report_size(1).report_count(3);
                      // Report count 1 is set here for the padding and stays in force for the
                      // 12-bit field declared next. The padding counts towards the length but
                      // gives no capability, so one button and one value remain.
                      b.input(kDataVarAbs).report_size(5).report_count(1).input(kMainConstant);
                      b.usage_page(0x01).usage(0x30).logical_maximum(4095).report_size(12);
                      b.input(kDataVarAbs); // 3 + 5 + 12 bits = 3 bytes, plus the id
                      return b.end_collection().bytes();
                  },
                  {0x01, 0x05, 4, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        ShapeCase{"long_item_is_skipped",
                  [] {
                      DescriptorBuilder b = cfu_collection_start();
                      // Long item layout: prefix 0xFE, a data size of 2, a tag byte, then the two
                      // data bytes. Those data bytes are chosen to look like a short Report ID
                      // item with value 0, which the parser refuses, so a parser that skips too
                      // little of the long item fails here instead of passing by luck.
                      const Bytes long_item{0xFE, 0x02, 0xF1, 0x85, 0x00};
                      b.raw(long_item);
                      append_cfu_reports(b);
                      return b.end_collection().bytes();
                  },
                  kCfuCaps}),
    [](const auto& test_case) { return test_case.param.name; });

// ---------------------------------------------------------------------------
// HidP_GetSpecificValueCaps over the CFU collection.

struct Lookup {
    HIDP_REPORT_TYPE type;
    USAGE usage;
    UCHAR report_id;
    USHORT report_count;
};

TEST(SpecificValueCaps, EachCfuReportIsFoundWithItsIdAndCount) {
    // Five different ids make sure that a lookup which lands on the wrong report is noticed. The
    // counts 17 and 18 separate the offer response from the offer, which by default are equal at
    // 16.
    CfuReportLayout layout;
    layout.version_id = 0x11;
    layout.offer_response_id = 0x12;
    layout.content_response_id = 0x13;
    layout.offer_id = 0x14;
    layout.content_id = 0x15;
    layout.offer_response_count = 17;
    layout.offer_count = 18;
    Bytes blob = preparsed_for(build_cfu_descriptor(layout));
    const Lookup lookups[] = {
        {HidP_Feature, kCfuVersionUsage, 0x11, 60},
        {HidP_Input, kCfuOfferResponseUsage, 0x12, 17},
        {HidP_Input, kCfuContentResponseUsage, 0x13, 16},
        {HidP_Output, kCfuOfferUsage, 0x14, 18},
        {HidP_Output, kCfuContentUsage, 0x15, 60},
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(testing::Message() << "usage 0x" << std::hex << lookup.usage);
        HIDP_VALUE_CAPS cap{};
        // The length is both input and output: the room in cap, counted in entries, going in, and
        // the number of entries written coming out. It is set afresh on each pass for that reason.
        USHORT length = 1;
        ASSERT_EQ(HidP_GetSpecificValueCaps(lookup.type, 0xFF0B, 0, lookup.usage, &cap, &length,
                                            as_preparsed(blob)),
                  HIDP_STATUS_SUCCESS);
        EXPECT_EQ(length, 1);
        EXPECT_EQ(cap.UsagePage, 0xFF0B);
        // Reading NotRange is valid only because the capability is not a range, which the next
        // line confirms. The two forms share storage in a union selected by IsRange.
        EXPECT_EQ(cap.NotRange.Usage, lookup.usage);
        EXPECT_FALSE(cap.IsRange);
        EXPECT_TRUE(cap.IsAbsolute);
        EXPECT_EQ(cap.ReportID, lookup.report_id);
        EXPECT_EQ(cap.ReportCount, lookup.report_count);
        EXPECT_EQ(cap.BitSize, 8);
        EXPECT_EQ(cap.LogicalMin, 0);
        EXPECT_EQ(cap.LogicalMax, 255);
        // Index 0 is the application collection, whose own page and usage come back in the two
        // link fields. As an argument to the lookup above, 0 has another meaning: it does not
        // restrict the search to one collection.
        EXPECT_EQ(cap.LinkCollection, 0);
        EXPECT_EQ(cap.LinkUsagePage, 0xFF0B);
        EXPECT_EQ(cap.LinkUsage, 0x0101);
        EXPECT_EQ(cap.BitField, kDataVarAbs);
    }
}

struct StatusCase {
    std::string name;
    HIDP_REPORT_TYPE type;
    USAGE page;
    USHORT link;
    USAGE usage;
    // Number of entries offered to the call. With 0 the test passes a null array, which is
    // accepted as long as the length is 0 as well.
    USHORT room;
    NTSTATUS status;
    // Value the length must have afterwards. It counts what was really written, so it is 1 when
    // two capabilities match but only one fits, and 0 for the failures that write nothing.
    USHORT written;
    USAGE first_usage; // of the first capability written, when one is
};

class SpecificValueCapsStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(SpecificValueCapsStatus, ReportsWhatMatchedAndWhatFit) {
    Bytes blob = preparsed_for(build_cfu_descriptor());
    const StatusCase& c = GetParam();
    HIDP_VALUE_CAPS caps[4];
    // The same filler goes over the array and over the reference entry, padding bytes included,
    // which is what makes the whole-structure memcmp below meaningful. Slots from c.written on
    // must still equal the filler, so writing past the offered room is caught even when the status
    // and the length are right.
    std::memset(caps, 0xA5, sizeof caps);
    HIDP_VALUE_CAPS untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    USHORT length = c.room;
    EXPECT_EQ(HidP_GetSpecificValueCaps(c.type, c.page, c.link, c.usage, c.room ? caps : nullptr,
                                        &length, as_preparsed(blob)),
              c.status);
    EXPECT_EQ(length, c.written);
    if (c.written > 0) {
        EXPECT_EQ(caps[0].NotRange.Usage, c.first_usage);
    }
    for (std::size_t i = c.written; i < 4; ++i) {
        EXPECT_EQ(std::memcmp(&caps[i], &untouched, sizeof untouched), 0) << "slot " << i;
    }
}

// A page, link or usage of 0 acts as a wildcard. Matches come in declaration order, so the open
// search over input reports meets 0x8A before 0x66. With room for one of the two, the call still
// writes the first and sets the length to 1 while returning BUFFER_TOO_SMALL. Usage 0x62 exists
// only as a feature, so asking for it as an input finds nothing, and value 3 lies just past the
// last report type, HidP_Feature.
INSTANTIATE_TEST_SUITE_P(
    HidP, SpecificValueCapsStatus,
    testing::Values(
        StatusCase{"exact_match", HidP_Output, 0xFF0B, 0, 0x8E, 1, HIDP_STATUS_SUCCESS, 1, 0x8E},
        StatusCase{"any_page", HidP_Input, 0, 0, 0x66, 1, HIDP_STATUS_SUCCESS, 1, 0x66},
        StatusCase{"any_usage_all_fit", HidP_Input, 0xFF0B, 0, 0, 4, HIDP_STATUS_SUCCESS, 2, 0x8A},
        StatusCase{"any_usage_more_than_room", HidP_Input, 0xFF0B, 0, 0, 1,
                   HIDP_STATUS_BUFFER_TOO_SMALL, 1, 0x8A},
        StatusCase{"no_room_at_all", HidP_Output, 0, 0, 0, 0, HIDP_STATUS_BUFFER_TOO_SMALL, 0, 0},
        StatusCase{"usage_under_another_type", HidP_Input, 0xFF0B, 0, 0x62, 1,
                   HIDP_STATUS_USAGE_NOT_FOUND, 0, 0},
        StatusCase{"other_usage_page", HidP_Feature, 0xFF0C, 0, 0x62, 1,
                   HIDP_STATUS_USAGE_NOT_FOUND, 0, 0},
        StatusCase{"link_collection_that_holds_nothing", HidP_Feature, 0xFF0B, 1, 0x62, 1,
                   HIDP_STATUS_USAGE_NOT_FOUND, 0, 0},
        StatusCase{"report_type_out_of_range", static_cast<HIDP_REPORT_TYPE>(3), 0xFF0B, 0, 0x62, 1,
                   HIDP_STATUS_INVALID_REPORT_TYPE, 0, 0}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(SpecificValueCaps, LinkCollectionAndRangeFilters) {
    DescriptorBuilder b = cfu_collection_start();
    // These globals, the report id among them, hold for both logical collections, so the two
    // fields end up in the same input report. The collections become link nodes 1 and 2, in the
    // order in which they are opened.
    b.logical_minimum(0).logical_maximum(255).report_size(8).report_id(1);
    b.usage(0x0102).collection(kCollectionLogical);
    b.usage_minimum(0x10).usage_maximum(0x13).report_count(4).input(kDataVarAbs);
    b.end_collection();
    b.usage(0x0103).collection(kCollectionLogical);
    b.usage(0x20).report_count(2).input(kDataVarAbs);
    b.end_collection().end_collection();
    Bytes blob = preparsed_for(b.bytes());

    HIDP_VALUE_CAPS cap{};
    USHORT length = 1;
    // Usage 0x12 is not declared by itself; it matches because it lies inside the range 0x10 to
    // 0x13. The capability that comes back describes the full range and not just the usage asked
    // for. Its four usages take data indices 0 to 3.
    ASSERT_EQ(
        HidP_GetSpecificValueCaps(HidP_Input, 0xFF0B, 1, 0x12, &cap, &length, as_preparsed(blob)),
        HIDP_STATUS_SUCCESS);
    EXPECT_TRUE(cap.IsRange);
    EXPECT_EQ(cap.Range.UsageMin, 0x10);
    EXPECT_EQ(cap.Range.UsageMax, 0x13);
    EXPECT_EQ(cap.Range.DataIndexMin, 0);
    EXPECT_EQ(cap.Range.DataIndexMax, 3);
    EXPECT_EQ(cap.LinkCollection, 1);
    EXPECT_EQ(cap.LinkUsage, 0x0102);

    length = 1;
    // The range that holds 0x12 belongs to node 1, so the same usage must not be found when the
    // search is limited to node 2. The length is set back to 1 before each call since the previous
    // one overwrote it.
    EXPECT_EQ(
        HidP_GetSpecificValueCaps(HidP_Input, 0xFF0B, 2, 0x12, &cap, &length, as_preparsed(blob)),
        HIDP_STATUS_USAGE_NOT_FOUND);
    length = 1;
    ASSERT_EQ(
        HidP_GetSpecificValueCaps(HidP_Input, 0xFF0B, 2, 0, &cap, &length, as_preparsed(blob)),
        HIDP_STATUS_SUCCESS);
    EXPECT_EQ(cap.NotRange.Usage, 0x20);
    // Data indices run on through the report type: the range in the first collection took 0 to 3,
    // so this usage gets 4. Its two fields share that single index.
    EXPECT_EQ(cap.NotRange.DataIndex, 4);
    EXPECT_EQ(length, 1);
    length = 1;
    // 0x14 is the first usage past the end of the range, and the link argument of 0 opens the
    // search to both collections, so the only reason for not finding it is the upper bound of the
    // range.
    EXPECT_EQ(
        HidP_GetSpecificValueCaps(HidP_Input, 0xFF0B, 0, 0x14, &cap, &length, as_preparsed(blob)),
        HIDP_STATUS_USAGE_NOT_FOUND);
}

TEST(SpecificValueCaps, ButtonsAreNeverValues) {
    DescriptorBuilder b = cfu_collection_start();
    // One-bit variable fields with extents 0 to 1 are classed as buttons. The value lookup must
    // therefore miss usage 0x62 even with the page and the link left open, while HidP_GetCaps
    // counts the eight fields as one button capability.
    b.report_id(1).logical_minimum(0).logical_maximum(1).report_size(1).report_count(8);
    b.usage(0x62).feature(kDataVarAbs);
    b.end_collection();
    Bytes blob = preparsed_for(b.bytes());
    HIDP_VALUE_CAPS cap{};
    USHORT length = 1;
    EXPECT_EQ(
        HidP_GetSpecificValueCaps(HidP_Feature, 0, 0, 0x62, &cap, &length, as_preparsed(blob)),
        HIDP_STATUS_USAGE_NOT_FOUND);
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(as_preparsed(blob), &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.NumberFeatureButtonCaps, 1);
    EXPECT_EQ(caps.NumberFeatureValueCaps, 0);
}

TEST(HidPArguments, NullOutputPointersAreRefused) {
    // The blob is valid in these calls, so the status can only come from the null pointer. In the
    // last call the array is null while the length says 1, which is refused, unlike a null array
    // with a length of 0.
    Bytes blob = preparsed_for(build_cfu_descriptor());
    EXPECT_EQ(HidP_GetCaps(as_preparsed(blob), nullptr), STATUS_INVALID_PARAMETER);
    HIDP_VALUE_CAPS cap{};
    EXPECT_EQ(HidP_GetSpecificValueCaps(HidP_Input, 0, 0, 0, &cap, nullptr, as_preparsed(blob)),
              STATUS_INVALID_PARAMETER);
    USHORT length = 1;
    EXPECT_EQ(HidP_GetSpecificValueCaps(HidP_Input, 0, 0, 0, nullptr, &length, as_preparsed(blob)),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// The preparsed blob.

void expect_refused(Bytes& bytes, const std::string& why) {
    // Both entry points are tried because each takes the raw pointer and has to check the blob for
    // itself. The argument why ends up in the failure text and tells which input was let through.
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(as_preparsed(bytes), &caps), HIDP_STATUS_INVALID_PREPARSED_DATA) << why;
    HIDP_VALUE_CAPS cap{};
    USHORT length = 1;
    EXPECT_EQ(HidP_GetSpecificValueCaps(HidP_Input, 0, 0, 0, &cap, &length, as_preparsed(bytes)),
              HIDP_STATUS_INVALID_PREPARSED_DATA)
        << why;
}

TEST(PreparsedData, NullAndForeignBytesAreRefused) {
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(nullptr, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    Bytes descriptor = build_cfu_descriptor(); // a descriptor is not preparsed data
    // The HidP calls receive a pointer without a size, so the 56 bytes of the default descriptor
    // are padded to 256 to give a header check enough memory to read.
    descriptor.resize(256, 0);
    expect_refused(descriptor, "raw descriptor");
    Bytes zeros(256, 0);
    expect_refused(zeros, "zeros");
}

TEST(PreparsedData, EveryCorruptedByteIsNoticed) {
    const Bytes blob = preparsed_for(build_cfu_descriptor());
    for (std::size_t i = 0; i < blob.size(); ++i) {
        // Each pass starts from a fresh copy, so exactly one byte is wrong at a time. XOR with
        // 0x40 flips a single bit and can never leave the byte as it was. For the test to hold,
        // the check made on opening must depend on each byte of the blob, including any that carry
        // no field.
        Bytes corrupted = blob;
        corrupted[i] ^= 0x40;
        HIDP_CAPS caps{};
        EXPECT_EQ(HidP_GetCaps(as_preparsed(corrupted), &caps), HIDP_STATUS_INVALID_PREPARSED_DATA)
            << "byte " << i;
    }
}

TEST(PreparsedData, ViewChecksTheRoomItIsGiven) {
    const Bytes blob = preparsed_for(build_cfu_descriptor());
    // Given a span, open can compare the blob's own size with the room it has. The exact length is
    // accepted, one byte less is refused, and so are 10 bytes, which cut the blob off near its
    // start.
    EXPECT_TRUE(PreparsedView::open(std::span<const std::uint8_t>(blob)).has_value());
    EXPECT_FALSE(PreparsedView::open(std::span<const std::uint8_t>(blob).first(blob.size() - 1))
                     .has_value());
    EXPECT_FALSE(PreparsedView::open(std::span<const std::uint8_t>(blob).first(10)).has_value());
}

TEST(PreparsedData, RoundTripsEveryRecordAndMovesFreely) {
    DescriptorBuilder b = cfu_collection_start();
    b.report_id(0x30).usage_page(0x09).usage_minimum(1).usage_maximum(8);
    b.logical_minimum(0).logical_maximum(1).report_size(1).report_count(8).input(2);
    b.usage_page(0x01).usage(0x02).collection(kCollectionLogical);
    // This field uses negative extents, a unit, an exponent and the relative and null-state flags,
    // so a record that loses a sign or a flag on its way through the blob differs from the parsed
    // one. It sits in a nested collection to exercise the link fields as well.
    b.report_id(0x31).usage(0x30).logical_minimum(-127).logical_maximum(127);
    b.physical_minimum(-1000).physical_maximum(1000).unit(0x11).unit_exponent(-2);
    b.report_size(8).report_count(1).input(kDataVarAbs | kMainRelative | kMainNullState);
    // The page was changed to 0x01 for the nested collection, and End Collection does not restore
    // globals, so 0xFF0B has to be set again before the CFU reports.
    b.end_collection().usage_page(0xFF0B);
    append_cfu_reports(b);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    ASSERT_EQ(parsed.collections.size(), 1u);
    const TopLevelCollection& top = parsed.collections[0];
    // The blob covers one top-level collection. Whether ids are used is a property of the whole
    // descriptor, which is why it is passed in beside the collection.
    const Bytes blob = build_preparsed_data(top, parsed.uses_report_ids);

    // Copied to an odd address: the blob holds offsets only, no pointers, and
    // is read without alignment assumptions.
    Bytes moved(blob.size() + 1);
    std::copy(blob.begin(), blob.end(), moved.begin() + 1);
    const auto view = PreparsedView::open(moved.data() + 1);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->uses_report_ids());
    // The three counts are checked with ASSERT before their loops, so that neither side is indexed
    // beyond its end when they differ. The loops compare whole records, which covers fields that
    // the HidP structures do not show.
    ASSERT_EQ(view->node_count(), top.nodes.size());
    for (std::size_t i = 0; i < top.nodes.size(); ++i) {
        EXPECT_EQ(view->node(i), top.nodes[i]) << "node " << i;
    }
    ASSERT_EQ(view->capability_count(), top.capabilities.size());
    for (std::size_t i = 0; i < top.capabilities.size(); ++i) {
        EXPECT_EQ(view->capability(i), top.capabilities[i]) << "capability " << i;
    }
    ASSERT_EQ(view->report_count(), top.reports.size());
    for (std::size_t i = 0; i < top.reports.size(); ++i) {
        EXPECT_EQ(view->report(i), top.reports[i]) << "report " << i;
    }

    HIDP_VALUE_CAPS cap{};
    USHORT length = 1;
    // The link argument is 0, yet the field is found in node 1, which shows that 0 searches nested
    // collections too. LinkUsagePage and LinkUsage below then name the nested collection and not
    // the application collection around it.
    ASSERT_EQ(HidP_GetSpecificValueCaps(HidP_Input, 0x01, 0, 0x30, &cap, &length,
                                        reinterpret_cast<PHIDP_PREPARSED_DATA>(moved.data() + 1)),
              HIDP_STATUS_SUCCESS);
    EXPECT_EQ(cap.LogicalMin, -127);
    EXPECT_EQ(cap.LogicalMax, 127);
    EXPECT_EQ(cap.PhysicalMin, -1000);
    EXPECT_EQ(cap.PhysicalMax, 1000);
    EXPECT_EQ(cap.Units, 0x11u);
    // The exponent -2 is kept in its four-bit form: 16 - 2 = 14, or 0x0E. It is not sign-extended
    // to 32 bits as the logical and physical extents are.
    EXPECT_EQ(cap.UnitsExp, 0x0Eu);
    EXPECT_FALSE(cap.IsAbsolute);
    EXPECT_TRUE(cap.HasNull);
    EXPECT_EQ(cap.LinkCollection, 1);
    EXPECT_EQ(cap.LinkUsagePage, 0x01);
    EXPECT_EQ(cap.LinkUsage, 0x02);
    EXPECT_EQ(cap.ReportID, 0x31);
}

// ---------------------------------------------------------------------------
// Field layout inside reports.

TEST(FieldLayout, OffsetsCountBitsAfterTheReportIdByte) {
    DescriptorBuilder b;
    b.usage_page(0x01).usage(0x05).collection(kCollectionApplication).report_id(1);
    b.usage_page(0x09).usage_minimum(1).usage_maximum(3).logical_minimum(0).logical_maximum(1);
    // The three buttons take bits 0 to 2 and the constant field bits 3 to 7, so the next field
    // starts on a byte boundary at bit 8. The padding moves the offsets but is missing from the
    // capabilities, which is why four of them are expected and not five.
    b.report_size(1).report_count(3).input(kDataVarAbs);
    b.report_size(5).report_count(1).input(kMainConstant);
    // Two usages for a report count of 2 give one field each and therefore two capabilities, at
    // bits 8 and 24.
    b.usage_page(0x01).usage(0x30).usage(0x31).logical_minimum(-32768).logical_maximum(32767);
    b.report_size(16).report_count(2).input(kDataVarAbs);
    // A new report id starts a new report, so its first field is back at bit 0 although 40 bits
    // have been laid out under id 1. The report size drops to 8 here, giving a report of 2 bytes
    // with the id.
    b.report_id(2).usage(0x38).report_size(8).report_count(1).input(kDataVarAbs);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    ASSERT_EQ(parsed.collections.size(), 1u);
    const auto& caps = parsed.collections[0].capabilities;
    ASSERT_EQ(caps.size(), 4u);
    struct Expect {
        std::uint16_t usage;
        std::uint32_t bit_offset;
        std::uint16_t byte_offset;
        std::uint16_t count;
        std::uint8_t id;
    };
    // The byte offset counts the id byte while the bit offset does not: bit 8 lies in byte 1 + 8 /
    // 8 = 2, and bit 24 in byte 4. Bit 0 of either report is in byte 1.
    const Expect expected[] = {
        {1, 0, 1, 3, 1}, {0x30, 8, 2, 1, 1}, {0x31, 24, 4, 1, 1}, {0x38, 0, 1, 1, 2}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(caps[i].usage_minimum, expected[i].usage);
        EXPECT_EQ(caps[i].bit_offset, expected[i].bit_offset);
        EXPECT_EQ(caps[i].byte_offset, expected[i].byte_offset);
        EXPECT_EQ(caps[i].report_count, expected[i].count);
        EXPECT_EQ(caps[i].report_id, expected[i].id);
    }
    const TopLevelCollection& top = parsed.collections[0];
    ASSERT_NE(top.find_report(ReportType::input, 1), nullptr);
    EXPECT_EQ(top.find_report(ReportType::input, 1)->byte_length, 6); // id + 40 bits
    ASSERT_NE(top.find_report(ReportType::input, 2), nullptr);
    EXPECT_EQ(top.find_report(ReportType::input, 2)->byte_length, 2);
    EXPECT_EQ(top.find_report(ReportType::output, 1), nullptr);
    // The length for a whole report type is that of its longest report, so report 1 with 1 + 5
    // bytes decides and report 2 does not add to it.
    EXPECT_EQ(top.byte_length(ReportType::input), 6);
}

struct SplitCase {
    std::string name;
    std::function<void(DescriptorBuilder&)> usages;
    // The report count, meaning how many 8-bit fields the declared usages have to share.
    std::uint32_t count;
    struct Part {
        std::uint16_t minimum, maximum, count;
        bool is_range;
    };
    // One entry for each capability expected, in field order. The counts in the table add up to
    // the report count in each case, so no field is left without a usage.
    std::vector<Part> parts;
};

class UsageSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(UsageSplit, UsagesShareTheReportCountInOrder) {
    DescriptorBuilder b;
    b.usage_page(0xFF00).usage(1).collection(kCollectionApplication);
    b.logical_minimum(0).logical_maximum(255).report_size(8);
    GetParam().usages(b);
    b.report_count(GetParam().count).input(kDataVarAbs);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    ASSERT_EQ(parsed.collections.size(), 1u);
    const auto& caps = parsed.collections[0].capabilities;
    ASSERT_EQ(caps.size(), GetParam().parts.size());
    // Running position of the next field. Each capability must start exactly where the one before
    // it ends, as the fields are 8 bits wide and nothing else precedes them in the report.
    std::uint32_t bit = 0;
    for (std::size_t i = 0; i < caps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& part = GetParam().parts[i];
        EXPECT_EQ(caps[i].usage_minimum, part.minimum);
        EXPECT_EQ(caps[i].usage_maximum, part.maximum);
        EXPECT_EQ(caps[i].report_count, part.count);
        EXPECT_EQ(caps[i].is_range, part.is_range);
        EXPECT_EQ(caps[i].bit_offset, bit);
        bit += part.count * 8u;
    }
}

// A single usage takes one field and a range takes one field per usage, in the order declared; the
// last one also takes whatever is left. With usages 0x10 and 0x11 and four fields that gives 1 and
// 3. When fields run out, a range is shortened and later usages are dropped: of four fields 0x20
// takes one, the range 1 to 8 is cut to 1 to 3, and 0x30 gets none.
INSTANTIATE_TEST_SUITE_P(
    Parser, UsageSplit,
    testing::Values(
        SplitCase{
            "one_usage_takes_all", [](auto& b) { b.usage(0x61); }, 60, {{0x61, 0x61, 60, false}}},
        SplitCase{"last_usage_takes_the_rest",
                  [](auto& b) { b.usage(0x10).usage(0x11); },
                  4,
                  {{0x10, 0x10, 1, false}, {0x11, 0x11, 3, false}}},
        SplitCase{"range_takes_its_span",
                  [](auto& b) { b.usage_minimum(1).usage_maximum(3).usage(9); },
                  5,
                  {{1, 3, 3, true}, {9, 9, 2, false}}},
        SplitCase{"usages_beyond_the_count_name_nothing",
                  [](auto& b) { b.usage(0x10).usage(0x11).usage(0x12); },
                  2,
                  {{0x10, 0x10, 1, false}, {0x11, 0x11, 1, false}}},
        SplitCase{"range_cut_to_the_fields_it_has",
                  [](auto& b) { b.usage(0x20).usage_minimum(1).usage_maximum(8).usage(0x30); },
                  4,
                  {{0x20, 0x20, 1, false}, {1, 3, 3, true}}}),
    [](const auto& test_case) { return test_case.param.name; });

struct KindCase {
    std::string name;
    std::uint32_t size;
    std::int32_t logical_minimum, logical_maximum;
    std::uint32_t flags;
    bool is_button;
};

class FieldKind : public testing::TestWithParam<KindCase> {};

TEST_P(FieldKind, ButtonOrValue) {
    // Everything except size, extents and flags is kept constant, so the result depends on those
    // alone. One usage and one field guarantee a single capability to look at.
    DescriptorBuilder b;
    b.usage_page(0xFF00).usage(1).collection(kCollectionApplication);
    b.logical_minimum(GetParam().logical_minimum).logical_maximum(GetParam().logical_maximum);
    b.report_size(GetParam().size).report_count(1).usage(0x42).input(GetParam().flags);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    ASSERT_EQ(parsed.collections.size(), 1u);
    ASSERT_EQ(parsed.collections[0].capabilities.size(), 1u);
    EXPECT_EQ(parsed.collections[0].capabilities[0].is_button, GetParam().is_button);
}

// An array field, with flags 0, is a button at any of the sizes tried. A variable field is one
// only when it is a single bit with extents 0 to 1: the same bit with extents -1 to 0 is a value,
// and so is a whole byte with extents 0 to 1.
INSTANTIATE_TEST_SUITE_P(Parser, FieldKind,
                         testing::Values(KindCase{"one_bit_switch", 1, 0, 1, kDataVarAbs, true},
                                         KindCase{"one_bit_signed", 1, -1, 0, kDataVarAbs, false},
                                         KindCase{"byte_wide_0_1", 8, 0, 1, kDataVarAbs, false},
                                         KindCase{"byte_value", 8, 0, 255, kDataVarAbs, false},
                                         KindCase{"array_selector", 8, 0, 255, 0, true},
                                         KindCase{"one_bit_array", 1, 0, 1, 0, true}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(ParserRules, ShortUsagesTrailingTheLastUsagePageTakeIt) {
    DescriptorBuilder b;
    b.usage_page(0x0C).usage(0x01).collection(kCollectionApplication);
    b.logical_minimum(0).logical_maximum(255).report_size(8).report_count(2);
    // The short usage 0x30 is declared while page 0x0C is in force, but the later Usage Page item
    // moves it to 0x01. The extended usage 0xFF0B0062 carries its page in the upper 16 bits, so
    // that item leaves it alone.
    b.usage(0x30).usage(0xFF0B0062).usage_page(0x01).input(kDataVarAbs);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    const auto& caps = parsed.collections.at(0).capabilities;
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].usage_page, 0x01); // declared before the last Usage Page, so it takes it
    EXPECT_EQ(caps[0].usage_minimum, 0x30);
    EXPECT_EQ(caps[1].usage_page, 0xFF0B);
    EXPECT_EQ(caps[1].usage_minimum, 0x62);

    DescriptorBuilder e;
    // Extended usages work for collections as well: the page in force is 0x01, yet the collection
    // and its feature field both report 0xFF0B, taken from the usage itself.
    e.usage_page(0x01).usage(0xFF0B0101).collection(kCollectionApplication);
    e.logical_minimum(0).logical_maximum(255).report_size(8).report_count(1);
    e.usage(0xFF0B0062).feature(kDataVarAbs);
    const ParsedDescriptor extended = parse_ok(e.end_collection().bytes());
    EXPECT_EQ(extended.collections.at(0).usage_page, 0xFF0B);
    EXPECT_EQ(extended.collections.at(0).usage, 0x0101);
    ASSERT_EQ(extended.collections.at(0).capabilities.size(), 1u);
    EXPECT_EQ(extended.collections.at(0).capabilities[0].usage_page, 0xFF0B);
    EXPECT_EQ(extended.collections.at(0).capabilities[0].usage_minimum, 0x62);
}

// Which page each short usage lands on, read off the descriptor bytes: a
// usage keeps the page in force where it was declared, unless it trails the
// last Usage Page item (nothing after it is already on that page); extended
// usages carry their own. Each descriptor opens an application collection on
// 0xFF00, declares 8-bit fields and ends with Input (Data, Var, Abs).
struct PageCase {
    const char* name;
    Bytes usages; // the local and global items before the Input item
    // Placed right before the Input item, so a case decides both the order of its usages and pages
    // and which page is the last one.
    std::uint8_t count;
    std::vector<std::array<std::uint16_t, 3>> caps; // page, usage minimum, usage maximum
};

class UsagePages : public testing::TestWithParam<PageCase> {};

TEST_P(UsagePages, ShortUsagesKeepThePageTheyWereDeclaredOn) {
    const PageCase& c = GetParam();
    // Usage page 0xFF00, usage 1, application collection, logical extents 0 to 255, report size 8,
    // and finally the Report Count prefix 0x95, whose data byte is the case's count. It equals the
    // number of usages the case names, which gives each usage one field.
    Bytes descriptor{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15,
                     0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, c.count};
    descriptor.insert(descriptor.end(), c.usages.begin(), c.usages.end());
    descriptor.insert(descriptor.end(), {0x81, 0x02, 0xC0});
    const ParsedDescriptor parsed = parse_ok(descriptor);
    std::vector<std::array<std::uint16_t, 3>> caps;
    for (const Capability& cap : parsed.collections.at(0).capabilities) {
        caps.push_back({cap.usage_page, cap.usage_minimum, cap.usage_maximum});
    }
    // Comparing the whole lists also checks the number and the order of the capabilities, not only
    // the pages.
    EXPECT_EQ(caps, c.caps);
}

// In the first case page 0x01, usage 0x30, page 0x0C, usage 0x238 leaves 0x30 on page 0x01,
// because 0x238 was declared after the last page item. Take that usage away, as the second case
// does, and the usages before the page item move to 0x0C. In the third case 0x30 was declared
// under the page 0xFF00 set by the test body and moves to 0x01 in the same way.
INSTANTIATE_TEST_SUITE_P(Parser, UsagePages,
                         testing::Values(
                             // X (0x01:0x30) is not trailing: the Consumer usage 0x238 after it is
                             // already on the last page.
                             PageCase{"EarlierUsageKeepsItsPage",
                                      {0x05, 0x01, 0x09, 0x30, 0x05, 0x0C, 0x0A, 0x38, 0x02},
                                      2,
                                      {{0x01, 0x30, 0x30}, {0x0C, 0x238, 0x238}}},
                             PageCase{"TrailingUsagesTakeTheLastPage",
                                      {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x05, 0x0C},
                                      2,
                                      {{0x0C, 0x30, 0x30}, {0x0C, 0x31, 0x31}}},
                             PageCase{"UsageBeforeAnyPageOfItsOwnTakesTheLastPage",
                                      {0x09, 0x30, 0x05, 0x01},
                                      1,
                                      {{0x01, 0x30, 0x30}}},
                             // The walk back passes over the extended usage 0xFF0B:0x62 and stops
                             // at 0x238.
                             PageCase{
                                 "ExtendedUsagesKeepTheirPageAndDoNotStopTheWalk",
                                 {0x05, 0x01, 0x09, 0x30, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x0B, 0x62,
                                  0x00, 0x0B, 0xFF},
                                 3,
                                 {{0x01, 0x30, 0x30}, {0x0C, 0x238, 0x238}, {0xFF0B, 0x62, 0x62}}},
                             // Buttons 1-3, then X on the Generic Desktop page, which is the last:
                             // the range keeps the Button page.
                             PageCase{"RangeKeepsThePageItWasDeclaredOn",
                                      {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x05, 0x01, 0x09, 0x30},
                                      4,
                                      {{0x09, 0x01, 0x03}, {0x01, 0x30, 0x30}}},
                             PageCase{"TrailingRangeTakesTheLastPage",
                                      {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x05, 0x0C},
                                      3,
                                      {{0x0C, 0x01, 0x03}}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Reserved items are skipped and the rest of the descriptor is read, as
// operating systems read it: the field after one is the field it would be
// without it. A reserved main item ends the local state like any main item,
// so a usage before it names nothing. Bytes follow an application collection
// on 0xFF00 with one 8-bit field declared.
struct SkipCase {
    const char* name;
    Bytes items;
    std::vector<std::uint16_t> usages; // of the capabilities, on page 0xFF00
};

class ReservedItems : public testing::TestWithParam<SkipCase> {};

TEST_P(ReservedItems, AreSkippedAndTheRestIsParsed) {
    const SkipCase& c = GetParam();
    // These bytes declare an application collection and the globals of one 8-bit field, ending
    // with Report Count 1. The case's items come next, followed by Feature (Data, Var, Abs) and
    // End Collection, so the usage that survives is the one that names the feature field.
    Bytes descriptor{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15,
                     0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01};
    descriptor.insert(descriptor.end(), c.items.begin(), c.items.end());
    descriptor.insert(descriptor.end(), {0xB1, 0x02, 0xC0});
    const ParsedDescriptor parsed = parse_ok(descriptor);
    const TopLevelCollection& top = parsed.collections.at(0);
    std::vector<std::uint16_t> usages;
    for (const Capability& cap : top.capabilities) {
        EXPECT_EQ(cap.usage_page, 0xFF00);
        EXPECT_EQ(cap.report_type, ReportType::feature);
        usages.push_back(cap.usage_minimum);
    }
    EXPECT_EQ(usages, c.usages);
    // A reserved item mistaken for a field would lengthen the report, and one skipped with the
    // wrong number of data bytes would shift all items after it. The length therefore has to stay
    // at 2 in each case.
    EXPECT_EQ(top.byte_length(ReportType::feature), 2); // id byte and the one field
}

// Prefixes split into tag, type and size: 0x3F has size code 3, which means four data bytes, and
// type bits 11. Non-main reserved items leave the usage in front of them in place, so 0x62 still
// names the field whether it comes before or after. The two reserved main items are followed by
// 0x62 because they discard earlier usages.
INSTANTIATE_TEST_SUITE_P(
    Parser, ReservedItems,
    testing::Values(
        // Prefix 0x0D: type bits 11, tag 0, one data byte.
        SkipCase{"ReservedItemType", {0x0D, 0x00, 0x09, 0x62}, {0x62}},
        SkipCase{"ReservedItemTypeFourBytes", {0x09, 0x62, 0x3F, 1, 2, 3, 4}, {0x62}},
        // Tag 6 of the local items lies between Designator Maximum and String
        // Index.
        SkipCase{"ReservedLocalTag", {0x09, 0x62, 0x69, 0x00}, {0x62}},
        // Main tag 0xD: a usage before it is gone, one after it names the
        // field.
        SkipCase{"ReservedMainTag", {0x09, 0x30, 0xD1, 0x00, 0x09, 0x62}, {0x62}},
        SkipCase{"ReservedMainTagWithoutData", {0xD0, 0x09, 0x62}, {0x62}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ReservedItems, AReservedGlobalTagStillRefuses) {
    // Global tag 0xC, one data byte.
    const Bytes descriptor{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC5, 0x00, 0xC0};
    const ParseResult result = parse_report_descriptor(descriptor);
    ASSERT_TRUE(std::holds_alternative<ParseError>(result));
    EXPECT_EQ(std::get<ParseError>(result).code, ParseErrorCode::unknown_item);
    // Offset of the reserved item itself: usage page (3 bytes), usage (2) and collection (2) come
    // before it. Unlike reserved local and main items, this one is not skipped, and parsing ends
    // with an error.
    EXPECT_EQ(std::get<ParseError>(result).offset, 7u);
}

TEST(ParserRules, LogicalExtentsReadSignedWithTheUnsignedShorthand) {
    struct Case {
        Bytes extents;
        std::int32_t minimum, maximum;
    };
    // Values are read as signed first. If the minimum is not negative and the maximum comes out
    // below it, the maximum is taken as unsigned at its own width: 0x00 and 0xFF give 0 to 255.
    // With minimum -128 the maximum 0xFF stays at -1. Four bytes of FF have no unsigned reading
    // that fits a signed 32-bit field, so the last case keeps -1.
    const Case cases[] = {
        {{0x15, 0x00, 0x25, 0xFF}, 0, 255},    // 0 / 0xFF: 0..255
        {{0x15, 0xFF, 0x25, 0x01}, -1, 1},     // -1..1
        {{0x15, 0x81, 0x25, 0x7F}, -127, 127}, // signed byte range
        {{0x15, 0x00, 0x26, 0xFF, 0xFF}, 0, 65535},
        {{0x15, 0x80, 0x25, 0xFF}, -128, -1}, // negative minimum: maximum stays signed
        {{0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
    };
    for (const Case& c : cases) {
        DescriptorBuilder b;
        // The extents go in raw because the builder would write 255 as a two-byte item, and the
        // one-byte shorthand under test could not be produced.
        b.usage_page(0xFF00).usage(1).collection(kCollectionApplication).raw(c.extents);
        b.report_size(8).report_count(1).usage(2).input(kDataVarAbs);
        const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
        ASSERT_EQ(parsed.collections.at(0).capabilities.size(), 1u);
        EXPECT_EQ(parsed.collections[0].capabilities[0].logical_minimum, c.minimum);
        EXPECT_EQ(parsed.collections[0].capabilities[0].logical_maximum, c.maximum);
    }
}

TEST(ParserRules, DelimitedAliasesAreDropped) {
    DescriptorBuilder b;
    b.usage_page(0xFF00).usage(1).collection(kCollectionApplication);
    b.logical_minimum(0).logical_maximum(255).report_size(8).report_count(2);
    const Bytes open{0xA9, 0x01}, close{0xA9, 0x00};
    // Usages between an opening and a closing delimiter are alternatives for the same field, and
    // only the first of them, 0x10, is kept. Had 0x11 or the range survived, it would have claimed
    // the second of the two fields and left none for 0x12.
    b.raw(open).usage(0x10).usage(0x11).usage_minimum(0x20).usage_maximum(0x28).raw(close);
    b.usage(0x12).input(kDataVarAbs);
    const ParsedDescriptor parsed = parse_ok(b.end_collection().bytes());
    const auto& caps = parsed.collections.at(0).capabilities;
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].usage_minimum, 0x10);
    EXPECT_FALSE(caps[0].is_range);
    EXPECT_EQ(caps[1].usage_minimum, 0x12);
}

TEST(ParserRules, LinkCollectionsFormATree) {
    DescriptorBuilder b;
    b.usage_page(0x01).usage(0x04).collection(kCollectionApplication);
    // Nodes are numbered in the order in which collections open: 0 is the application collection,
    // 1 the empty logical one, 2 the physical one, and 3 the logical one inside it.
    b.usage(0x01).collection(kCollectionLogical).end_collection();
    b.usage(0x02).collection(kCollectionPhysical);
    b.usage(0x03).collection(kCollectionLogical).end_collection();
    b.end_collection().end_collection();
    const ParsedDescriptor parsed = parse_ok(b.bytes());
    const auto& nodes = parsed.collections.at(0).nodes;
    ASSERT_EQ(nodes.size(), 4u);
    // Only direct children count, so node 3 is left out here. Index 0 means none in first_child
    // and next_sibling; it cannot be mistaken for a link because the root is nobody's child or
    // sibling. Node 2 shows this, being the last child of the root.
    EXPECT_EQ(nodes[0].number_of_children, 2);
    EXPECT_EQ(nodes[0].first_child, 1);
    EXPECT_EQ(nodes[1].next_sibling, 2);
    EXPECT_EQ(nodes[1].parent, 0);
    EXPECT_EQ(nodes[2].collection_type, kCollectionPhysical);
    EXPECT_EQ(nodes[2].first_child, 3);
    EXPECT_EQ(nodes[2].next_sibling, 0);
    EXPECT_EQ(nodes[3].parent, 2);
    EXPECT_EQ(nodes[3].usage, 0x03);
    EXPECT_EQ(nodes[3].usage_page, 0x01);
}

// The limit holds with and without report ids: the id byte counts either
// way, so a report's buffer length always fits the caps' 16 bits.
TEST(ParserRules, ReportLengthLimitIsInclusive) {
    for (const bool ids : {true, false}) {
        SCOPED_TRACE(ids ? "with report ids" : "without report ids");
        auto descriptor = [ids](std::uint32_t data_bytes) {
            DescriptorBuilder b;
            b.usage_page(0xFF00).usage(1).collection(kCollectionApplication);
            if (ids) {
                b.report_id(1);
            }
            b.report_size(8).report_count(8000);
            // The data is spread over several fields in the same report, because one field large
            // enough to reach the limit would be refused for its own size first. The last field
            // takes the remainder, so the data bytes add up to exactly the amount asked for.
            for (std::uint32_t left = data_bytes; left > 0;) {
                const std::uint32_t count = std::min<std::uint32_t>(left, 8000);
                b.report_count(count).usage(2).feature(kDataVarAbs);
                left -= count;
            }
            return b.end_collection().bytes();
        };
        // The limit counts the id byte, so kMaxReportBytes - 1 data bytes are the most that fit
        // and one more is refused. Both passes of the outer loop expect the same border, since the
        // leading byte is counted even when no id is declared.
        const ParsedDescriptor largest = parse_ok(descriptor(kMaxReportBytes - 1));
        EXPECT_EQ(largest.collections.at(0).byte_length(ReportType::feature), kMaxReportBytes);
        const ParseResult over = parse_report_descriptor(descriptor(kMaxReportBytes));
        ASSERT_TRUE(std::holds_alternative<ParseError>(over));
        EXPECT_EQ(std::get<ParseError>(over).code, ParseErrorCode::report_too_long);
    }
}

// ---------------------------------------------------------------------------
// Malformed descriptors.

struct Malformed {
    std::string name;
    // Writes the descriptor and returns the offset the error must name.
    std::function<std::size_t(DescriptorBuilder&)> write;
    ParseErrorCode code;
};

// Offset that the next item written will get. The cases below call it just before the item to
// blame, so moving an item across the call changes the offset that is expected.
std::size_t here(const DescriptorBuilder& b) {
    return b.bytes().size();
}

DescriptorBuilder& open_app(DescriptorBuilder& b) {
    return b.usage_page(0xFF00).usage(1).collection(kCollectionApplication);
}

// Globals for one 8-bit field with extents 0 to 255. Returning the builder by reference lets these
// helpers be nested and chained while all items still go into the caller's descriptor.
DescriptorBuilder& byte_field_globals(DescriptorBuilder& b) {
    return b.logical_minimum(0).logical_maximum(255).report_size(8).report_count(1);
}

class MalformedDescriptors : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedDescriptors, AreRefusedWithTheOffendingItem) {
    DescriptorBuilder b;
    // The writer runs first and returns the expected offset, so b.bytes() is complete by the time
    // it is parsed.
    const std::size_t offset = GetParam().write(b);
    const ParseResult result = parse_report_descriptor(b.bytes());
    ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << "descriptor was accepted";
    const ParseError& error = std::get<ParseError>(result);
    EXPECT_EQ(error.code, GetParam().code) << error.message;
    EXPECT_EQ(error.offset, offset) << error.message;
    char where[32];
    // The message has to show the offset in hex with at least four digits, for example offset
    // 0x0007, along with the text for its error code. 32 characters are enough for the prefix and
    // all 16 digits of a 64-bit size.
    std::snprintf(where, sizeof where, "offset 0x%04zx", offset);
    EXPECT_NE(error.message.find(where), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(std::string(to_string(GetParam().code))), std::string::npos)
        << error.message;
}

const Bytes kOpenDelimiter{0xA9, 0x01};
const Bytes kCloseDelimiter{0xA9, 0x00};

// Most cases complete the descriptor after the bad item, usually with End Collection, so the error
// expected is the only thing wrong with it. Where a limit is tested, the writer first fills it
// exactly and then adds one item more, which also shows that the limit itself is still allowed.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedDescriptors,
    testing::Values(
        Malformed{"truncated_short_item",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      b.raw(Bytes{0x26, 0xFF}); // two data bytes declared, one present
                      return at;
                  },
                  ParseErrorCode::truncated_item},
        Malformed{"truncated_long_item_header",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      // A long item needs a size and a tag byte after its prefix. Here the size is
                      // present and the tag is not, so the header itself is cut.
                      b.raw(Bytes{0xFE, 0x05});
                      return at;
                  },
                  ParseErrorCode::truncated_item},
        Malformed{"truncated_long_item_data",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      // The header is complete and announces four data bytes, but the descriptor
                      // ends after two.
                      b.raw(Bytes{0xFE, 0x04, 0x10, 0x01, 0x02});
                      return at;
                  },
                  ParseErrorCode::truncated_item},
        Malformed{"reserved_global_tag",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      b.raw(Bytes{0xC5, 0x00}).end_collection();
                      return at;
                  },
                  ParseErrorCode::unknown_item},
        Malformed{"pop_without_push",
                  [](auto& b) {
                      // The balanced pair shows that a Pop frees its Push: the stack is empty
                      // again when the second Pop arrives.
                      open_app(b).push().pop();
                      const std::size_t at = here(b);
                      b.pop().end_collection();
                      return at;
                  },
                  ParseErrorCode::pop_without_push},
        Malformed{"push_stack_overflow",
                  [](auto& b) {
                      open_app(b);
                      for (std::size_t i = 0; i < kMaxPushDepth; ++i) {
                          b.push();
                      }
                      const std::size_t at = here(b);
                      b.push().end_collection();
                      return at;
                  },
                  ParseErrorCode::push_stack_overflow},
        Malformed{"end_collection_first",
                  [](auto& b) {
                      b.end_collection();
                      return std::size_t{0};
                  },
                  ParseErrorCode::end_collection_without_collection},
        Malformed{"end_collection_once_too_often",
                  [](auto& b) {
                      open_app(b).end_collection();
                      const std::size_t at = here(b);
                      b.end_collection();
                      return at;
                  },
                  ParseErrorCode::end_collection_without_collection},
        Malformed{"unclosed_collection_names_the_innermost",
                  [](auto& b) {
                      // The first nested collection is closed and must not be blamed. Of the two
                      // still open at the end, the inner one is reported, at its Collection item
                      // and not at the usage before it or at the end of the data.
                      open_app(b).usage(2).collection(kCollectionLogical).end_collection();
                      b.usage(3);
                      const std::size_t at = here(b);
                      b.collection(kCollectionLogical).usage(4);
                      return at;
                  },
                  ParseErrorCode::unclosed_collection},
        Malformed{"unclosed_application_collection",
                  [](auto& b) {
                      b.usage_page(0xFF00).usage(1);
                      const std::size_t at = here(b);
                      b.collection(kCollectionApplication);
                      // The fields after the opening item do not change the offset, which stays on
                      // the Collection item: 3 bytes of usage page and 2 of usage make it 5.
                      byte_field_globals(b).usage(2).input(kDataVarAbs);
                      return at;
                  },
                  ParseErrorCode::unclosed_collection},
        Malformed{"empty_descriptor", [](auto&) { return std::size_t{0}; },
                  ParseErrorCode::no_collection},
        Malformed{"globals_only",
                  [](auto& b) {
                      byte_field_globals(b);
                      // Nothing in particular is to blame, so the offset is the end of the
                      // descriptor. For the empty descriptor above, the same rule gives 0.
                      return here(b);
                  },
                  ParseErrorCode::no_collection},
        Malformed{"field_outside_collection",
                  [](auto& b) {
                      byte_field_globals(b).usage(1);
                      const std::size_t at = here(b);
                      b.input(kDataVarAbs);
                      return at;
                  },
                  ParseErrorCode::field_outside_collection},
        Malformed{"field_too_large",
                  [](auto& b) {
                      // 8192 fields of 8 bits make 65536 bits, refused for the single field before
                      // any limit on the whole report applies. The next case uses 8191, which
                      // passes this check.
                      open_app(b).report_size(8).report_count(8192).usage(2);
                      const std::size_t at = here(b);
                      b.input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::field_too_large},
        Malformed{"report_too_long",
                  [](auto& b) {
                      open_app(b).report_id(1).report_size(8).report_count(8191);
                      std::size_t at = 0;
                      // Eight fields of 8191 bytes come to 65528, or 65529 with the id byte, and
                      // still fit. The ninth brings the report to 73720 bytes and is refused, so
                      // the expected offset comes from the last pass of the loop.
                      for (int i = 0; i < 9; ++i) {
                          at = here(b);
                          b.usage(2).output(kDataVarAbs);
                      }
                      b.end_collection();
                      return at + 2; // the ninth Output item, after its Usage
                  },
                  ParseErrorCode::report_too_long},
        Malformed{"report_id_zero",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      b.report_id(0).end_collection();
                      return at;
                  },
                  ParseErrorCode::report_id_zero},
        Malformed{"report_id_beyond_8_bits",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      // A two-byte Report ID item with value 256, written raw so that its width is
                      // fixed. Ids have to fit in the single byte that stands in front of a
                      // report.
                      b.raw(Bytes{0x86, 0x00, 0x01}).end_collection();
                      return at;
                  },
                  ParseErrorCode::report_id_out_of_range},
        Malformed{"report_id_after_fields_without",
                  [](auto& b) {
                      // The first field has already been laid out without an id. An id may not
                      // start after that, and the Report ID item is blamed, not the field that
                      // follows it.
                      byte_field_globals(open_app(b)).usage(2).input(kDataVarAbs);
                      const std::size_t at = here(b);
                      b.report_id(1).usage(3).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::report_id_mixing},
        Malformed{"field_without_id_after_a_pop",
                  [](auto& b) {
                      byte_field_globals(open_app(b)).push().report_id(1);
                      // The Pop takes the globals back to the state before the id was set. The
                      // second field then has no id while the first had one, and as no Report ID
                      // item stands at this point, the Input item is named.
                      b.usage(2).input(kDataVarAbs).pop().usage(3);
                      const std::size_t at = here(b);
                      b.input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::report_id_mixing},
        Malformed{"report_id_in_two_top_level_collections",
                  [](auto& b) {
                      byte_field_globals(open_app(b)).report_id(7).usage(2);
                      b.input(kDataVarAbs).end_collection();
                      // Id 7 is a global and is still in force after End Collection, so the second
                      // collection reuses it without a new Report ID item. The error appears at
                      // the Input item, the first thing to put a field under that id there.
                      b.usage(3).collection(kCollectionApplication).usage(4);
                      const std::size_t at = here(b);
                      b.input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::report_id_spans_collections},
        Malformed{"usage_page_beyond_16_bits",
                  [](auto& b) {
                      const std::size_t at = here(b);
                      // One more than the largest 16-bit page. The collection after it is well
                      // formed, so the page value alone is wrong.
                      b.usage_page(0x10000);
                      b.usage(1).collection(kCollectionApplication).end_collection();
                      return at;
                  },
                  ParseErrorCode::usage_page_out_of_range},
        Malformed{"usage_maximum_without_minimum",
                  [](auto& b) {
                      byte_field_globals(open_app(b));
                      const std::size_t at = here(b);
                      b.usage_maximum(4).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::usage_maximum_without_minimum},
        Malformed{"usage_minimum_without_maximum",
                  [](auto& b) {
                      byte_field_globals(open_app(b));
                      const std::size_t at = here(b);
                      // The missing maximum can only be noticed when the main item arrives, yet
                      // the offset points back at the Usage Minimum that was left unpaired.
                      b.usage_minimum(4).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::usage_minimum_without_maximum},
        Malformed{"usage_range_reversed",
                  [](auto& b) {
                      byte_field_globals(open_app(b)).usage_minimum(5);
                      const std::size_t at = here(b);
                      b.usage_maximum(3).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::usage_range_reversed},
        Malformed{"usage_range_spans_pages",
                  [](auto& b) {
                      // The minimum is an extended usage on page 0xFF0B, while the short maximum
                      // belongs to page 0xFF00, which open_app put in force. The ids 1 and 2 are
                      // in the right order, so only the pages conflict.
                      byte_field_globals(open_app(b)).usage_minimum(0xFF0B0001);
                      const std::size_t at = here(b);
                      b.usage_maximum(0x0002).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::usage_range_spans_pages},
        Malformed{"too_many_usages",
                  [](auto& b) {
                      byte_field_globals(open_app(b));
                      // Fills the list of usages to its limit, which is accepted. The next Usage
                      // item is refused where it stands, before any main item makes use of it.
                      for (std::size_t i = 0; i < kMaxUsagesPerField; ++i) {
                          b.usage(static_cast<std::uint32_t>(i + 1));
                      }
                      const std::size_t at = here(b);
                      b.usage(0x200).input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::too_many_usages},
        Malformed{"too_many_capabilities",
                  [](auto& b) {
                      open_app(b).logical_minimum(0).logical_maximum(1).report_size(1);
                      // With as many one-bit fields as usages, each usage becomes a capability of
                      // its own. The loop runs one pass more than the quotient: the passes before
                      // the last stay within kMaxCapabilities, and the last crosses it, so the
                      // offset of its Input item is the one returned.
                      b.report_count(static_cast<std::uint32_t>(kMaxUsagesPerField));
                      std::size_t at = 0;
                      for (std::size_t item = 0; item <= kMaxCapabilities / kMaxUsagesPerField;
                           ++item) {
                          for (std::size_t i = 0; i < kMaxUsagesPerField; ++i) {
                              b.usage(static_cast<std::uint32_t>(i + 1));
                          }
                          at = here(b);
                          b.input(kDataVarAbs);
                      }
                      b.end_collection();
                      return at;
                  },
                  ParseErrorCode::too_many_capabilities},
        Malformed{"data_indices_exhausted",
                  [](auto& b) {
                      // an array keeps its whole range: 65536 selectors
                      byte_field_globals(open_app(b)).usage_minimum(0).usage_maximum(0xFFFF);
                      // The array gets a single field, yet its range is not cut to that count as a
                      // variable field's would be. All 65536 selectors need a data index, and the
                      // error falls on the Input item that asks for them.
                      const std::size_t at = here(b);
                      b.input(0).end_collection();
                      return at;
                  },
                  ParseErrorCode::data_indices_exhausted},
        Malformed{"collection_too_deep",
                  [](auto& b) {
                      // The collections are nested without being closed. They are left open at the
                      // end too, but the depth error comes first and is the one reported.
                      for (std::size_t i = 0; i < kMaxCollectionDepth; ++i) {
                          b.collection(kCollectionLogical);
                      }
                      const std::size_t at = here(b);
                      b.collection(kCollectionLogical);
                      return at;
                  },
                  ParseErrorCode::collection_too_deep},
        Malformed{"too_many_collections",
                  [](auto& b) {
                      open_app(b);
                      // Starts at 1 because open_app has already used one collection. Each further
                      // one is closed at once, so the nesting stays at two levels and the depth
                      // limit plays no part.
                      for (std::size_t i = 1; i < kMaxCollections; ++i) {
                          b.collection(kCollectionLogical).end_collection();
                      }
                      const std::size_t at = here(b);
                      b.collection(kCollectionLogical).end_collection().end_collection();
                      return at;
                  },
                  ParseErrorCode::too_many_collections},
        Malformed{"delimiter_close_without_open",
                  [](auto& b) {
                      open_app(b);
                      const std::size_t at = here(b);
                      b.raw(kCloseDelimiter).end_collection();
                      return at;
                  },
                  ParseErrorCode::delimiter_mismatch},
        Malformed{"delimiter_opened_twice",
                  [](auto& b) {
                      open_app(b).raw(kOpenDelimiter).usage(2);
                      const std::size_t at = here(b);
                      b.raw(kOpenDelimiter).end_collection();
                      return at;
                  },
                  ParseErrorCode::delimiter_mismatch},
        Malformed{"delimiter_left_open_at_main_item",
                  [](auto& b) {
                      byte_field_globals(open_app(b)).raw(kOpenDelimiter).usage(2);
                      const std::size_t at = here(b);
                      // The main item is where an open delimiter becomes an error, and its offset
                      // is expected, not that of the opening delimiter.
                      b.input(kDataVarAbs).end_collection();
                      return at;
                  },
                  ParseErrorCode::delimiter_mismatch},
        Malformed{"descriptor_too_long",
                  [](auto& b) {
                      open_app(b).end_collection();
                      // The padding alone is as long as the limit, so together with the collection
                      // in front the descriptor exceeds it. Parsing that many Push items would
                      // overflow the push stack; the length error at offset 0 shows that the size
                      // is checked before any item is read.
                      b.raw(Bytes(kMaxDescriptorBytes, 0xA4 /* Push, never reached */));
                      return std::size_t{0};
                  },
                  ParseErrorCode::descriptor_too_long}),
    [](const auto& test_case) { return test_case.param.name; });

// Every strict prefix of a valid descriptor is refused for the reason its
// end gives: cut inside an item, before any collection, or inside one.
TEST(MalformedDescriptors, EveryPrefixIsRefusedForItsCut) {
    // The descriptor mixes a long item, short items of different widths and a Push and Pop pair,
    // so the cuts fall at many kinds of places. A cut inside the long item's data matters most, as
    // those bytes would read as a Report ID item on their own.
    DescriptorBuilder b = cfu_collection_start();
    b.raw(Bytes{0xFE, 0x02, 0xF1, 0x85, 0x00}).logical_minimum(0).logical_maximum(255);
    b.report_size(8).push().logical_minimum(-1000).pop();
    cfu_reports_only(b);
    const Bytes whole = b.end_collection().bytes();
    std::set<std::size_t> boundaries;
    // Walks the items without the parser, as an independent record of where each one starts. Short
    // items take the prefix plus 0, 1, 2 or 4 bytes by the low two prefix bits; a long item takes
    // three header bytes plus its size byte, here 3 + 2 = 5.
    for (std::size_t offset = 0; offset < whole.size();) {
        boundaries.insert(offset);
        const std::uint8_t prefix = whole[offset];
        static constexpr std::size_t kData[] = {0, 1, 2, 4};
        offset += prefix == 0xFE ? 3u + whole[offset + 1] : 1u + kData[prefix & 3];
    }
    const std::size_t collection_end = 8; // usage page (3), usage (3), collection (2)
    // Stops before the full length, which is a valid descriptor and would be accepted. Cut 0 is
    // the empty input; it counts as a boundary and yields no_collection.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const ParseResult result =
            parse_report_descriptor(std::span<const std::uint8_t>(whole).first(cut));
        ASSERT_TRUE(std::holds_alternative<ParseError>(result));
        const ParseErrorCode code = std::get<ParseError>(result).code;
        // A cut between items leaves whole items behind, so the error depends only on whether the
        // collection has been opened. At cut 8 the Collection item is complete and the error
        // changes to unclosed_collection; at 3, after the usage page, it is still no_collection.
        if (!boundaries.contains(cut)) {
            EXPECT_EQ(code, ParseErrorCode::truncated_item);
        } else if (cut < collection_end) {
            EXPECT_EQ(code, ParseErrorCode::no_collection);
        } else {
            EXPECT_EQ(code, ParseErrorCode::unclosed_collection);
        }
    }
}

// Whatever bytes come in, the parser either refuses them or produces
// preparsed data that HidP_* accept and whose lengths cover every field.
TEST(MalformedDescriptors, ArbitraryBytesNeverGiveBrokenPreparsedData) {
    // The seed is a constant and the numbers are reduced with % instead of a distribution. The
    // generator's sequence is laid down by the C++ standard, so a failing round can be repeated by
    // running the test again.
    std::mt19937 random(20240611);
    const Bytes seed = build_cfu_descriptor();
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = seed;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // Taken anew for each edit because the size changes between edits. At most six bytes
            // can be erased from the 56 of the default descriptor, so the size never reaches 0 and
            // the modulo is well defined.
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<std::uint8_t>(random());
                break;
            case 1:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<std::uint8_t>(random()));
                break;
            default:
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
        }
        ParseResult result = parse_report_descriptor(bytes);
        // A refusal is a correct outcome here as long as it says why. Only accepted descriptors go
        // on to the checks below.
        if (std::holds_alternative<ParseError>(result)) {
            EXPECT_FALSE(std::get<ParseError>(result).message.empty());
            continue;
        }
        ++accepted;
        const ParsedDescriptor& parsed = std::get<ParsedDescriptor>(result);
        ASSERT_FALSE(parsed.collections.empty());
        for (const TopLevelCollection& top : parsed.collections) {
            // Each top-level collection gets a blob of its own and is checked against its own
            // caps, since an edit may have split the descriptor into several.
            Bytes blob = build_preparsed_data(top, parsed.uses_report_ids);
            HIDP_CAPS caps{};
            ASSERT_EQ(HidP_GetCaps(as_preparsed(blob), &caps), HIDP_STATUS_SUCCESS);
            for (const Capability& cap : top.capabilities) {
                const ReportInfo* report = top.find_report(cap.report_type, cap.report_id);
                ASSERT_NE(report, nullptr);
                // First bit after the capability's last field. Widening the bit size to 64 bits
                // before the multiplication keeps a large size times count from wrapping and
                // slipping past the comparison.
                const std::uint64_t end_bit =
                    cap.bit_offset + std::uint64_t{cap.bit_size} * cap.report_count;
                // Rounds up to whole bytes and adds the leading id byte. For the version report
                // this is (0 + 8 * 60 + 7) / 8 + 1 = 61, equal to its length. The comparison is
                // not an equality because other fields or padding may follow in the same report.
                EXPECT_LE((end_bit + 7) / 8 + 1, report->byte_length); // id byte in front
                // The length in the caps is the maximum over the reports of a type, so a buffer
                // allocated from it must hold this report too.
                EXPECT_LE(report->byte_length, caps_length(caps, cap.report_type));
            }
        }
    }
    EXPECT_GT(accepted, 0); // the mutations must also reach the accepting paths
}

} // namespace
} // namespace hidcfu::hid
