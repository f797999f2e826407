// Reads a HID report descriptor into the collections, fields and report
// lengths that the class driver and the HidP_* calls work from.
//
// The parser has three layers: a tokenizer that fetches one item (short items
// decoded, long items skipped), a dispatch on the item type, and the main
// items, which turn the current global and local state into fields. A
// descriptor is taken whole or refused whole with one ParseError that names
// the item's offset.
//
// Rules this parser applies where the item format leaves a choice:
//  - A short usage (1 or 2 data bytes) takes the usage page in effect where it
//    was declared, except that the trailing short usages declared before the
//    last Usage Page item take that page (walking back from the last usage up
//    to the first one already on it), as the Linux HID core reads them; a
//    4-byte usage carries its own page in the high 16 bits. Both ends of a
//    usage range must land on the same page.
//  - Items of the reserved type, reserved main tags and reserved local tags
//    are skipped (a reserved main item still ends the local state); a
//    reserved global tag is refused, since it could change how every later
//    field is read.
//  - A data main item with the Variable flag gives one capability per usage
//    entry (a usage or a range), in declaration order. The entries share the
//    report count: a single usage takes one field, a range as many fields as
//    it has usages, and the last entry takes every field left, so one usage
//    with count 60 is one capability of 60 fields.
//  - A Variable field is a button when it is 1 bit wide with logical range
//    0..1; any other Variable field is a value. Array fields are buttons: each
//    usage entry of an array item is one button capability spanning the
//    whole field.
//  - Constant fields and fields without any usage are padding: they take
//    their bits in the report and give no capability.
//  - Logical and physical extents are two's-complement in their item's size;
//    when the minimum is not negative and the maximum reads negative, the
//    maximum is taken as unsigned (0..255 written as 0x00 / 0xFF is common).
//  - Every data field lies inside a collection; each top-level collection is
//    a collection of its own (its own link nodes, fields and lengths), and a
//    report id belongs to one top-level collection only.
//  - Report byte lengths include the report id byte when the descriptor uses
//    report ids; ids are used by all fields or by none.
//  - Delimited usage sets are accepted; usages after the first of a set are
//    aliases and are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hidcfu::hid {

enum class ReportType : std::uint8_t { input = 0, output = 1, feature = 2 };
inline constexpr std::size_t kReportTypeCount = 3;
std::string_view to_string(ReportType type);

// Limits of the parser; each one has its own error below.
inline constexpr std::size_t kMaxDescriptorBytes = 0xFFFF;
inline constexpr std::size_t kMaxPushDepth = 16;
inline constexpr std::size_t kMaxCollectionDepth = 32;
inline constexpr std::size_t kMaxCollections = 1024;
inline constexpr std::size_t kMaxUsagesPerField = 256;
inline constexpr std::size_t kMaxCapabilities = 4096;
// Bits of one data main item (report size x report count).
inline constexpr std::uint64_t kMaxFieldBits = 0xFFFF;
// Bytes of one report, the report id byte included: the caps carry 16-bit
// lengths.
inline constexpr std::uint32_t kMaxReportBytes = 0xFFFF;
// Data indices per report type: the caps carry 16-bit indices.
inline constexpr std::uint32_t kMaxDataIndices = 0xFFFF;

enum class ParseErrorCode {
    descriptor_too_long,
    truncated_item,
    unknown_item,
    push_stack_overflow,
    pop_without_push,
    collection_too_deep,
    too_many_collections,
    end_collection_without_collection,
    unclosed_collection,
    no_collection,
    field_outside_collection,
    field_too_large,
    report_too_long,
    report_id_zero,
    report_id_out_of_range,
    report_id_mixing,
    report_id_spans_collections,
    usage_page_out_of_range,
    usage_maximum_without_minimum,
    usage_minimum_without_maximum,
    usage_range_reversed,
    usage_range_spans_pages,
    too_many_usages,
    too_many_capabilities,
    data_indices_exhausted,
    delimiter_mismatch,
};
std::string_view to_string(ParseErrorCode code);

struct ParseError {
    ParseErrorCode code;
    std::size_t offset = 0; // of the item that made the descriptor invalid
    std::string message;    // what failed, because of what, where
};

// One collection of a top-level collection; node 0 is the top-level one.
struct LinkCollectionNode {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint16_t parent = 0;
    std::uint16_t number_of_children = 0;
    std::uint16_t next_sibling = 0; // 0: none
    std::uint16_t first_child = 0;  // 0: none
    std::uint8_t collection_type = 0;

    bool operator==(const LinkCollectionNode&) const = default;
};

// One capability: a run of fields of one main item that share a usage entry.
struct Capability {
    ReportType report_type = ReportType::input;
    bool is_button = false;
    std::uint8_t report_id = 0; // 0 when the descriptor uses no ids
    std::uint16_t usage_page = 0;
    bool is_range = false;
    std::uint16_t usage_minimum = 0; // the usage itself when not a range
    std::uint16_t usage_maximum = 0;
    std::uint16_t data_index_minimum = 0;
    std::uint16_t data_index_maximum = 0;
    std::uint16_t link_collection = 0;
    std::uint16_t link_usage_page = 0;
    std::uint16_t link_usage = 0;
    std::uint16_t bit_field = 0; // the main item's data flags
    std::uint16_t bit_size = 0;
    std::uint16_t report_count = 0;
    std::uint32_t bit_offset = 0;  // from the first bit after the report id byte
    std::uint16_t byte_offset = 0; // of the first bit, report id byte counted
    std::int32_t logical_minimum = 0;
    std::int32_t logical_maximum = 0;
    std::int32_t physical_minimum = 0;
    std::int32_t physical_maximum = 0;
    std::uint32_t units = 0;
    std::uint32_t unit_exponent = 0;

    bool is_absolute() const { return (bit_field & 0x04) == 0; }
    bool has_null() const { return (bit_field & 0x40) != 0; }
    bool operator==(const Capability&) const = default;
};

// The declared length of one report as a buffer carries it: the report id
// byte is always counted, and is 0 when the descriptor uses no ids.
struct ReportInfo {
    ReportType type = ReportType::input;
    std::uint8_t id = 0;
    std::uint16_t byte_length = 0;

    bool operator==(const ReportInfo&) const = default;
};

struct TopLevelCollection {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::vector<LinkCollectionNode> nodes;
    std::vector<Capability> capabilities; // in declaration order
    std::vector<ReportInfo> reports;      // in order of first declaration

    // The longest report of a type (0 when the collection declares none).
    std::uint16_t byte_length(ReportType type) const;
    const ReportInfo* find_report(ReportType type, std::uint8_t id) const;
};

struct ParsedDescriptor {
    bool uses_report_ids = false;
    std::vector<TopLevelCollection> collections; // in declaration order, never empty
};

using ParseResult = std::variant<ParsedDescriptor, ParseError>;

ParseResult parse_report_descriptor(std::span<const std::uint8_t> descriptor);

} // namespace hidcfu::hid
