// Payload counting and streaming: whatever the payload holds, the content
// packets carry exactly the data of the counted records, in order, cut into
// 52-byte packets with the right numbering, addresses and flags, and a device
// that refuses or drops a packet stops the stream right there.
//
// Input: content report id, how the device answers (mode and the packet it
// acts on), then the payload.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cfu/payload.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/payload_reference.h"

namespace {

using hidcfu::read_le16;
using hidcfu::read_le32;
using hidcfu::fuzz::Reference;
using hidcfu::fuzz::reference_stream;
using Bytes = std::vector<std::uint8_t>;

// The input byte modulo 4 is cast straight to this type, so the values must run from 0 without
// gaps, and a new mode needs a larger modulus.
enum class Mode : std::uint8_t { answer_all, refuse, no_answer, not_delivered };

// Scripted device handed to both callbacks as their context. `packets` also keeps a packet whose
// delivery fails, and `reads` also counts a read that ends without an answer; the final totals
// depend on both.
struct Device {
    Mode mode = Mode::answer_all;
    std::size_t at = 0; // the packet the device acts on
    std::vector<Bytes> packets;
    std::size_t reads = 0;
};

// These codes differ from each other and from STATUS_UNSUCCESSFUL, so the final status check shows
// whether the stream hands back the callback's own error.
constexpr NTSTATUS kNoAnswer = STATUS_IO_TIMEOUT;
constexpr NTSTATUS kNotDelivered = STATUS_DEVICE_NOT_CONNECTED;

NTSTATUS send_packet(PVOID context, const UCHAR* packet, ULONG length) {
    auto* device = static_cast<Device*>(context);
    // Sending and reading must alternate: with one packet recorded and no read yet, a second send
    // fails here.
    FUZZ_CHECK(device->reads == device->packets.size(),
               "packet %zu sent before the answer to the one before was read",
               device->packets.size());
    // Recorded before the failure test, so the undelivered packet counts as sent: with `at` 2, the
    // third packet makes the size 3, and 3 - 1 matches.
    device->packets.emplace_back(packet, packet + length);
    if (device->mode == Mode::not_delivered && device->packets.size() - 1 == device->at) {
        return kNotDelivered;
    }
    return STATUS_SUCCESS;
}

NTSTATUS read_response(PVOID context, PUCHAR response, ULONG length) {
    auto* device = static_cast<Device*>(context);
    FUZZ_CHECK(length == CONTENT_RESPONSE_SIZE, "response read of %lu bytes",
               static_cast<unsigned long>(length));
    // A status left over from the packet before could pass for a fresh answer, so the buffer must
    // arrive zeroed each time.
    for (ULONG i = 0; i < length; ++i) {
        FUZZ_CHECK(response[i] == 0, "response buffer not cleared before the read");
    }
    // The old value of `reads` is the index of the packet being answered; packet 0 is read when
    // one packet is recorded.
    const std::size_t packet = device->reads++;
    FUZZ_CHECK(packet + 1 == device->packets.size(), "a read without a packet before it");
    if (device->mode == Mode::no_answer && packet == device->at) {
        return kNoAnswer;
    }
    // Bytes around the status that a device may set to anything.
    std::memset(response, 0xA5, length);
    // Must follow the fill, which would overwrite it. This byte alone separates a refusal from an
    // acceptance.
    response[CONTENT_RESPONSE_STATUS_OFFSET] =
        (device->mode == Mode::refuse && packet == device->at) ? 0x03 : CONTENT_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hidcfu::fuzz::Input input(data, size);
    const std::uint8_t report_id = input.u8();
    Device device;
    device.mode = static_cast<Mode>(input.u8() % 4);
    // One byte, so the device can act on packets 0 to 255; an index at or past the stream's end
    // leaves it answering normally.
    device.at = input.u8();
    const Bytes payload = input.copy(input.remaining());

    hidcfu::fuzz::DriverHeapGuard heap;
    // The driver gets a definite null with length 0 for an empty payload, since `data()` of an
    // empty vector may or may not be null.
    const auto* bytes = payload.empty() ? nullptr : payload.data();
    const ULONG length = static_cast<ULONG>(payload.size());
    const Reference expected = reference_stream(payload);

    const ULONG counted = CountPayloadRecords(bytes, length);
    FUZZ_CHECK(counted == expected.records, "counted %lu records, the format gives %zu",
               static_cast<unsigned long>(counted), expected.records);

    PAYLOAD_SUMMARY summary;
    MeasurePayload(bytes, length, &summary);
    // Records at 0x100 with 60 bytes and at 0x200 with 4 give 2 records, 64 data bytes, packets of
    // 52, 8 and 4, and 1 break. Without data the first address must be 0.
    FUZZ_CHECK(summary.RecordCount == counted && summary.DataBytes == expected.data.size() &&
                   summary.FirstAddress == expected.first_address &&
                   summary.PacketCount == expected.packets.size() &&
                   summary.Breaks == expected.breaks &&
                   (summary.PastAddressSpace != 0) == expected.past_the_top &&
                   (summary.HasData != 0) == !expected.data.empty(),
               "the summary disagrees with the records");

    CONTENT_TRANSPORT transport{&device, send_packet, read_response};
    const NTSTATUS status = StreamPayloadRecords(bytes, length, report_id, &transport);

    const std::size_t total = hidcfu::fuzz::reference_packet_count(expected);
    // Tested first because `reference_streamable` is also false for zero packets, while the
    // driver's status for that case is a different one.
    if (total == 0) {
        FUZZ_CHECK(status == STATUS_UNSUCCESSFUL && device.packets.empty(),
                   "a payload without data sent %zu packets (status %08x)", device.packets.size(),
                   static_cast<unsigned>(status));
        return 0;
    }
    if (!hidcfu::fuzz::reference_streamable(expected)) {
        FUZZ_CHECK(status == STATUS_INVALID_PARAMETER && device.packets.empty(),
                   "a stream past the end of the address space or of 65,535 packets was not "
                   "refused before sending");
        return 0;
    }

    // Where the device's behaviour stops the stream, if it does.
    std::size_t expected_packets = total;
    NTSTATUS expected_status = STATUS_SUCCESS;
    // The packet acted on has itself been sent, hence the + 1: `at` 3 in a stream of 10 leaves 4
    // packets.
    if (device.mode != Mode::answer_all && device.at < total) {
        expected_packets = device.at + 1;
        expected_status = device.mode == Mode::refuse      ? STATUS_UNSUCCESSFUL
                          : device.mode == Mode::no_answer ? kNoAnswer
                                                           : kNotDelivered;
    }
    FUZZ_CHECK(device.packets.size() == expected_packets, "%zu packets sent, %zu expected",
               device.packets.size(), expected_packets);
    FUZZ_CHECK(status == expected_status, "stream returned %08x, expected %08x",
               static_cast<unsigned>(status), static_cast<unsigned>(expected_status));
    // An undelivered packet gets no read: stopping at index 3 means 4 packets and 3 reads. If `at`
    // is past the end, nothing is subtracted.
    FUZZ_CHECK(device.reads == expected_packets - (device.mode == Mode::not_delivered &&
                                                   expected_packets == device.at + 1),
               "%zu responses read for %zu packets", device.reads, expected_packets);

    // A stopped stream is compared against the full reference, so its last sent packet must not
    // carry the flag of the stream's final packet unless it really is that one.
    for (std::size_t i = 0; i < device.packets.size(); ++i) {
        const char* wrong = nullptr;
        FUZZ_CHECK(hidcfu::fuzz::reference_packet_matches(expected, i, report_id, device.packets[i],
                                                          &wrong),
                   "packet %zu has the wrong %s", i, wrong);
    }
    return 0;
}
