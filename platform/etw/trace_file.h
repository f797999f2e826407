// hidcfu trace files: the events of a session, kept on disk so that a tool
// (`hidcfu trace show FILE`) can decode them after the run.
//
// Layout, every integer little-endian, a GUID as Data1 (4 bytes), Data2 (2),
// Data3 (2), Data4 (8 bytes), which is its in-memory layout on Windows:
//
//   file header, 16 bytes
//     0   magic           8 bytes "HIDCFUTR"
//     8   version         u16, 1
//     10  header_size     u16, 16; the first event record starts here
//     12  event_count     u32
//   then event_count event records, back to back, to the end of the file:
//     0   record_size     u32, the whole record, this field included
//     4   provider        GUID
//     20  message_guid    GUID
//     36  number          u16
//     38  present         u16: bit 0 sequence, bit 1 timestamp, bit 2 system
//                         information; the other bits are 0
//     40  message_flags   u32
//     44  sequence        u32  } platform nanoseconds for the timestamp; each of
//     48  timestamp       i64  } these four is 0 when its present bit is clear
//     56  process_id      u32  }
//     60  thread_id       u32  }
//     64  argument_count  u32
//     68  arguments       argument_count times: length u32, then length bytes
//   A record ends exactly where its last argument ends.
//
// A file is taken whole or refused whole. A refusal names the byte offset and
// the field that is wrong, so a damaged file can be looked at with a hex dump.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/etw/session.h"

namespace hidcfu::etw {

constexpr std::uint16_t kTraceFileVersion = 1;

class TraceFileError : public std::runtime_error {
public:
    TraceFileError(std::uint64_t offset, std::string field, const std::string& what)
        : std::runtime_error(what), offset_(offset), field_(std::move(field)) {}
    // Where in the file the wrong field starts.
    std::uint64_t offset() const { return offset_; }
    // The field's name as the layout above spells it ("record_size", ...).
    const std::string& field() const { return field_; }

private:
    std::uint64_t offset_;
    std::string field_;
};

std::vector<std::uint8_t> encode_trace(std::span<const TraceEvent> events);
// Throws TraceFileError.
std::vector<TraceEvent> decode_trace(std::span<const std::uint8_t> bytes);

// Throw std::runtime_error when the file cannot be written or read, and
// TraceFileError (naming the file) when its content is malformed.
void write_trace_file(const std::filesystem::path& file, std::span<const TraceEvent> events);
std::vector<TraceEvent> read_trace_file(const std::filesystem::path& file);

// "{13E471D9-036A-40CA-A7D9-CF867320E07B}"
std::string format_guid(const GUID& guid);
// One line per event, for tools and test diagnostics:
// "#3 t=105.000000ms pid=812 tid=815 event 21 flags=0x2b provider={...}
//  message={...} args=[04 00 00 00] [01 00 00 c0]"
std::string format_event(const TraceEvent& event);

} // namespace hidcfu::etw
