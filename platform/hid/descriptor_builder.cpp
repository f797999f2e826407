/*
 * Encodes HID report descriptor items into a growing byte vector and assembles the CFU descriptor
 * from them. A typed call picks a prefix constant, unsigned_item or signed_item works out the data
 * size, and item writes the prefix followed by the data, low byte first; calls whose size is fixed
 * go straight to item. The appending calls return the builder, so they chain, and the bytes stand
 * in call order. Nothing here checks that collections are closed or that Push and Pop pair up, so
 * the caller answers for the order.
 */
#include "platform/hid/descriptor_builder.h"

namespace hidcfu::hid {
namespace {

// Item prefixes: tag in bits 7..4, type in bits 3..2 (0 main, 1 global,
// 2 local), size code in bits 1..0 (0, 1, 2 or 4 data bytes).
constexpr std::uint8_t kInput = 0x80;
constexpr std::uint8_t kOutput = 0x90;
constexpr std::uint8_t kCollection = 0xA0;
constexpr std::uint8_t kFeature = 0xB0;
constexpr std::uint8_t kEndCollection = 0xC0;

constexpr std::uint8_t kUsagePage = 0x04;
constexpr std::uint8_t kLogicalMinimum = 0x14;
constexpr std::uint8_t kLogicalMaximum = 0x24;
constexpr std::uint8_t kPhysicalMinimum = 0x34;
constexpr std::uint8_t kPhysicalMaximum = 0x44;
constexpr std::uint8_t kUnitExponent = 0x54;
constexpr std::uint8_t kUnit = 0x64;
constexpr std::uint8_t kReportSize = 0x74;
constexpr std::uint8_t kReportId = 0x84;
constexpr std::uint8_t kReportCount = 0x94;
constexpr std::uint8_t kPush = 0xA4;
constexpr std::uint8_t kPop = 0xB4;

constexpr std::uint8_t kUsage = 0x08;
constexpr std::uint8_t kUsageMinimum = 0x18;
constexpr std::uint8_t kUsageMaximum = 0x28;

// A value of 0 still takes one byte. 0xFF gives 1, 0x100 gives 2 and 0x10000 gives 4, because a
// short item has no three-byte form.
unsigned unsigned_size(std::uint32_t value) {
    if (value <= 0xFF) {
        return 1;
    }
    if (value <= 0xFFFF) {
        return 2;
    }
    return 4;
}

// The sign must survive the chosen width: 127 fits one byte, but 255 takes two (FF 00), since a
// lone FF would read back as -1.
unsigned signed_size(std::int32_t value) {
    if (value >= -128 && value <= 127) {
        return 1;
    }
    if (value >= -32768 && value <= 32767) {
        return 2;
    }
    return 4;
}

} // namespace

// Expects size to be 0, 1, 2 or 4 and the low two bits of tag_and_type to be clear, as the size
// code goes there. Report Count 60 arrives as 0x94 with size 1 and is stored as 95 3C.
DescriptorBuilder& DescriptorBuilder::item(std::uint8_t tag_and_type, std::uint32_t value,
                                           unsigned size) {
    const std::uint8_t size_code = size == 4 ? 3 : static_cast<std::uint8_t>(size);
    bytes_.push_back(static_cast<std::uint8_t>(tag_and_type | size_code));
    for (unsigned i = 0; i < size; ++i) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return *this;
}

DescriptorBuilder& DescriptorBuilder::unsigned_item(std::uint8_t tag_and_type,
                                                    std::uint32_t value) {
    return item(tag_and_type, value, unsigned_size(value));
}

DescriptorBuilder& DescriptorBuilder::signed_item(std::uint8_t tag_and_type, std::int32_t value) {
    // The cast keeps the two's-complement bits, of which item writes the low bytes that size asks
    // for: -127 becomes the single byte 81.
    return item(tag_and_type, static_cast<std::uint32_t>(value), signed_size(value));
}

DescriptorBuilder& DescriptorBuilder::usage_page(std::uint32_t page) {
    return unsigned_item(kUsagePage, page);
}
DescriptorBuilder& DescriptorBuilder::logical_minimum(std::int32_t v) {
    return signed_item(kLogicalMinimum, v);
}
DescriptorBuilder& DescriptorBuilder::logical_maximum(std::int32_t v) {
    return signed_item(kLogicalMaximum, v);
}
DescriptorBuilder& DescriptorBuilder::physical_minimum(std::int32_t v) {
    return signed_item(kPhysicalMinimum, v);
}
DescriptorBuilder& DescriptorBuilder::physical_maximum(std::int32_t v) {
    return signed_item(kPhysicalMaximum, v);
}

DescriptorBuilder& DescriptorBuilder::unit_exponent(std::int32_t e) {
    // Exponents -8..7 go in the one-byte, four-bit form of the unit table
    // (0x8..0xF stand for -8..-1); anything wider is written as a plain
    // signed value.
    if (e >= -8 && e <= 7) {
        // The mask leaves the low four bits, so -2 is written as 0E and 3 as 03.
        return item(kUnitExponent, static_cast<std::uint32_t>(e) & 0x0F, 1);
    }
    return signed_item(kUnitExponent, e);
}

DescriptorBuilder& DescriptorBuilder::unit(std::uint32_t u) {
    return unsigned_item(kUnit, u);
}
DescriptorBuilder& DescriptorBuilder::report_size(std::uint32_t bits) {
    return unsigned_item(kReportSize, bits);
}
DescriptorBuilder& DescriptorBuilder::report_id(std::uint8_t id) {
    // An id of 0 is written as given, but parse_report_descriptor refuses it with report_id_zero.
    return item(kReportId, id, 1);
}
DescriptorBuilder& DescriptorBuilder::report_count(std::uint32_t count) {
    return unsigned_item(kReportCount, count);
}
DescriptorBuilder& DescriptorBuilder::push() {
    return item(kPush, 0, 0);
}
DescriptorBuilder& DescriptorBuilder::pop() {
    return item(kPop, 0, 0);
}

DescriptorBuilder& DescriptorBuilder::usage(std::uint32_t usage) {
    return unsigned_item(kUsage, usage);
}
DescriptorBuilder& DescriptorBuilder::usage_minimum(std::uint32_t usage) {
    return unsigned_item(kUsageMinimum, usage);
}
DescriptorBuilder& DescriptorBuilder::usage_maximum(std::uint32_t usage) {
    return unsigned_item(kUsageMaximum, usage);
}

DescriptorBuilder& DescriptorBuilder::input(std::uint32_t flags) {
    return unsigned_item(kInput, flags);
}
DescriptorBuilder& DescriptorBuilder::output(std::uint32_t flags) {
    return unsigned_item(kOutput, flags);
}
DescriptorBuilder& DescriptorBuilder::feature(std::uint32_t flags) {
    return unsigned_item(kFeature, flags);
}
DescriptorBuilder& DescriptorBuilder::collection(std::uint8_t type) {
    return item(kCollection, type, 1);
}
DescriptorBuilder& DescriptorBuilder::end_collection() {
    return item(kEndCollection, 0, 0);
}

DescriptorBuilder& DescriptorBuilder::raw(std::span<const std::uint8_t> bytes) {
    // No item framing is added, so if these bytes end inside an item, a parser takes the next
    // call's bytes as the rest of its data.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

void append_cfu_reports(DescriptorBuilder& builder, const CfuReportLayout& layout) {
    // These three globals are set once and hold for all five reports. A usage is local and ends
    // with the main item that uses it, so it is given anew before each one.
    builder.logical_minimum(0).logical_maximum(255).report_size(8);
    // With the default layout this appends 85 20 09 62 95 3C B1 02: 60 values of 8 bits under id
    // 0x20.
    builder.report_id(layout.version_id)
        .usage(kCfuVersionUsage)
        .report_count(layout.version_count)
        .feature(kDataVarAbs);
    builder.report_id(layout.offer_response_id)
        .usage(kCfuOfferResponseUsage)
        .report_count(layout.offer_response_count)
        .input(kDataVarAbs);
    builder.report_id(layout.content_response_id)
        .usage(kCfuContentResponseUsage)
        .report_count(layout.content_response_count)
        .input(kDataVarAbs);
    builder.report_id(layout.offer_id)
        .usage(kCfuOfferUsage)
        .report_count(layout.offer_count)
        .output(kDataVarAbs);
    builder.report_id(layout.content_id)
        .usage(kCfuContentUsage)
        .report_count(layout.content_count)
        .output(kDataVarAbs);
}

std::vector<std::uint8_t> build_cfu_descriptor(const CfuReportLayout& layout) {
    DescriptorBuilder builder;
    // The page and usage must precede the Collection item, because they name the collection it
    // opens.
    builder.usage_page(layout.usage_page)
        .usage(layout.collection_usage)
        .collection(kCollectionApplication);
    append_cfu_reports(builder, layout);
    builder.end_collection();
    return builder.bytes();
}

} // namespace hidcfu::hid
