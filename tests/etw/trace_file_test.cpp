// hidcfu trace files: a session's events survive the trip through a file, and
// a damaged file is refused with the offset and the field that is wrong.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/etw/session.h"
#include "platform/etw/trace_file.h"
#include "platform/little_endian.h"
#include "platform/win32/clock.h"
#include "tests/etw/tiny_provider.h"
#include "trace/trace.h"

namespace hidcfu::etw {
namespace {

using platform::kNanosPerMilli;
using testing::kFlagDevice;
using testing::kMessageGuid;
using testing::kProviderA;
using testing::TinyProvider;
using Bytes = std::vector<std::uint8_t>;

// These tests check the trace file format from both sides: events go through encode_trace or
// Session::save and must come back equal from decode_trace or read_trace_file. The damage tests
// begin with the encoded bytes of fixture_events, spoil one place and expect a TraceFileError
// carrying the offset and field name of that place. The offsets in those tests are worked out from
// the fixture's layout, so a change to the fixture's events or to the record header moves them.
// Files go to a scratch directory under names that carry the process id, which keeps test
// processes running side by side out of each other's files.
std::filesystem::path scratch(const std::string& name) {
    const auto dir = std::filesystem::path(HIDCFU_BINARY_DIR) / "test-scratch" / "etw";
    std::filesystem::create_directories(dir);
    return dir / (name + "-" + std::to_string(getpid()) + ".trace");
}

// The two events every malformed case starts from. Encoded, the first record
// is 16..92 (68-byte record header, one 4-byte argument with its length) and
// the second 92..160.
std::vector<TraceEvent> fixture_events() {
    // This event fills the optional sequence, timestamp and system parts, so all three present
    // bits are set in its record. Its single argument makes the record 68 + 4 + 4 = 76 bytes long.
    TraceEvent full;
    full.provider = kProviderA;
    full.message_guid = kMessageGuid;
    full.number = 21;
    full.message_flags = testing::kDriverMessageFlags;
    full.sequence = 1;
    full.timestamp = 5 * kNanosPerMilli;
    full.system = SystemInfo{100, 101};
    full.arguments = {{0x01, 0x00, 0x00, 0xC0}};
    // The optional parts stay unset here. The damage cases rely on that: they write a value into a
    // field whose present bit is clear and expect the reader to refuse it.
    TraceEvent bare;
    bare.provider = kProviderA;
    bare.message_guid = kMessageGuid;
    bare.number = 10;
    return {full, bare};
}

TEST(TraceFile, LayoutOfAnEncodedEvent) {
    const auto bytes = encode_trace(fixture_events());
    ASSERT_EQ(bytes.size(), 160u);
    // Eight bytes of magic are followed by little-endian numbers: version 1 and header size 16 in
    // two bytes each, then the event count 2 in four.
    const Bytes header{'H', 'I', 'D', 'C', 'F', 'U', 'T', 'R', 1, 0, 16, 0, 2, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), header);
    // first record: size 76, provider Data1 little-endian, number 21, all three present bits,
    // flags 0x2B, sequence 1, timestamp 5 ms, pid 100, tid 101, one argument of 4 bytes
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 24),
              (Bytes{76, 0, 0, 0, 0x01, 0x0a, 0x1c, 0x5e}));
    EXPECT_EQ(Bytes(bytes.begin() + 52, bytes.begin() + 64),
              (Bytes{21, 0, 7, 0, 0x2B, 0, 0, 0, 1, 0, 0, 0}));
    // 5 ms is 5,000,000 ns, which is 0x4C4B40, stored low byte first in eight bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.begin() + 72),
              (Bytes{0x40, 0x4B, 0x4C, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(bytes.begin() + 72, bytes.begin() + 92),
              (Bytes{100, 0, 0, 0, 101, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x01, 0, 0, 0xC0}));
    EXPECT_EQ(decode_trace(bytes), fixture_events());
}

TEST(TraceFile, SessionEventsSurviveRoundTrip) {
    // The clock is reset before any event is sent, because the second event's timestamp is later
    // compared with exactly 3 ms.
    platform::reset_clock(platform::ClockMode::virtual_time);
    forget_registrations();
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session session;
    // The provider has to be registered by now. Enabling runs its control callback, which stores
    // the logger handle, level and flags; without them trace() returns false and the assertions
    // below fail.
    const TRACEHANDLE logger = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    ULONG status = 0xC0000001;
    // sizeof counts the terminating zero too, so this argument is 10 characters of 2 bytes, 20
    // bytes in all.
    const WCHAR text[] = u"C:\\images";
    // A zero-length argument still needs a real address, because a null pointer ends the argument
    // list of TraceMessage.
    std::uint8_t nothing = 0;
    ASSERT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 21,
                               static_cast<PVOID>(&status), sizeof status));
    platform::sleep_for(3 * kNanosPerMilli);
    ASSERT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 31,
                               const_cast<PVOID>(static_cast<const void*>(text)), sizeof text,
                               static_cast<PVOID>(&nothing), size_t{0}));
    // This event bypasses the provider to choose its own message flags. With TRACE_MESSAGE_GUID
    // alone it carries no system information, which the reader must give back as absent and not as
    // zeros.
    ASSERT_EQ(
        TraceMessage(logger, TRACE_MESSAGE_GUID, &kMessageGuid, 26, static_cast<PVOID>(nullptr)),
        ERROR_SUCCESS);

    const auto file = scratch("round-trip");
    session.save(file);
    const auto back = read_trace_file(file);
    EXPECT_EQ(back, session.events());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].timestamp, 3 * kNanosPerMilli);
    // The empty argument must be kept as an argument of length 0, not dropped.
    EXPECT_EQ(back[1].arguments.size(), 2u);
    EXPECT_FALSE(back[2].system.has_value());
    std::filesystem::remove(file);

    // A trace without events is a valid file, and reading it gives an empty list, not an error.
    const auto empty = scratch("empty");
    write_trace_file(empty, {});
    EXPECT_TRUE(read_trace_file(empty).empty());
    std::filesystem::remove(empty);
}

TEST(TraceFile, MalformedFilesAreRefusedWithOffsetAndField) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::uint64_t offset;
        const char* field;
    };
    // The offset names the field where the reader finds the contradiction, which need not be the
    // damaged one. With a count of 1, reading ends at 92 and the leftover bytes are reported there
    // as record_size. An argument length of 5 at 84 would run from 88 to 93, past the record's end
    // at 92. A second announced argument would need its length at 92, where the first record is
    // already over.
    const Case cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }, 0, "magic"},
        {"other magic", [](Bytes& b) { b[3] = 'X'; }, 0, "magic"},
        {"newer version", [](Bytes& b) { write_le16(b, 8, 2); }, 8, "version"},
        {"header ends inside header_size", [](Bytes& b) { b.resize(11); }, 10, "header_size"},
        {"other header size", [](Bytes& b) { write_le16(b, 10, 20); }, 10, "header_size"},
        {"more events announced than present", [](Bytes& b) { write_le32(b, 12, 3); }, 12,
         "event_count"},
        {"fewer events announced than present", [](Bytes& b) { write_le32(b, 12, 1); }, 92,
         "record_size"},
        {"record smaller than its header", [](Bytes& b) { write_le32(b, 16, 67); }, 16,
         "record_size"},
        {"record passes the end of the file", [](Bytes& b) { write_le32(b, 92, 69); }, 92,
         "record_size"},
        {"file cut inside a record", [](Bytes& b) { b.pop_back(); }, 92, "record_size"},
        {"file cut inside record_size", [](Bytes& b) { b.resize(94); }, 92, "record_size"},
        {"unknown present bit", [](Bytes& b) { write_le16(b, 54, 0x0F); }, 54, "present"},
        {"sequence without its present bit", [](Bytes& b) { write_le32(b, 136, 9); }, 136,
         "sequence"},
        {"thread without its present bit", [](Bytes& b) { write_le32(b, 152, 9); }, 152,
         "thread_id"},
        {"argument passes the end of the record", [](Bytes& b) { write_le32(b, 84, 5); }, 84,
         "argument_length"},
        {"more arguments than the record holds", [](Bytes& b) { write_le32(b, 80, 2); }, 92,
         "argument_length"},
        {"record longer than its arguments",
         [](Bytes& b) {
             // The file grows by the same two bytes as the record, 68 to 70, so the record still
             // fits the file. What is left to refuse is the two bytes that belong to no argument.
             write_le32(b, 92, 70);
             b.push_back(0);
             b.push_back(0);
         },
         92, "record_size"},
    };
    const auto good = encode_trace(fixture_events());
    // The undamaged bytes must decode first; otherwise a refusal below would prove nothing about
    // the damage.
    ASSERT_EQ(decode_trace(good).size(), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.damage(bytes);
        // An accepted file is recorded as a failure without ending the loop, so the remaining
        // cases still run.
        try {
            decode_trace(bytes);
            ADD_FAILURE() << "accepted";
        } catch (const TraceFileError& e) {
            EXPECT_EQ(e.offset(), c.offset) << e.what();
            EXPECT_EQ(e.field(), c.field) << e.what();
            char offset_text[32];
            // The message gives the offset in lowercase hexadecimal without padding: 92 has to
            // appear as "offset 0x5c".
            std::snprintf(offset_text, sizeof offset_text, "offset 0x%llx",
                          static_cast<unsigned long long>(c.offset));
            EXPECT_NE(std::string(e.what()).find(offset_text), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.field + "'"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(TraceFile, FileErrorsNameTheFile) {
    const auto file = scratch("damaged");
    auto bytes = encode_trace(fixture_events());
    write_le16(bytes, 8, 7);
    {
        // The inner block closes the stream, which flushes the bytes to disk before the file is
        // read back.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    try {
        read_trace_file(file);
        ADD_FAILURE() << "accepted";
    } catch (const TraceFileError& e) {
        // Reading through a file keeps the field of the decoding error and adds the path to its
        // text.
        EXPECT_EQ(e.field(), "version");
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    std::filesystem::remove(file);

    // scratch creates the directory but not the file, so this path has nothing behind it to open.
    const auto missing = scratch("missing");
    try {
        read_trace_file(missing);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(write_trace_file(missing / "no-such-dir" / "x.trace", fixture_events()),
                 std::runtime_error);
}

TEST(TraceFile, GuidTextIsCanonical) {
    EXPECT_EQ(format_guid(DRIVER_TRACE_CONTROL_GUID), "{13E471D9-036A-40CA-A7D9-CF867320E07B}");
    // The last two groups come from the eight-byte array: its first two bytes form the fourth
    // group and the other six the fifth, so the 4 ends up as the very last digit. Short values are
    // padded with zeros to full width.
    const GUID small = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0x4}};
    EXPECT_EQ(format_guid(small), "{00000001-0002-0003-0000-000000000004}");
}

} // namespace
} // namespace hidcfu::etw
