/*
 * Finds out what the driver makes of a payload by calling the driver's own functions and watching
 * the results. analyse_payload measures the payload, walks the counted records to list them and
 * their address breaks, and lets explain_stop work out why the counting ended. It then streams the
 * same payload into a RecordingTransport, whose captured packets, together with the returned
 * status, decide the outcome. The recorder lives for one call only, so analyses share no state.
 */
#include "tools/payload_stream.h"

#include <windows.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cfu/payload.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

// Records every packet the driver sends and answers each with a success
// response, as a device that takes everything would.
struct RecordingTransport {
    std::vector<StreamedPacket> packets;

    // A static function, so that it can serve as a plain callback; `context` is the recorder's
    // address, which analyse_payload puts first in the CONTENT_TRANSPORT.
    static NTSTATUS send(PVOID context, const UCHAR* packet, ULONG length) {
        auto* self = static_cast<RecordingTransport*>(context);
        // The copy below always reads a whole CONTENT_PACKET, so a buffer of another size must not
        // reach it.
        if (length != sizeof(CONTENT_PACKET)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Copied into a local packet because the byte buffer need not be aligned for the struct's
        // wider fields.
        CONTENT_PACKET sent;
        std::memcpy(&sent, packet, sizeof(sent));
        StreamedPacket recorded;
        recorded.flags = sent.Flags;
        recorded.length = sent.DataLength;
        recorded.sequence = sent.SequenceNumber;
        recorded.address = sent.Address;
        // A length beyond the data field would read past the packet. In that case `data` stays
        // empty while `length` keeps the announced value, so the mismatch remains visible in the
        // record.
        std::size_t meaningful = sent.DataLength <= CONTENT_DATA_MAX ? sent.DataLength : 0;
        recorded.data.assign(sent.Data, sent.Data + meaningful);
        self->packets.push_back(std::move(recorded));
        return STATUS_SUCCESS;
    }

    // The whole response is cleared before the status is set, so the driver never sees leftover
    // bytes in the other fields.
    static NTSTATUS read(PVOID, PUCHAR response, ULONG length) {
        std::memset(response, 0, length);
        response[CONTENT_RESPONSE_STATUS_OFFSET] = CONTENT_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
};

// Reads little-endian by starting at the highest byte: 78 56 34 12 gives 0x12345678. The caller
// must make sure that four bytes are there; explain_stop does so by ruling out a short tail first.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | bytes[static_cast<std::size_t>(offset) + i];
    }
    return value;
}

// The counting has stopped at `analysis.stop_offset`; the bytes there say which
// of its rules stopped it, checked in the order the counting applies them.
void explain_stop(std::span<const std::uint8_t> payload, PayloadAnalysis& analysis) {
    // Needs a stop offset no larger than the payload, or the unsigned subtraction below would
    // wrap.
    std::uint64_t at = analysis.stop_offset;
    std::uint64_t remaining = payload.size() - at;
    if (remaining == 0) {
        analysis.stop = RecordStop::end_of_payload;
        analysis.stop_reason =
            analysis.records.empty()
                ? std::string("the payload is empty")
                : fmt::format("the last record ends the payload at offset {}", at);
        return;
    }
    if (remaining < PAYLOAD_RECORD_HEADER_SIZE) {
        analysis.stop = RecordStop::short_tail;
        analysis.stop_reason =
            fmt::format("{} byte{} at offset {} are too few for a {}-byte record header", remaining,
                        remaining == 1 ? "" : "s", at, PAYLOAD_RECORD_HEADER_SIZE);
        return;
    }
    std::uint32_t address = read_u32(payload, at);
    // An equal address stops the counting too, while the first record has nothing to be compared
    // with. Only start addresses matter here: after 16 bytes at 0x100, a record at 0x108 still
    // passes this test and shows up as an overlapping break instead.
    if (!analysis.records.empty() && address <= analysis.records.back().address) {
        analysis.stop = RecordStop::address_not_increasing;
        analysis.stop_reason =
            fmt::format("the record at offset {} has address 0x{:08x}, not above 0x{:08x} of the "
                        "record before it",
                        at, address, analysis.records.back().address);
        return;
    }
    // Reached by elimination, without testing the length again. The length byte sits right after
    // the four address bytes; with 12 bytes remaining and a 5-byte header, the message says that
    // only 7 follow.
    analysis.stop = RecordStop::data_past_end;
    analysis.stop_reason = fmt::format(
        "the record at offset {} announces {} data bytes, but only {} follow its header", at,
        payload[static_cast<std::size_t>(at) + 4], remaining - PAYLOAD_RECORD_HEADER_SIZE);
}

} // namespace

// The switch has no default label, so compilers can warn about an enumerator without a name. The
// last return serves values outside the enumeration.
const char* record_stop_name(RecordStop stop) {
    switch (stop) {
    case RecordStop::end_of_payload:
        return "end-of-payload";
    case RecordStop::short_tail:
        return "short-tail";
    case RecordStop::data_past_end:
        return "data-past-end";
    case RecordStop::address_not_increasing:
        return "address-not-increasing";
    }
    return "unknown";
}

const char* stream_outcome_name(StreamOutcome outcome) {
    switch (outcome) {
    case StreamOutcome::streamed:
        return "streamed";
    case StreamOutcome::nothing_to_send:
        return "nothing-to-send";
    case StreamOutcome::refused:
        return "refused";
    }
    return "unknown";
}

PayloadAnalysis analyse_payload(std::span<const std::uint8_t> payload) {
    // ULONG has 32 bits on Windows, so the cast below would silently cut a larger size down and a
    // different payload would be analysed.
    if (payload.size() > 0xFFFFFFFFull) {
        throw ToolError(fmt::format("the payload has {} bytes; the driver takes less than 4 GiB",
                                    payload.size()));
    }
    auto size = static_cast<ULONG>(payload.size());
    PayloadAnalysis analysis;
    analysis.size = payload.size();

    PAYLOAD_SUMMARY summary;
    // Must come before the walk: GetPayloadRecord is given no payload size, so the record count
    // found here is what keeps the loop inside the buffer.
    MeasurePayload(payload.data(), size, &summary);
    ULONG offset = 0;
    // Stays empty until a record with data has been seen, so the first such record is never
    // reported as a break, whatever its address.
    std::optional<std::uint64_t> data_end;
    for (ULONG r = 0; r < summary.RecordCount; ++r) {
        PAYLOAD_RECORD_VIEW record;
        GetPayloadRecord(payload.data(), &offset, &record);
        analysis.records.push_back({record.Offset, record.Address, record.DataLength});
        // Records of no data move nothing and break nothing.
        if (record.DataLength == 0) {
            continue;
        }
        // After 16 bytes at 0x100 the data ends at 0x110: a record there continues the run, one at
        // 0x120 leaves a gap, and one at 0x108 is an overlap.
        if (data_end && record.Address != *data_end) {
            analysis.breaks.push_back(
                {r, record.Offset, record.Address, *data_end, record.Address < *data_end});
        }
        // Widened before adding, so data that reaches the top of the address space ends at
        // 0x100000000 instead of wrapping to 0.
        data_end = std::uint64_t{record.Address} + record.DataLength;
    }
    analysis.counted_bytes = summary.CountedBytes;
    analysis.stop_offset = summary.CountedBytes;
    analysis.first_address = summary.FirstAddress;
    analysis.data_bytes = summary.DataBytes;
    analysis.packet_count = summary.PacketCount;
    // Reads the records and stop_offset, so both must be filled in by now.
    explain_stop(payload, analysis);

    RecordingTransport recorder;
    CONTENT_TRANSPORT transport = {&recorder, &RecordingTransport::send, &RecordingTransport::read};
    NTSTATUS status = StreamPayloadRecords(payload.data(), size, 0, &transport);
    analysis.packets = std::move(recorder.packets);
    // This status with no packet recorded means the driver gave up before sending anything.
    if (status == STATUS_INVALID_PARAMETER && analysis.packets.empty()) {
        analysis.outcome = StreamOutcome::refused;
        // The packet count is tested first; otherwise the cause is taken to be the address space,
        // and the summary's record index is used. at() throws if that index is not among the
        // counted records.
        analysis.outcome_reason =
            analysis.packet_count > CONTENT_PACKET_MAX
                ? fmt::format("the stream needs {} packets, more than the {} that 16-bit sequence "
                              "numbers from 1 can count",
                              analysis.packet_count, CONTENT_PACKET_MAX)
                : fmt::format("the {} data bytes of record {} at 0x{:08x} run past the end of "
                              "the 32-bit address space",
                              analysis.records.at(summary.PastAddressSpaceRecord).length,
                              summary.PastAddressSpaceRecord,
                              analysis.records.at(summary.PastAddressSpaceRecord).address);
    } else if (analysis.packets.empty()) {
        analysis.outcome = StreamOutcome::nothing_to_send;
        analysis.outcome_reason = analysis.records.empty()
                                      ? "no record counts, so nothing is streamed for this slot"
                                      : "the counted records carry no data, so nothing is "
                                        "streamed for this slot";
    } else {
        analysis.outcome = StreamOutcome::streamed;
    }
    return analysis;
}

} // namespace hidcfu::tools
