// Payload records and their stream of content packets, over a recording
// transport that keeps every packet exactly as sent and answers each one
// with a scripted 17-byte content response.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cfu/payload.h"
#include "cfu_test_support.h"

namespace hidcfu::cfu::testing {
namespace {

// stream() hands this id to StreamPayloadRecords, and expect_packets wants it back in byte 0 of
// each packet.
constexpr UCHAR kContentReportId = 0x2A;
constexpr ULONG kA = 0x00010000;

// The length is a size_t for easy sums, but it goes into the payload as a single byte, so a record
// holds 0 to 255 data bytes.
struct Record {
    std::uint32_t address;
    std::size_t length;
};

// Records back to back; their data is one patterned run, so the data the
// packets carry, taken in order, is simply that run.
struct Payload {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> stream;
};

// Lays each record out as a little-endian 32-bit address, one length byte and then the data: {kA,
// 10} becomes 00 00 01 00 0A and ten data bytes, 15 in all. A length above 255 must not be passed.
// 256 would be written as 0 with 256 data bytes behind it, and a reader would take the first of
// those for the next header.
Payload payload_of(const std::vector<Record>& records, std::size_t trailing = 0) {
    Payload p;
    std::size_t total = 0;
    for (const Record& r : records) {
        total += r.length;
    }
    // The pattern is made once over the total, not once per record, so a packet that gathers the
    // end of one record and the start of the next can be compared with a single range of the
    // stream.
    p.stream = patterned_bytes(total, 0x31);
    std::size_t at = 0;
    for (const Record& r : records) {
        append_le32(p.bytes, r.address);
        p.bytes.push_back(static_cast<std::uint8_t>(r.length));
        p.bytes.insert(p.bytes.end(), p.stream.begin() + static_cast<std::ptrdiff_t>(at),
                       p.stream.begin() + static_cast<std::ptrdiff_t>(at + r.length));
        at += r.length;
    }
    // The trailing bytes go into the payload but not into the stream, so a packet that carried one
    // of them would fail the comparison in expect_packets.
    p.bytes.insert(p.bytes.end(), trailing, 0x5C);
    return p;
}

// The defaults describe a packet that is delivered, answered and accepted, so a script names just
// the exceptions. The tests fill this by position: send, read, content status.
struct Answer {
    NTSTATUS send = STATUS_SUCCESS;
    NTSTATUS read = STATUS_SUCCESS;
    std::uint8_t content_status = 0;
};

// The device side of the stream: records what it is sent, checks that one
// packet is answered before the next leaves and that every response buffer
// arrives zero-filled, and answers as scripted (by packet, 0-based).
class RecordingDevice {
public:
    // Keys count from 0 while sequence numbers count from 1: the case named "packet 2" scripts key
    // 1.
    std::map<std::size_t, Answer> script;
    std::vector<std::vector<std::uint8_t>> packets;
    // Equals packets.size() between exchanges and is one less while a response is awaited. Both
    // callbacks check the order of calls against this.
    std::size_t reads = 0;
    // Once set it stays set. The callbacks return nothing but an NTSTATUS to the code under test,
    // so a breach is noted here and the tests look at it after the stream has ended.
    bool protocol_broken = false;

    // The transport carries this object's address as its context, which the static callbacks cast
    // back, so the device must stay in place for as long as the transport is used.
    CONTENT_TRANSPORT transport() {
        return CONTENT_TRANSPORT{this, &RecordingDevice::send, &RecordingDevice::read};
    }

    // The transport is a local that lives for this one call. For an empty vector data() may be
    // null, so the empty payload case may pass a null pointer with length 0.
    NTSTATUS stream(const std::vector<std::uint8_t>& payload) {
        CONTENT_TRANSPORT t = transport();
        return StreamPayloadRecords(payload.data(), static_cast<ULONG>(payload.size()),
                                    kContentReportId, &t);
    }

private:
    Answer answer_for(std::size_t packet) const {
        auto it = script.find(packet);
        return it != script.end() ? it->second : Answer{};
    }

    static NTSTATUS send(PVOID context, const UCHAR* packet, ULONG length) {
        auto* self = static_cast<RecordingDevice*>(context);
        // Before a send, each earlier packet must have been read. After one unread packet there
        // are 0 reads and 1 packet, so a second send sets the flag.
        if (length != CONTENT_PACKET_SIZE || self->reads != self->packets.size()) {
            self->protocol_broken = true;
        }
        // The packet is copied because the caller may build the next one in the same buffer. It is
        // kept even when the scripted send fails, which is why the failed send of packet 2 counts
        // 2 packets but 1 read.
        self->packets.emplace_back(packet, packet + length);
        return self->answer_for(self->packets.size() - 1).send;
    }

    static NTSTATUS read(PVOID context, PUCHAR response, ULONG length) {
        auto* self = static_cast<RecordingDevice*>(context);
        // The packet being answered is already recorded, so there must be exactly one packet more
        // than there have been reads.
        if (length != CONTENT_RESPONSE_SIZE || self->reads + 1 != self->packets.size()) {
            self->protocol_broken = true;
        }
        // This has to run before the response is written below. A buffer reused without clearing
        // would still hold the previous answer, whose first byte is 0x2B.
        for (ULONG i = 0; i < length; ++i) {
            if (response[i] != 0) {
                self->protocol_broken = true;
            }
        }
        const std::vector<std::uint8_t>& packet = self->packets.back();
        const Answer answer = self->answer_for(self->reads++);
        response[0] = 0x2B;
        response[1] = packet[3]; // sequence echo
        response[2] = packet[4];
        // The whole response is filled in even when the scripted read status is a failure. That
        // lets a case put a refusal into a failed read and show that the read's status wins.
        response[5] = answer.content_status;
        return answer.read;
    }
};

// The expected header fields of one packet. Its data is not listed, because expect_packets takes
// that from the payload's stream.
struct Packet {
    std::uint8_t flags;
    std::uint8_t length;
    std::uint16_t sequence;
    std::uint32_t address;
};

// Shows the nine header bytes as decimal numbers for failure messages. The packet must be at least
// nine bytes long.
std::string describe(const std::vector<std::uint8_t>& packet) {
    return ::testing::PrintToString(std::vector<int>(packet.begin(), packet.begin() + 9));
}

// Every packet as expected, and its data the next bytes of the stream.
void expect_packets(const RecordingDevice& device, const Payload& payload,
                    const std::vector<Packet>& expected) {
    // Has to be an ASSERT: the loop indexes both lists by k and would run past the shorter one. It
    // leaves just this helper, and the calling test goes on.
    ASSERT_EQ(device.packets.size(), expected.size());
    EXPECT_FALSE(device.protocol_broken);
    std::size_t at = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "packet " << k << " " << describe(device.packets[k]));
        const std::vector<std::uint8_t>& p = device.packets[k];
        EXPECT_EQ(p[0], kContentReportId);
        EXPECT_EQ(p[1], expected[k].flags);
        EXPECT_EQ(p[2], expected[k].length);
        EXPECT_EQ(read_le16(p, 3), expected[k].sequence);
        EXPECT_EQ(read_le32(p, 5), expected[k].address);
        // Guards the comparison below, which would otherwise read past the end of the stream if a
        // packet claimed more data than is left.
        ASSERT_LE(at + p[2], payload.stream.size());
        EXPECT_TRUE(std::equal(p.begin() + 9, p.begin() + 9 + p[2],
                               payload.stream.begin() + static_cast<std::ptrdiff_t>(at)));
        // Moves by the length the packet states. For 30 + 40 gathered bytes it goes 0, 52, 70, and
        // 70 must be the stream's size at the end.
        at += p[2];
    }
    EXPECT_EQ(at, payload.stream.size()) << "the stream was not sent whole";
}

struct StreamCase {
    const char* what;
    std::vector<Record> records;
    std::size_t trailing;
    std::vector<Packet> packets;
};

TEST(StreamPayload, PayloadsBecomeTheseContentPackets) {
    // A packet holds up to 52 data bytes behind its 9 header bytes. For 30 + 40 contiguous bytes
    // the first packet takes 30 and 22 of the next record, leaving 18 for address kA + 52. With a
    // gap between them the first packet leaves with its 30 bytes, since a packet has a single
    // address. Whether data continues is judged by the data bytes: the empty record at kA + 10
    // between two contiguous records splits nothing.
    const StreamCase cases[] = {
        {"one record of 10: first and last is 0x40 alone", {{kA, 10}}, 0, {{0x40, 10, 1, kA}}},
        {"30 + 40 that continue each other are gathered",
         {{kA, 30}, {kA + 30, 40}},
         0,
         {{0x80, 52, 1, kA}, {0x40, 18, 2, kA + 52}}},
        {"30 + 40 with a gap: each record at its own address",
         {{kA, 30}, {kA + 0x1000, 40}},
         0,
         {{0x80, 30, 1, kA}, {0x40, 40, 2, kA + 0x1000}}},
        {"a gap after a full packet starts the next packet there",
         {{kA, 52}, {kA + 0x100, 10}},
         0,
         {{0x80, 52, 1, kA}, {0x40, 10, 2, kA + 0x100}}},
        {"a gap after a packet and a half sends the half unflagged",
         {{kA, 60}, {kA + 0x100, 10}},
         0,
         {{0x80, 52, 1, kA}, {0x00, 8, 2, kA + 52}, {0x40, 10, 3, kA + 0x100}}},
        {"an overlap, with the address still rising, breaks the packet too",
         {{kA, 30}, {kA + 10, 30}},
         0,
         {{0x80, 30, 1, kA}, {0x40, 30, 2, kA + 10}}},
        {"an overlap into the data of a full packet",
         {{kA, 100}, {kA + 60, 10}},
         0,
         {{0x80, 52, 1, kA}, {0x00, 48, 2, kA + 52}, {0x40, 10, 3, kA + 60}}},
        {"gaps near the top of the address space: each record fits",
         {{0xFFFFFF00u, 200}, {0xFFFFFFF0u, 16}},
         0,
         {{0x80, 52, 1, 0xFFFFFF00u},
          {0x00, 52, 2, 0xFFFFFF34u},
          {0x00, 52, 3, 0xFFFFFF68u},
          {0x00, 44, 4, 0xFFFFFF9Cu},
          {0x40, 16, 5, 0xFFFFFFF0u}}},
        {"52 + 52", {{kA, 52}, {kA + 52, 52}}, 0, {{0x80, 52, 1, kA}, {0x40, 52, 2, kA + 52}}},
        {"three full packets: the middle one carries no flag",
         {{kA, 52}, {kA + 52, 52}, {kA + 104, 52}},
         0,
         {{0x80, 52, 1, kA}, {0x00, 52, 2, kA + 52}, {0x40, 52, 3, kA + 104}}},
        {"trailing 4 bytes are ignored", {{kA, 10}}, 4, {{0x40, 10, 1, kA}}},
        {"trailing 1 byte is ignored", {{kA, 10}}, 1, {{0x40, 10, 1, kA}}},
        {"records of 200 bytes are cut across packets",
         {{kA, 200}, {kA + 200, 200}},
         0,
         {{0x80, 52, 1, kA},
          {0x00, 52, 2, kA + 52},
          {0x00, 52, 3, kA + 104},
          {0x00, 52, 4, kA + 156},
          {0x00, 52, 5, kA + 208},
          {0x00, 52, 6, kA + 260},
          {0x00, 52, 7, kA + 312},
          {0x40, 36, 8, kA + 364}}},
        {"one record of 255 bytes",
         {{kA, 255}},
         0,
         {{0x80, 52, 1, kA},
          {0x00, 52, 2, kA + 52},
          {0x00, 52, 3, kA + 104},
          {0x00, 52, 4, kA + 156},
          {0x40, 47, 5, kA + 208}}},
        {"zero-length first record gives no address: the first data byte does",
         {{kA, 0}, {kA + 0x100, 10}},
         0,
         {{0x40, 10, 1, kA + 0x100}}},
        {"zero-length last record: waiting bytes leave, flagged last",
         {{kA, 30}, {kA + 0x100, 0}},
         0,
         {{0x40, 30, 1, kA}}},
        {"zero-length last record after a full packet",
         {{kA, 60}, {kA + 0x100, 0}, {kA + 0x200, 0}},
         0,
         {{0x80, 52, 1, kA}, {0x40, 8, 2, kA + 52}}},
        {"zero-length record between records that continue each other",
         {{kA, 30}, {kA + 10, 0}, {kA + 30, 30}},
         0,
         {{0x80, 52, 1, kA}, {0x40, 8, 2, kA + 52}}},
        {"zero-length record before a gap",
         {{kA, 30}, {kA + 30, 0}, {kA + 40, 30}},
         0,
         {{0x80, 30, 1, kA}, {0x40, 30, 2, kA + 40}}},
        {"address 2^32 - 16 with 16 bytes ends exactly at the top",
         {{0xFFFFFFF0u, 16}},
         0,
         {{0x40, 16, 1, 0xFFFFFFF0u}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        Payload payload = payload_of(c.records, c.trailing);
        RecordingDevice device;
        EXPECT_EQ(device.stream(payload.bytes), STATUS_SUCCESS);
        expect_packets(device, payload, c.packets);
    }
}

TEST(StreamPayload, OnlyTheLeadingRunOfRisingAddressesStreams) {
    // The second record's data is left out of the expected stream.
    for (std::uint32_t second : {kA, kA - 1, 0u}) {
        // An equal address, one just below and zero each end the run after the first record. That
        // is no error: the ten bytes before it go out as a complete stream, flagged last.
        SCOPED_TRACE(second);
        // Serves as the expected stream. It relies on patterned_bytes giving the same first ten
        // bytes for a length of 10 as for 30, because both payloads start from the same seed.
        Payload first = payload_of({{kA, 10}});
        Payload payload = payload_of({{kA, 10}, {second, 20}});
        RecordingDevice device;
        EXPECT_EQ(device.stream(payload.bytes), STATUS_SUCCESS);
        expect_packets(device, first, {{0x40, 10, 1, kA}});
    }
}

TEST(StreamPayload, NothingIsSentWithoutACountedRecordOrData) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // A complete header for address 0x00010000 with length 1, but no data byte behind it. The
    // record would need 6 bytes, so it is not counted.
    std::vector<std::uint8_t> announces_one = {0x00, 0x00, 0x01, 0x00, 0x01};
    const Case cases[] = {
        {"empty payload", {}},
        {"3 bytes", {0x01, 0x02, 0x03}},
        {"5 bytes announcing 1 data byte", announces_one},
        {"records of no data only", payload_of({{kA, 0}, {kA + 1, 0}}).bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDevice device;
        EXPECT_EQ(device.stream(c.bytes), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(device.packets.empty());
    }
}

TEST(StreamPayload, FailuresAndRefusalsEndTheStreamAtOnce) {
    constexpr NTSTATUS kLateRead = STATUS_IO_TIMEOUT;
    constexpr NTSTATUS kNotDelivered = STATUS_DEVICE_NOT_CONNECTED;
    struct Case {
        const char* what;
        std::map<std::size_t, Answer> script;
        NTSTATUS result;
        std::size_t packets;
        std::size_t reads;
    };
    // The keys are 0-based packet indexes. The statuses 0x7 and STATUS_PENDING are not negative,
    // so they count as success. On the fourth packet 0x7 is returned unchanged, while
    // STATUS_PENDING on the first is replaced by the STATUS_SUCCESS of the fourth.
    const Case cases[] = {
        {"device refuses packet 2",
         {{1, {STATUS_SUCCESS, STATUS_SUCCESS, 0x05}}},
         STATUS_UNSUCCESSFUL,
         2,
         2},
        {"device refuses the last packet",
         {{3, {STATUS_SUCCESS, STATUS_SUCCESS, 0x0B}}},
         STATUS_UNSUCCESSFUL,
         4,
         4},
        {"send of packet 2 fails: no read for it",
         {{1, {kNotDelivered, STATUS_SUCCESS, 0}}},
         kNotDelivered,
         2,
         1},
        {"read after packet 1 fails", {{0, {STATUS_SUCCESS, kLateRead, 0}}}, kLateRead, 1, 1},
        {"a refusal on a failed read is the read's failure",
         {{2, {STATUS_SUCCESS, kLateRead, 0x02}}},
         kLateRead,
         3,
         3},
        {"completed: the status of the last read",
         {{3, {STATUS_SUCCESS, (NTSTATUS)0x7, 0}}},
         (NTSTATUS)0x7,
         4,
         4},
        {"an earlier informational read status is not the result",
         {{0, {STATUS_SUCCESS, STATUS_PENDING, 0}}},
         STATUS_SUCCESS,
         4,
         4},
    };
    // 200 bytes are cut into 52 + 52 + 52 + 44, so script key 3 is the last packet.
    const Payload payload = payload_of({{kA, 200}}); // four packets
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDevice device;
        device.script = c.script;
        EXPECT_EQ(device.stream(payload.bytes), c.result);
        EXPECT_EQ(device.packets.size(), c.packets);
        EXPECT_EQ(device.reads, c.reads);
        EXPECT_FALSE(device.protocol_broken);
    }
}

// Records of 255 bytes at rising addresses, carrying `bytes` data bytes.
std::vector<std::uint8_t> long_payload(std::uint32_t address, std::size_t bytes) {
    std::vector<Record> records;
    // Each record starts where the one before it ends, so no gap costs an extra packet and the
    // count depends on the bytes alone. The last record takes whatever is left.
    for (std::size_t at = 0; at < bytes; at += 255) {
        records.push_back(
            {static_cast<std::uint32_t>(address + at), std::min<std::size_t>(255, bytes - at)});
    }
    return payload_of(records).bytes;
}

TEST(StreamPayload, SixtyFiveThousandFiveHundredAndThirtyFivePacketsAtMost) {
    // The sequence number has 16 bits and starts at 1, so 65535 is the last one before it would
    // wrap to 0. This is that many full packets, which long_payload makes from exactly 13,364
    // records of 255 bytes.
    constexpr std::size_t kMostBytes = 65535u * 52u; // 3,407,820

    RecordingDevice refused;
    // One byte more needs packet 65536. The refusal has to come before the first send, since a
    // device given part of an image could not be told that the rest will not follow.
    EXPECT_EQ(refused.stream(long_payload(0, kMostBytes + 1)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(refused.packets.empty()) << "refused only after sending";

    RecordingDevice device;
    EXPECT_EQ(device.stream(long_payload(0, kMostBytes)), STATUS_SUCCESS);
    ASSERT_EQ(device.packets.size(), 65535u);
    EXPECT_FALSE(device.protocol_broken);
    std::size_t first_flags = 0;
    for (const auto& p : device.packets) {
        first_flags += (p[1] & CONTENT_FLAG_FIRST_BLOCK) != 0;
    }
    EXPECT_EQ(first_flags, 1u) << "the sequence number wrapped onto a second first packet";
    const auto& last = device.packets.back();
    EXPECT_EQ(last[1], CONTENT_FLAG_LAST_BLOCK);
    EXPECT_EQ(last[2], 52);
    EXPECT_EQ(read_le16(last, 3), 65535);
    // The payload starts at address 0 and 65534 full packets come before the last one, so its
    // address is 3,407,768.
    EXPECT_EQ(read_le32(last, 5), 65534u * 52u);

    // Each gap starts a packet: one-byte records two addresses apart need a
    // packet each, whatever the few bytes they carry.
    auto gapped = [](std::size_t records) {
        // Record i covers address 2i and leaves 2i + 1 uncovered, so no two records share a
        // packet. 65536 such bytes would fit into 1261 packets if they were contiguous, so the
        // refusal below shows that the limit counts packets and not bytes.
        std::vector<Record> list;
        for (std::size_t i = 0; i < records; ++i) {
            list.push_back({static_cast<std::uint32_t>(2 * i), 1});
        }
        return payload_of(list).bytes;
    };
    RecordingDevice too_many;
    EXPECT_EQ(too_many.stream(gapped(65536)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(too_many.packets.empty());
    RecordingDevice most;
    EXPECT_EQ(most.stream(gapped(65535)), STATUS_SUCCESS);
    ASSERT_EQ(most.packets.size(), 65535u);
    EXPECT_EQ(read_le32(most.packets.back(), 5), 2u * 65534u);
}

TEST(StreamPayload, AStreamPastTheTopOfTheAddressSpaceIsRefused) {
    RecordingDevice device;
    // 16 bytes from 0xFFFFFFF0 end exactly at 2^32 and are accepted in the table above. The
    // seventeenth would need address 2^32, which 32 bits cannot hold.
    EXPECT_EQ(device.stream(payload_of({{0xFFFFFFF0u, 17}}).bytes), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device.packets.empty());
}

struct CountCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ULONG count;
};

// Takes the first vector by value so that a temporary can be extended in place. It builds payloads
// that payload_of cannot make, such as a last record with too little data.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CountPayloadRecords, TheLeadingRunOfWholeRecordsWithRisingAddresses) {
    // In the case of the cut last record the second header reads address 0x00020000 and length 9,
    // with 2 data bytes behind it. Its address does rise, so the missing data alone keeps it from
    // being counted. 0x7FFFFFFF followed by 0x80000000 would be a fall if the addresses were
    // compared as signed numbers.
    const CountCase cases[] = {
        {"empty", {}, 0},
        {"4 bytes", {1, 2, 3, 4}, 0},
        {"a header of no data is a record", payload_of({{kA, 0}}).bytes, 1},
        {"data one byte short", {0, 0, 1, 0, 2, 0xAA}, 0},
        {"three rising", payload_of({{1, 3}, {2, 3}, {0x7FFFFFFF, 3}}).bytes, 3},
        {"addresses compare unsigned", payload_of({{0x7FFFFFFF, 1}, {0x80000000u, 1}}).bytes, 2},
        {"equal address ends the run", payload_of({{5, 1}, {6, 1}, {6, 1}}).bytes, 2},
        {"lower address ends the run", payload_of({{0xFFFFFFFFu, 1}, {0, 1}}).bytes, 1},
        {"trailing 4 bytes", payload_of({{kA, 8}}, 4).bytes, 1},
        {"cut last record", concat(payload_of({{kA, 8}}).bytes, {0, 0, 2, 0, 9, 1, 2}), 1},
        {"addresses need not be contiguous", payload_of({{kA, 1}, {kA + 100, 1}}).bytes, 2},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CountPayloadRecords(c.bytes.data(), static_cast<ULONG>(c.bytes.size())), c.count);
    }
}

} // namespace
} // namespace hidcfu::cfu::testing
