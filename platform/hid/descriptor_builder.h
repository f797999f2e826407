// Writes HID report descriptors item by item, so tests and the simulated
// device declare a collection the way its descriptor reads, not as hex.
//
// Every call appends one short item in the smallest size that holds its value
// (at least one data byte, except for End Collection, Push and Pop, which
// carry none). Signed items (logical and physical extents) use the smallest
// two's-complement size; unsigned items the smallest unsigned size. A usage
// (or usage minimum/maximum) above 0xFFFF is written with four data bytes,
// which a parser reads as an extended usage: usage page in the high 16 bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hidcfu::hid {

// Main item data flags (bit 0 Constant, bit 1 Variable, bit 2 Relative, ...).
inline constexpr std::uint32_t kMainConstant = 0x01;
inline constexpr std::uint32_t kMainVariable = 0x02;
inline constexpr std::uint32_t kMainRelative = 0x04;
inline constexpr std::uint32_t kMainNullState = 0x40;
// Data, Variable, Absolute: what every CFU report declares.
inline constexpr std::uint32_t kDataVarAbs = kMainVariable;

// Collection types.
inline constexpr std::uint8_t kCollectionPhysical = 0x00;
inline constexpr std::uint8_t kCollectionApplication = 0x01;
inline constexpr std::uint8_t kCollectionLogical = 0x02;

class DescriptorBuilder {
public:
    // Global items.
    DescriptorBuilder& usage_page(std::uint32_t page);
    DescriptorBuilder& logical_minimum(std::int32_t v);
    DescriptorBuilder& logical_maximum(std::int32_t v);
    DescriptorBuilder& physical_minimum(std::int32_t v);
    DescriptorBuilder& physical_maximum(std::int32_t v);
    DescriptorBuilder& unit_exponent(std::int32_t e);
    DescriptorBuilder& unit(std::uint32_t u);
    DescriptorBuilder& report_size(std::uint32_t bits);
    DescriptorBuilder& report_id(std::uint8_t id);
    DescriptorBuilder& report_count(std::uint32_t count);
    DescriptorBuilder& push();
    DescriptorBuilder& pop();

    // Local items.
    DescriptorBuilder& usage(std::uint32_t usage);
    DescriptorBuilder& usage_minimum(std::uint32_t usage);
    DescriptorBuilder& usage_maximum(std::uint32_t usage);

    // Main items.
    DescriptorBuilder& input(std::uint32_t flags);
    DescriptorBuilder& output(std::uint32_t flags);
    DescriptorBuilder& feature(std::uint32_t flags);
    DescriptorBuilder& collection(std::uint8_t type);
    DescriptorBuilder& end_collection();

    // Bytes appended as they are: long items, malformed tails, anything the
    // typed calls refuse to write.
    DescriptorBuilder& raw(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t> bytes() const { return bytes_; }

private:
    DescriptorBuilder& unsigned_item(std::uint8_t tag_and_type, std::uint32_t value);
    DescriptorBuilder& signed_item(std::uint8_t tag_and_type, std::int32_t value);
    DescriptorBuilder& item(std::uint8_t tag_and_type, std::uint32_t value, unsigned size);

    std::vector<std::uint8_t> bytes_;
};

// The CFU report set as a device declares it: a vendor usage page, one
// application collection, and five reports of 8-bit values, each with its
// own report id and count. The default ids follow the common CFU firmware
// layout, where a feature and an output report, or an input and an output
// report, share an id (ids are unique per report type, not across types).
struct CfuReportLayout {
    std::uint16_t usage_page = 0xFF0B;
    std::uint16_t collection_usage = 0x0101;
    std::uint8_t version_id = 0x20;          // feature, usage 0x62
    std::uint8_t offer_response_id = 0x25;   // input, usage 0x8A
    std::uint8_t content_response_id = 0x22; // input, usage 0x66
    std::uint8_t offer_id = 0x25;            // output, usage 0x8E
    std::uint8_t content_id = 0x20;          // output, usage 0x61
    std::uint16_t version_count = 60;
    std::uint16_t offer_response_count = 16;
    std::uint16_t content_response_count = 16;
    std::uint16_t offer_count = 16;
    std::uint16_t content_count = 60;
};

inline constexpr std::uint16_t kCfuVersionUsage = 0x62;
inline constexpr std::uint16_t kCfuOfferResponseUsage = 0x8A;
inline constexpr std::uint16_t kCfuContentResponseUsage = 0x66;
inline constexpr std::uint16_t kCfuOfferUsage = 0x8E;
inline constexpr std::uint16_t kCfuContentUsage = 0x61;

// Declares, inside the collection: logical 0..255, report size 8, then the
// version feature, the two responses (input) and the offer and content
// (output) reports, in that order.
std::vector<std::uint8_t> build_cfu_descriptor(const CfuReportLayout& layout = {});

// Appends only the five report declarations of `layout` (no collection, no
// usage page), so a test can place them among other items.
void append_cfu_reports(DescriptorBuilder& builder, const CfuReportLayout& layout = {});

} // namespace hidcfu::hid
