// What `payload show` reports for payloads the converter never writes but a
// payload from elsewhere may hold.
#include <gtest/gtest.h>

#include "tools/payload_format.h"
#include "tools/payload_stream.h"

namespace hidcfu::tools {
namespace {

using formats::encode_payload;
using formats::PayloadRecord;

// One record of 100 bytes has to come out as two packets, 52 bytes and then the remaining 48. The
// second packet's address moves on by the 52 bytes already sent.
TEST(PayloadStream, RecordsLongerThanOnePacketStreamWhole) {
    std::vector<std::uint8_t> data(100);
    // Each byte holds its own index, so a byte lost, repeated or shifted at the split shows up in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    PayloadAnalysis analysis =
        analyse_payload(encode_payload(std::vector<PayloadRecord>{{0x4000, data}}));
    ASSERT_EQ(analysis.outcome, StreamOutcome::streamed);
    // Fatal, because the checks below index both packets.
    ASSERT_EQ(analysis.packets.size(), 2u);
    EXPECT_EQ(analysis.packets[0],
              (StreamedPacket{0x80, 52, 1, 0x4000, {data.begin(), data.begin() + 52}}));
    EXPECT_EQ(analysis.packets[1],
              (StreamedPacket{0x40, 48, 2, 0x4000 + 52, {data.begin() + 52, data.end()}}));
}

TEST(PayloadStream, NothingIsSentForStreamsTheDriverRefuses) {
    struct Case {
        const char* what;
        std::vector<PayloadRecord> records;
        StreamOutcome outcome;
        const char* reason;
    };
    // In the second case 0xFFFFFFF0 leaves 16 bytes below the 32-bit limit, so a 20-byte record
    // runs 4 bytes past it.
    const std::vector<Case> cases = {
        {"records without data",
         {{0x10, {}}, {0x20, {}}},
         StreamOutcome::nothing_to_send,
         "carry no data"},
        {"a run past the end of the address space",
         {{0xFFFFFFF0, std::vector<std::uint8_t>(20, 1)}},
         StreamOutcome::refused,
         "run past the end of the 32-bit address space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PayloadAnalysis analysis = analyse_payload(encode_payload(c.records));
        EXPECT_EQ(analysis.outcome, c.outcome);
        EXPECT_TRUE(analysis.packets.empty());
        // Looks for the reason as a substring, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(analysis.outcome_reason.find(c.reason), std::string::npos)
            << analysis.outcome_reason;
    }
}

} // namespace
} // namespace hidcfu::tools
