// What the driver does with a payload image, found by running the driver's
// own record counting and content streaming over a transport that records
// every packet and answers each with success. `payload show` prints it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hidcfu::tools {

struct CountedRecord {
    std::uint64_t offset = 0; // of the record's header in the payload
    std::uint32_t address = 0;
    std::uint8_t length = 0;
};

// Why the counted run ends where it does.
enum class RecordStop {
    end_of_payload,        // the last record ends the payload
    short_tail,            // 1 to 4 bytes left: too few for a record header
    data_past_end,         // a record announces more data than the payload holds
    address_not_increasing // a record's address is not above the one before
};

// "end-of-payload", "short-tail", "data-past-end", "address-not-increasing"
const char* record_stop_name(RecordStop stop);

struct StreamedPacket {
    std::uint8_t flags = 0;
    std::uint8_t length = 0;
    std::uint16_t sequence = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data; // the meaningful bytes only

    bool operator==(const StreamedPacket&) const = default;
};

enum class StreamOutcome {
    streamed,        // every packet left and was answered with success
    nothing_to_send, // no counted record, or none with data
    refused          // before sending: the 16-bit numbering would wrap, or the
                     // addresses would pass the end of the 32-bit space
};

// "streamed", "nothing-to-send", "refused"
const char* stream_outcome_name(StreamOutcome outcome);

// A counted record of data whose address is not where the data before it
// ends: its bytes go to their own address, so it starts a packet there.
struct RecordBreak {
    std::size_t record = 0;   // index among the counted records
    std::uint64_t offset = 0; // of its header in the payload
    std::uint32_t address = 0;
    std::uint64_t after = 0; // where the data before it ends
    bool overlap = false;    // it starts below that: its bytes replace earlier ones
};

struct PayloadAnalysis {
    std::uint64_t size = 0;
    std::vector<CountedRecord> records;
    std::uint64_t counted_bytes = 0; // payload bytes the counted records cover
    RecordStop stop = RecordStop::end_of_payload;
    std::uint64_t stop_offset = 0; // == counted_bytes
    std::string stop_reason;       // one sentence with the offsets and values involved
    std::uint32_t first_address = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t packet_count = 0;
    StreamOutcome outcome = StreamOutcome::nothing_to_send;
    std::string outcome_reason; // why nothing was sent, when nothing was
    std::vector<StreamedPacket> packets;
    // Where the data is not contiguous; empty for a payload of one run.
    std::vector<RecordBreak> breaks;
};

// Throws ToolError for a payload the driver cannot be given (4 GiB or more).
PayloadAnalysis analyse_payload(std::span<const std::uint8_t> payload);

} // namespace hidcfu::tools
