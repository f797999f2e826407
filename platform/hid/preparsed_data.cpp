/*
 * Turns a parsed top-level collection into one flat blob and reads such a blob back. The builder
 * sizes the three tables, writes the header and records at fixed offsets, and computes the
 * checksums last. Both ways of opening a blob lead to one validation routine, which hands out a
 * view only after header, sizes, checksums, table bounds and record checks have passed. The view
 * copies nothing: its accessors decode fields from the caller's memory at each call, so that
 * memory must stay alive and unchanged as long as the view is used.
 */
#include "platform/hid/preparsed_data.h"
#include "platform/little_endian.h"

#include <algorithm>
#include <array>

namespace hidcfu::hid {
namespace {

namespace header {
// Byte positions from the start of the blob. Builder and reader share them, so moving one moves
// both, but blobs already written keep the old layout; only a new kPreparsedVersion makes
// validation turn those away. Bytes 56 to 63 belong to no field and stay zero.
constexpr std::size_t magic = 0;
constexpr std::size_t version = 4;
constexpr std::size_t header_size = 6;
constexpr std::size_t total_size = 8;
constexpr std::size_t checksum = 12;
constexpr std::size_t usage_page = 16;
constexpr std::size_t usage = 18;
constexpr std::size_t flags = 20;
// One slot per report type, picked by the enum's numeric value: 22, 24 and 26 here, then 28, 30
// and 32 for the data index counts. Renumbering ReportType would therefore change the format.
constexpr std::size_t byte_lengths = 22; // 3 x u16
constexpr std::size_t data_indices = 28; // 3 x u16
constexpr std::size_t node_count = 34;
constexpr std::size_t capability_count = 36;
constexpr std::size_t report_count = 38;
constexpr std::size_t nodes_offset = 40;
constexpr std::size_t capabilities_offset = 44;
constexpr std::size_t reports_offset = 48;
constexpr std::size_t header_checksum = 52;
constexpr std::uint8_t flag_report_ids = 0x01;
} // namespace header

// Strides of the tables, not the sum of their fields. A node fills 13 of its 16 bytes and a
// capability ends at byte 56 of 64; the rest is zero padding that the checksum still covers.
constexpr std::size_t kNodeBytes = 16;
constexpr std::size_t kCapabilityBytes = 64;
constexpr std::size_t kReportBytes = 4;

namespace cap {
// Positions from the start of one capability record. Byte 3 is a gap that keeps the 16-bit fields
// on even positions, and the 32-bit fields from 28 on sit on multiples of four.
constexpr std::size_t report_type = 0;
constexpr std::size_t flags = 1;
constexpr std::size_t report_id = 2;
constexpr std::size_t usage_page = 4;
constexpr std::size_t usage_minimum = 6;
constexpr std::size_t usage_maximum = 8;
constexpr std::size_t data_index_minimum = 10;
constexpr std::size_t data_index_maximum = 12;
constexpr std::size_t link_collection = 14;
constexpr std::size_t link_usage_page = 16;
constexpr std::size_t link_usage = 18;
constexpr std::size_t bit_field = 20;
constexpr std::size_t bit_size = 22;
constexpr std::size_t report_count = 24;
constexpr std::size_t byte_offset = 26;
constexpr std::size_t bit_offset = 28;
constexpr std::size_t logical_minimum = 32;
constexpr std::size_t logical_maximum = 36;
constexpr std::size_t physical_minimum = 40;
constexpr std::size_t physical_maximum = 44;
constexpr std::size_t units = 48;
constexpr std::size_t unit_exponent = 52;
constexpr std::uint8_t flag_button = 0x01;
constexpr std::uint8_t flag_range = 0x02;
} // namespace cap

void put8(std::vector<std::uint8_t>& blob, std::size_t at, std::uint8_t v) {
    blob[at] = v;
}

std::uint8_t get8(const std::uint8_t* base, std::size_t at) {
    return base[at];
}
// The blob is read through a bare pointer, as the parser's callers hand it
// over; `validate` has checked that the field lies inside it.
std::uint16_t get16(const std::uint8_t* base, std::size_t at) {
    // The shared little-endian reader wants a span, so one of exactly the field's size is made on
    // the spot. It carries no knowledge of the blob's real end.
    return read_le16({base + at, 2}, 0);
}
std::uint32_t get32(const std::uint8_t* base, std::size_t at) {
    return read_le32({base + at, 4}, 0);
}

// FNV-1a over the first `size` bytes, both checksum fields counted as zero.
std::uint32_t checksum_of(const std::uint8_t* base, std::size_t size) {
    std::uint32_t hash = 0x811C9DC5u;
    for (std::size_t i = 0; i < size; ++i) {
        // A skipped byte still goes through the multiplication as a zero, so later bytes keep
        // their place in the hash. Leaving out both fields, bytes 12 to 15 and 52 to 55, means
        // neither sum depends on the other, and a finished blob gives the same results as one
        // whose sums are not yet written.
        const bool in_field = (i >= header::checksum && i < header::checksum + 4) ||
                              (i >= header::header_checksum && i < header::header_checksum + 4);
        hash ^= in_field ? 0u : base[i];
        hash *= 0x01000193u;
    }
    return hash;
}

// Tells whether a table of `count` records lies between the header and the end of the blob. With
// total 220 and a report table at 208, three records of 4 bytes need 12 and just fit, while four
// need 16 and do not. An empty table passes even when its offset equals the total.
bool table_fits(std::uint32_t offset, std::uint32_t count, std::size_t record,
                std::uint32_t total) {
    // Must come before the subtraction below: the values are unsigned, so an offset past the total
    // would wrap to a huge remainder and let the table through.
    if (offset < kPreparsedHeaderBytes || offset > total) {
        return false;
    }
    // The product is made in 64 bits so that it cannot wrap and look small.
    return static_cast<std::uint64_t>(count) * record <= total - offset;
}

} // namespace

std::vector<std::uint8_t> build_preparsed_data(const TopLevelCollection& collection,
                                               bool uses_report_ids) {
    // The tables follow the header back to back. One node, two capabilities and three reports give
    // offsets 64, 80 and 208, and a total of 208 + 12 = 220 bytes.
    const std::size_t nodes_offset = kPreparsedHeaderBytes;
    const std::size_t caps_offset = nodes_offset + collection.nodes.size() * kNodeBytes;
    const std::size_t reports_offset =
        caps_offset + collection.capabilities.size() * kCapabilityBytes;
    const std::size_t total = reports_offset + collection.reports.size() * kReportBytes;
    // Starting from zeros gives the gaps and padding a fixed value, so equal collections produce
    // equal blobs and equal checksums.
    std::vector<std::uint8_t> blob(total, 0);

    write_le32(blob, header::magic, kPreparsedMagic);
    write_le16(blob, header::version, kPreparsedVersion);
    write_le16(blob, header::header_size, static_cast<std::uint16_t>(kPreparsedHeaderBytes));
    write_le32(blob, header::total_size, static_cast<std::uint32_t>(total));
    write_le16(blob, header::usage_page, collection.usage_page);
    write_le16(blob, header::usage, collection.usage);
    put8(blob, header::flags, uses_report_ids ? header::flag_report_ids : 0);
    // Counts data indices per report type as the highest index used plus one. Input capabilities
    // ending at 4 and 7 give 8 in whatever order they come; a type with no capability stays at 0.
    std::array<std::uint32_t, kReportTypeCount> data_indices{};
    for (const Capability& c : collection.capabilities) {
        auto& next = data_indices[static_cast<std::size_t>(c.report_type)];
        next = std::max<std::uint32_t>(next, c.data_index_maximum + 1u);
    }
    for (std::size_t type = 0; type < kReportTypeCount; ++type) {
        write_le16(blob, header::byte_lengths + 2 * type,
                   collection.byte_length(static_cast<ReportType>(type)));
        write_le16(blob, header::data_indices + 2 * type,
                   static_cast<std::uint16_t>(data_indices[type]));
    }
    write_le16(blob, header::node_count, static_cast<std::uint16_t>(collection.nodes.size()));
    write_le16(blob, header::capability_count,
               static_cast<std::uint16_t>(collection.capabilities.size()));
    write_le16(blob, header::report_count, static_cast<std::uint16_t>(collection.reports.size()));
    write_le32(blob, header::nodes_offset, static_cast<std::uint32_t>(nodes_offset));
    write_le32(blob, header::capabilities_offset, static_cast<std::uint32_t>(caps_offset));
    write_le32(blob, header::reports_offset, static_cast<std::uint32_t>(reports_offset));

    for (std::size_t i = 0; i < collection.nodes.size(); ++i) {
        // A node's position in this table is its identity: a capability's link_collection is
        // checked against the node count, so nodes must be written in the collection's own order.
        const LinkCollectionNode& n = collection.nodes[i];
        const std::size_t at = nodes_offset + i * kNodeBytes;
        write_le16(blob, at + 0, n.usage_page);
        write_le16(blob, at + 2, n.usage);
        write_le16(blob, at + 4, n.parent);
        write_le16(blob, at + 6, n.number_of_children);
        write_le16(blob, at + 8, n.next_sibling);
        write_le16(blob, at + 10, n.first_child);
        put8(blob, at + 12, n.collection_type);
    }
    for (std::size_t i = 0; i < collection.capabilities.size(); ++i) {
        const Capability& c = collection.capabilities[i];
        const std::size_t at = caps_offset + i * kCapabilityBytes;
        put8(blob, at + cap::report_type, static_cast<std::uint8_t>(c.report_type));
        // Two booleans share one byte: a button range stores 3, a single button 1, a value range 2
        // and a single value 0.
        put8(blob, at + cap::flags,
             static_cast<std::uint8_t>((c.is_button ? cap::flag_button : 0) |
                                       (c.is_range ? cap::flag_range : 0)));
        put8(blob, at + cap::report_id, c.report_id);
        write_le16(blob, at + cap::usage_page, c.usage_page);
        write_le16(blob, at + cap::usage_minimum, c.usage_minimum);
        write_le16(blob, at + cap::usage_maximum, c.usage_maximum);
        write_le16(blob, at + cap::data_index_minimum, c.data_index_minimum);
        write_le16(blob, at + cap::data_index_maximum, c.data_index_maximum);
        write_le16(blob, at + cap::link_collection, c.link_collection);
        write_le16(blob, at + cap::link_usage_page, c.link_usage_page);
        write_le16(blob, at + cap::link_usage, c.link_usage);
        write_le16(blob, at + cap::bit_field, c.bit_field);
        write_le16(blob, at + cap::bit_size, c.bit_size);
        write_le16(blob, at + cap::report_count, c.report_count);
        write_le16(blob, at + cap::byte_offset, c.byte_offset);
        write_le32(blob, at + cap::bit_offset, c.bit_offset);
        // Signed limits are stored as their two's complement bits, so -127 becomes 0xFFFFFF81, and
        // the reader's cast back to a signed type restores it.
        write_le32(blob, at + cap::logical_minimum, static_cast<std::uint32_t>(c.logical_minimum));
        write_le32(blob, at + cap::logical_maximum, static_cast<std::uint32_t>(c.logical_maximum));
        write_le32(blob, at + cap::physical_minimum,
                   static_cast<std::uint32_t>(c.physical_minimum));
        write_le32(blob, at + cap::physical_maximum,
                   static_cast<std::uint32_t>(c.physical_maximum));
        write_le32(blob, at + cap::units, c.units);
        write_le32(blob, at + cap::unit_exponent, c.unit_exponent);
    }
    for (std::size_t i = 0; i < collection.reports.size(); ++i) {
        const ReportInfo& r = collection.reports[i];
        const std::size_t at = reports_offset + i * kReportBytes;
        put8(blob, at + 0, static_cast<std::uint8_t>(r.type));
        put8(blob, at + 1, r.id);
        write_le16(blob, at + 2, r.byte_length);
    }
    // Both sums come after the last field write, since any later change to a covered byte would
    // make validation fail. Their own order does not matter, because each treats both checksum
    // fields as zero.
    write_le32(blob, header::header_checksum, checksum_of(blob.data(), kPreparsedHeaderBytes));
    write_le32(blob, header::checksum, checksum_of(blob.data(), blob.size()));
    return blob;
}

// No length is known here, so the blob's own header decides how far the reading goes. The caller
// must pass memory that is readable for as far as that header claims.
std::optional<PreparsedView> PreparsedView::open(const void* data) {
    return validate(static_cast<const std::uint8_t*>(data), std::nullopt);
}

// The span may be longer than the blob; bytes after the stated total are ignored. An empty span
// gives nullopt.
std::optional<PreparsedView> PreparsedView::open(std::span<const std::uint8_t> bytes) {
    return validate(bytes.data(), bytes.size());
}

// The checks are ordered so that each one limits what the next may read: four bytes of magic, then
// the header, then the stated total, then the tables. `room` is empty when the caller gave only a
// pointer. Every failure returns nullopt without saying which check refused.
std::optional<PreparsedView> PreparsedView::validate(const std::uint8_t* base,
                                                     std::optional<std::size_t> room) {
    if (base == nullptr) {
        return std::nullopt;
    }
    // The magic is read alone first, so that a pointer to something else is
    // turned away after four bytes.
    if (room && *room < kPreparsedHeaderBytes) {
        return std::nullopt;
    }
    if (get32(base, header::magic) != kPreparsedMagic) {
        return std::nullopt;
    }
    // The header size must match exactly, so a header of another length is refused rather than
    // read with these offsets.
    if (get16(base, header::version) != kPreparsedVersion ||
        get16(base, header::header_size) != kPreparsedHeaderBytes) {
        return std::nullopt;
    }
    // The header has its own checksum so that a damaged total size is caught
    // before the whole-blob checksum trusts it and reads past the end.
    if (get32(base, header::header_checksum) != checksum_of(base, kPreparsedHeaderBytes)) {
        return std::nullopt;
    }
    const std::uint32_t total = get32(base, header::total_size);
    // Bounds the total before the next checksum walks that many bytes. A stated total of 220 in a
    // span of 200 is refused here; in a span of 300 it passes.
    if (total < kPreparsedHeaderBytes || total > kMaxPreparsedBytes || (room && total > *room)) {
        return std::nullopt;
    }
    if (get32(base, header::checksum) != checksum_of(base, total)) {
        return std::nullopt;
    }
    const std::uint16_t nodes = get16(base, header::node_count);
    const std::uint16_t caps = get16(base, header::capability_count);
    const std::uint16_t reports = get16(base, header::report_count);
    // At least one node is required, while the capability and report tables may be empty. Offsets
    // are tested one by one against header and total, not against each other.
    if (nodes == 0 || !table_fits(get32(base, header::nodes_offset), nodes, kNodeBytes, total) ||
        !table_fits(get32(base, header::capabilities_offset), caps, kCapabilityBytes, total) ||
        !table_fits(get32(base, header::reports_offset), reports, kReportBytes, total)) {
        return std::nullopt;
    }
    // Made early but returned only after both loops below have accepted the records.
    const PreparsedView view(base, total);
    for (std::size_t i = 0; i < caps; ++i) {
        const std::size_t at = get32(base, header::capabilities_offset) + i * kCapabilityBytes;
        // A type outside the enum would later pick a slot beyond the three per-type header fields.
        // A link_collection must name an existing node: with one node, only 0 is accepted.
        if (get8(base, at + cap::report_type) >= kReportTypeCount ||
            get16(base, at + cap::link_collection) >= nodes) {
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < reports; ++i) {
        const std::size_t at = get32(base, header::reports_offset) + i * kReportBytes;
        // Same rule as for capabilities, since report() casts this byte straight to ReportType.
        if (get8(base, at) >= kReportTypeCount) {
            return std::nullopt;
        }
    }
    return view;
}

std::uint16_t PreparsedView::usage_page() const {
    return get16(base_, header::usage_page);
}
std::uint16_t PreparsedView::usage() const {
    return get16(base_, header::usage);
}
bool PreparsedView::uses_report_ids() const {
    return (get8(base_, header::flags) & header::flag_report_ids) != 0;
}
std::uint16_t PreparsedView::byte_length(ReportType type) const {
    // Relies on `type` being one of the real report types; any other value would read a
    // neighbouring header field.
    return get16(base_, header::byte_lengths + 2 * static_cast<std::size_t>(type));
}
std::uint16_t PreparsedView::data_index_count(ReportType type) const {
    return get16(base_, header::data_indices + 2 * static_cast<std::size_t>(type));
}
std::uint16_t PreparsedView::node_count() const {
    return get16(base_, header::node_count);
}
std::uint16_t PreparsedView::capability_count() const {
    return get16(base_, header::capability_count);
}
std::uint16_t PreparsedView::report_count() const {
    return get16(base_, header::report_count);
}

// Decodes one record into a value of its own, which stays valid after the blob is gone. `index` is
// not checked here and must be below node_count().
LinkCollectionNode PreparsedView::node(std::size_t index) const {
    const std::size_t at = get32(base_, header::nodes_offset) + index * kNodeBytes;
    LinkCollectionNode n;
    n.usage_page = get16(base_, at + 0);
    n.usage = get16(base_, at + 2);
    n.parent = get16(base_, at + 4);
    n.number_of_children = get16(base_, at + 6);
    n.next_sibling = get16(base_, at + 8);
    n.first_child = get16(base_, at + 10);
    n.collection_type = get8(base_, at + 12);
    return n;
}

// Mirrors the capability loop of build_preparsed_data field by field, so a field added to one
// needs its line in the other. `index` must be below capability_count().
Capability PreparsedView::capability(std::size_t index) const {
    const std::size_t at = get32(base_, header::capabilities_offset) + index * kCapabilityBytes;
    Capability c;
    c.report_type = static_cast<ReportType>(get8(base_, at + cap::report_type));
    const std::uint8_t flags = get8(base_, at + cap::flags);
    c.is_button = (flags & cap::flag_button) != 0;
    c.is_range = (flags & cap::flag_range) != 0;
    c.report_id = get8(base_, at + cap::report_id);
    c.usage_page = get16(base_, at + cap::usage_page);
    c.usage_minimum = get16(base_, at + cap::usage_minimum);
    c.usage_maximum = get16(base_, at + cap::usage_maximum);
    c.data_index_minimum = get16(base_, at + cap::data_index_minimum);
    c.data_index_maximum = get16(base_, at + cap::data_index_maximum);
    c.link_collection = get16(base_, at + cap::link_collection);
    c.link_usage_page = get16(base_, at + cap::link_usage_page);
    c.link_usage = get16(base_, at + cap::link_usage);
    c.bit_field = get16(base_, at + cap::bit_field);
    c.bit_size = get16(base_, at + cap::bit_size);
    c.report_count = get16(base_, at + cap::report_count);
    c.byte_offset = get16(base_, at + cap::byte_offset);
    c.bit_offset = get32(base_, at + cap::bit_offset);
    // The casts undo the builder's conversion to unsigned and bring negative limits back.
    c.logical_minimum = static_cast<std::int32_t>(get32(base_, at + cap::logical_minimum));
    c.logical_maximum = static_cast<std::int32_t>(get32(base_, at + cap::logical_maximum));
    c.physical_minimum = static_cast<std::int32_t>(get32(base_, at + cap::physical_minimum));
    c.physical_maximum = static_cast<std::int32_t>(get32(base_, at + cap::physical_maximum));
    c.units = get32(base_, at + cap::units);
    c.unit_exponent = get32(base_, at + cap::unit_exponent);
    return c;
}

// `index` must be below report_count(). The cast is sound because validation has checked this type
// byte for each record.
ReportInfo PreparsedView::report(std::size_t index) const {
    const std::size_t at = get32(base_, header::reports_offset) + index * kReportBytes;
    return ReportInfo{static_cast<ReportType>(get8(base_, at)), get8(base_, at + 1),
                      get16(base_, at + 2)};
}

} // namespace hidcfu::hid
