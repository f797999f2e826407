// The payload-record reader over bytes written out by hand: the records it
// gives are the ones the file states, at the addresses the file states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/payload_records.h"

namespace hidcfu::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case pairs the bytes of a payload file with what decode_payload must make of them: the
// whole records, the offset where the last whole record ends, and how many records from the start
// have rising addresses. A record is a four-byte little-endian address, a length byte and that
// many data bytes. The parameterized test runs the table, and a second test sends records through
// encode_payload and back.
struct DecodeCase {
    const char* name;
    Bytes file;
    std::vector<PayloadRecord> records;
    std::size_t end_of_records;
    std::size_t rising;
};

class PayloadDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PayloadDecode, GivesEachWholeRecordAtItsOwnAddress) {
    const DecodeCase& c = GetParam();
    const DecodedPayload decoded = decode_payload(c.file);
    EXPECT_EQ(decoded.records, c.records);
    // Bytes that don't form a whole record are left out, and this offset shows where they begin: a
    // file whose second record announces 3 data bytes but holds 1 ends at 6.
    EXPECT_EQ(decoded.end_of_records, c.end_of_records);
    // Counting stops at the first address that doesn't rise: 0x2000, 0x1000, 0x3000 gives 1,
    // although the third is above both.
    EXPECT_EQ(rising_record_count(decoded.records), c.rising);
}

// An empty record still takes its five header bytes, so an empty record and a one-byte record end
// at 5 + 6 = 11. The case name becomes part of the test's name, where letters, digits and
// underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Formats, PayloadDecode,
    ::testing::ValuesIn(std::vector<DecodeCase>{
        {"empty", {}, {}, 0, 0},
        {"header_cut_short", {0x00, 0x80, 0x00, 0x00}, {}, 0, 0},
        {"one_record", {0x00, 0x80, 0x00, 0x00, 2, 0xAA, 0xBB}, {{0x8000, {0xAA, 0xBB}}}, 7, 1},
        {"gap_between_records",
         {0x00, 0x80, 0x00, 0x00, 1, 0x11, 0x00, 0x90, 0x00, 0x00, 1, 0x22},
         {{0x8000, {0x11}}, {0x9000, {0x22}}},
         12,
         2},
        {"zero_length_record_keeps_its_place",
         {0x10, 0x00, 0x00, 0x00, 0, 0x20, 0x00, 0x00, 0x00, 1, 0x33},
         {{0x10, {}}, {0x20, {0x33}}},
         11,
         2},
        {"data_passes_the_end",
         {0x00, 0x01, 0x00, 0x00, 1, 0x44, 0x00, 0x02, 0x00, 0x00, 3, 0x55},
         {{0x100, {0x44}}},
         6,
         1},
        {"address_not_rising_ends_the_streamed_run",
         {0x00, 0x20, 0x00, 0x00, 1, 0x01, 0x00, 0x10, 0x00, 0x00, 1, 0x02, 0x00, 0x30, 0x00, 0x00,
          1, 0x03},
         {{0x2000, {0x01}}, {0x1000, {0x02}}, {0x3000, {0x03}}},
         18,
         1},
        {"top_byte_of_the_address",
         {0x78, 0x56, 0x34, 0x12, 1, 0x66, 0x01},
         {{0x12345678, {0x66}}},
         6,
         1},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PayloadRecords, WriterAndReaderAgreeOnEveryLength) {
    std::vector<PayloadRecord> records;
    for (std::size_t length : {0u, 1u, 52u, 255u}) {
        // Addresses are 0x1000 apart, more than the longest record of 255 bytes, so they rise and
        // no record overlaps the next.
        records.push_back({static_cast<std::uint32_t>(0x1000 * (records.size() + 1)),
                           Bytes(length, static_cast<std::uint8_t>(length))});
    }
    const Bytes file = encode_payload(records);
    EXPECT_EQ(file.size(), 4 * kRecordHeaderSize + 0 + 1 + 52 + 255);
    EXPECT_EQ(decode_payload(file).records, records);
    // The length field is one byte, so 256 data bytes can't be stated and the writer throws
    // instead of cutting them.
    EXPECT_THROW(encode_payload(std::vector<PayloadRecord>{{0, Bytes(256, 0)}}), std::length_error);
}

} // namespace
} // namespace hidcfu::formats
