// The preparsed data of one top-level collection: a flat, self-contained
// byte blob. The class driver hands it out through
// IOCTL_HID_GET_COLLECTION_DESCRIPTOR; the driver keeps it in a memory object
// of its own and passes the buffer to HidP_*, which read it through
// PreparsedView. Holding only offsets, it can be copied anywhere.
//
// Layout (little-endian):
//   header, 64 bytes: magic "HCPD", version, header size, total size,
//     checksum (FNV-1a over the whole blob with this field zero), top
//     collection usage page and usage, report-id flag, byte lengths and data
//     index counts per report type, counts and offsets of the three tables;
//   link collection nodes, 16 bytes each;
//   capabilities, 64 bytes each, in declaration order;
//   reports (type, id, byte length), 4 bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/hid/descriptor_parser.h"

namespace hidcfu::hid {

inline constexpr std::uint32_t kPreparsedMagic = 0x44504348; // "HCPD" in memory order
inline constexpr std::uint16_t kPreparsedVersion = 1;
inline constexpr std::size_t kPreparsedHeaderBytes = 64;
// Far above what the parser's limits can produce; bounds what a validation
// reads from a pointer that claims to be preparsed data.
inline constexpr std::uint32_t kMaxPreparsedBytes = 1u << 20;

std::vector<std::uint8_t> build_preparsed_data(const TopLevelCollection& collection,
                                               bool uses_report_ids);

class PreparsedView {
public:
    // Validates the blob at `data` (magic, version, sizes, checksum, every
    // table inside the blob, every record's references). nullopt when it is
    // not one.
    static std::optional<PreparsedView> open(const void* data);
    // As above, and the blob must fit inside `bytes`.
    static std::optional<PreparsedView> open(std::span<const std::uint8_t> bytes);

    std::uint32_t total_size() const { return total_size_; }
    std::uint16_t usage_page() const;
    std::uint16_t usage() const;
    bool uses_report_ids() const;
    std::uint16_t byte_length(ReportType type) const;
    std::uint16_t data_index_count(ReportType type) const;

    std::uint16_t node_count() const;
    LinkCollectionNode node(std::size_t index) const;
    std::uint16_t capability_count() const;
    Capability capability(std::size_t index) const;
    std::uint16_t report_count() const;
    ReportInfo report(std::size_t index) const;

private:
    explicit PreparsedView(const std::uint8_t* base, std::uint32_t total_size)
        : base_(base), total_size_(total_size) {}
    static std::optional<PreparsedView> validate(const std::uint8_t* base,
                                                 std::optional<std::size_t> room);

    const std::uint8_t* base_;
    std::uint32_t total_size_;
};

} // namespace hidcfu::hid
