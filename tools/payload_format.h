// Writing payload images (records laid out by formats/payload_records). The
// driver streams the data of all records as one run that starts at the first
// record's address, so the writer only ever emits one gapless run cut into
// records of at most 52 bytes with rising addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/payload_records.h"

namespace hidcfu::tools {

// One content packet carries 52 data bytes, and so does the driver's staging
// record; longer records are never written.
inline constexpr std::size_t kMaxRecordData = 52;
// Content packets are numbered with 16 bits starting at 1; past this many data
// bytes the numbering would wrap and a later packet would read as the first.
inline constexpr std::uint64_t kMaxRunBytes = 65535ull * kMaxRecordData;

// Cuts one run of bytes at `address` into records of kMaxRecordData bytes
// (the last may be shorter). The run must not pass the end of the 32-bit
// address space.
std::vector<formats::PayloadRecord> records_for_run(std::uint32_t address,
                                                    std::span<const std::uint8_t> bytes);

// Bytes at an address, as one line or record of an input file gave them.
struct DataSegment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::string where; // "firmware.hex:12", for messages
};

struct Hole {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
};

struct ContiguousImage {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<Hole> holes; // filled, in address order
};

// Joins segments (in any order) into one run. Holes between them are filled
// with `fill`, or refused when there is none. Overlapping segments, an empty
// input, and a run longer than kMaxRunBytes are refused. `source` names the
// input in messages. Throws ToolError.
ContiguousImage join_segments(std::vector<DataSegment> segments, std::optional<std::uint8_t> fill,
                              const std::string& source);

} // namespace hidcfu::tools
