/*
 * Turns scattered pieces of data into one gapless run of bytes, and cuts such a run into records
 * of limited size. join_segments sorts its input by address, refuses overlaps and data beyond the
 * 32-bit space, and then lays the pieces end to end, padding holes with the fill byte when one is
 * given. records_for_run does the cutting and expects its bytes to be contiguous already. Neither
 * keeps any state between calls.
 */
#include "tools/payload_format.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "tools/tool_error.h"

namespace hidcfu::tools {

std::vector<formats::PayloadRecord> records_for_run(std::uint32_t address,
                                                    std::span<const std::uint8_t> bytes) {
    // Compares the last byte's distance from `address` with the room above it, so nothing can
    // overflow: 16 bytes at 0xfffffff0 fit, 17 throw. The empty check comes first because size() -
    // 1 would wrap for an empty run.
    if (!bytes.empty() && bytes.size() - 1 > 0xFFFFFFFFull - address) {
        throw std::length_error("a payload run passes the end of the 32-bit address space");
    }
    std::vector<formats::PayloadRecord> records;
    // 120 bytes at 0x1000 become records of 52, 52 and 16 bytes at 0x1000, 0x1034 and 0x1068. An
    // empty run gives no records.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxRecordData) {
        std::size_t length = std::min(kMaxRecordData, bytes.size() - offset);
        auto chunk = bytes.subspan(offset, length);
        records.push_back(
            {static_cast<std::uint32_t>(address + offset), {chunk.begin(), chunk.end()}});
    }
    return records;
}

ContiguousImage join_segments(std::vector<DataSegment> segments, std::optional<std::uint8_t> fill,
                              const std::string& source) {
    // Empty segments go first: one at a low address would otherwise move the start of the image
    // down and open a hole that no data borders.
    std::erase_if(segments, [](const DataSegment& s) { return s.bytes.empty(); });
    if (segments.empty()) {
        throw ToolError(fmt::format("{}: holds no data bytes", source));
    }
    // A record near the top of the address space comes back from the reader
    // as two pieces, the second at address 0: the record itself passes the
    // end, which the pieces sorted apart would hide.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const DataSegment& piece = segments[i];
        const DataSegment& wrapped = segments[i + 1];
        // 16 bytes at 0xfffffff8 arrive as 8 bytes there and 8 at address 0, both with the same
        // `where`; the message adds them up to 16 again. This must run before the sort, which
        // would part the two.
        if (std::uint64_t{piece.address} + piece.bytes.size() == 0x100000000ull &&
            wrapped.address == 0 && wrapped.where == piece.where) {
            throw ToolError(fmt::format("{}: {} bytes at 0x{:08x} pass the end of the 32-bit "
                                        "address space",
                                        piece.where, piece.bytes.size() + wrapped.bytes.size(),
                                        piece.address));
        }
    }
    // Stable, so that of two segments at one address the earlier in the file
    // is named first in the overlap message.
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const DataSegment& a, const DataSegment& b) { return a.address < b.address; });

    std::uint64_t start = segments.front().address;
    std::uint64_t end = start; // one past the last byte placed so far
    const DataSegment* previous = nullptr;
    for (const DataSegment& segment : segments) {
        std::uint64_t segment_end = std::uint64_t{segment.address} + segment.bytes.size();
        // Ending at exactly 0x100000000 is allowed, since the end is one past the last byte. That
        // value needs the 64-bit sum above.
        if (segment_end > 0x100000000ull) {
            throw ToolError(fmt::format("{}: {} bytes at 0x{:08x} pass the end of the 32-bit "
                                        "address space",
                                        segment.where, segment.bytes.size(), segment.address));
        }
        // Comparing with the predecessor alone is enough, because the segments are sorted and
        // those before it are already known not to overlap. After 16 bytes at 0x100, a segment at
        // 0x110 is accepted and one at 0x10f is refused.
        if (previous != nullptr && segment.address < end) {
            throw ToolError(fmt::format("{}: data at 0x{:08x} overlaps data of {}", segment.where,
                                        segment.address, previous->where));
        }
        end = segment_end;
        previous = &segment;
    }
    // The span counts holes as well as data, so two single bytes far apart can exceed it. Testing
    // before the reserve below keeps a stray address from causing a huge allocation.
    if (end - start > kMaxRunBytes) {
        throw ToolError(fmt::format(
            "{}: the data spans {} bytes (0x{:08x} to 0x{:08x}), more than the {} that content "
            "packets numbered with 16 bits can carry",
            source, end - start, start, end - 1, kMaxRunBytes));
    }

    ContiguousImage image;
    image.address = static_cast<std::uint32_t>(start);
    image.bytes.reserve(static_cast<std::size_t>(end - start));
    for (const DataSegment& segment : segments) {
        // The image's size doubles as the write position: `at` is the address the next appended
        // byte will get. The overlap check guarantees that segment.address is never below it.
        std::uint64_t at = start + image.bytes.size();
        if (segment.address > at) {
            Hole hole{at, segment.address - at};
            if (!fill) {
                throw ToolError(fmt::format(
                    "{}: no data for the {} bytes at 0x{:08x} to 0x{:08x} (before {}): fill the "
                    "hole (--fill) or close it in the input",
                    source, hole.length, hole.address, hole.address + hole.length - 1,
                    segment.where));
            }
            image.holes.push_back(hole);
            image.bytes.insert(image.bytes.end(), static_cast<std::size_t>(hole.length), *fill);
        }
        image.bytes.insert(image.bytes.end(), segment.bytes.begin(), segment.bytes.end());
    }
    return image;
}

} // namespace hidcfu::tools
