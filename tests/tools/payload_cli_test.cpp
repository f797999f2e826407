// `hidcfu payload convert | show`, run as a user would.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/tools/cli_support.h"
#include "tools/firmware_file.h"
#include "tools/payload_format.h"

namespace hidcfu::tools::testing {
namespace {

using formats::encode_payload;
using formats::PayloadRecord;
using nlohmann::json;

// Fills with consecutive values so that a lost, shifted or swapped byte shows up in a comparison.
// The cast wraps past 0xFF, so counting(200, 100) would start again at 0x00 after 156 bytes.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Two lowercase digits per byte without separators, the form in which show --json prints packet
// data.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) {
        out += fmt::format("{:02x}", byte);
    }
    return out;
}

// An Intel HEX data line with its checksum.
std::string hex_line(std::uint16_t address, const std::vector<std::uint8_t>& data) {
    // The checksum covers the length, both address bytes and the data. The record type is also
    // part of it, but type 00 adds nothing. The length field has two digits, so data must not
    // exceed 255 bytes.
    std::uint8_t sum = static_cast<std::uint8_t>(data.size() + (address >> 8) + (address & 0xFF));
    std::string line = fmt::format(":{:02X}{:04X}00", data.size(), address);
    for (std::uint8_t byte : data) {
        line += fmt::format("{:02X}", byte);
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    // The two's complement makes all bytes of the line add up to zero modulo 256. For address
    // 0x0100 with data 0 to 15 the sum is 16 + 1 + 0 + 120 = 137 (0x89), so the line ends in 77.
    return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(-sum));
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class PayloadCli : public CliTest {};

TEST_F(PayloadCli, ShowListsThePacketsTheDriverStreamsAndItsGaps) {
    // 30 bytes at 0x1000 and 40 that continue them gather into 52-byte
    // packets; 10 more at 0x2000 lie apart and start a packet there.
    std::vector<std::uint8_t> first = counting(30, 0x00);
    // Starts at 0x101E, which is 0x1000 + 30, so it continues the first record without a gap.
    std::vector<std::uint8_t> second = counting(40, 0x80);
    std::vector<std::uint8_t> third = counting(10, 0x40);
    std::vector<PayloadRecord> records = {{0x1000, first}, {0x101E, second}, {0x2000, third}};
    // Each record is encoded as a 5-byte header (the address in four bytes, low byte first, then
    // the length) followed by its data. The three records therefore start at offsets 0, 35 and 80,
    // and the last one ends at 95.
    std::vector<std::uint8_t> payload = encode_payload(records);
    payload.insert(payload.end(), {0xAA, 0xBB}); // a tail too short for a header
    write_bytes(path("p.bin"), payload);

    // The status is asserted before the output is parsed, because a failed run need not have
    // printed any JSON.
    CommandResult show = hidcfu({"payload", "show", "p.bin", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    json out = show.json();
    ASSERT_EQ(out["records"].size(), 3u);
    EXPECT_EQ(out["records"][1]["offset"], 35);
    EXPECT_EQ(out["records"][2]["address"], 0x2000);
    EXPECT_EQ(out["stop"]["rule"], "short-tail");
    // 35 + 45 + 15 = 95 is where the two stray bytes begin. They are reported as ignored and do
    // not make the command fail.
    EXPECT_EQ(out["stop"]["offset"], 95);
    EXPECT_EQ(out["ignored_bytes"], 2);

    // Packets are cut from the joined data and not from single records: the first takes all 30
    // bytes of the first record and 22 of the second, which leaves 18 for the next packet at
    // 0x1034.
    std::vector<std::uint8_t> run = first;
    run.insert(run.end(), second.begin(), second.end());
    // Comparing the whole array also catches extra packets and extra keys. The first packet
    // carries flag 0x80 and the last 0x40. The packet before the gap has neither, since the stream
    // goes on after it, and the sequence numbers run on across the gap.
    json expected = json::array({{{"flags", 0x80},
                                  {"length", 52},
                                  {"sequence", 1},
                                  {"address", 0x1000},
                                  {"data", hex({run.begin(), run.begin() + 52})}},
                                 {{"flags", 0x00},
                                  {"length", 18},
                                  {"sequence", 2},
                                  {"address", 0x1000 + 52},
                                  {"data", hex({run.begin() + 52, run.end()})}},
                                 {{"flags", 0x40},
                                  {"length", 10},
                                  {"sequence", 3},
                                  {"address", 0x2000},
                                  {"data", hex(third)}}});
    EXPECT_EQ(out["packets"], expected);
    EXPECT_EQ(out["stream"]["contiguous"], false);
    // The break names the record that starts it, counted from zero, and the offset of that
    // record's header. The data before it ends at 0x1000 + 70 = 0x1046, one past the last byte.
    EXPECT_EQ(out["stream"]["breaks"], json::array({{{"record", 2},
                                                     {"offset", 80},
                                                     {"address", 0x2000},
                                                     {"data_before_ends", 0x1046},
                                                     {"kind", "gap"}}}));

    // Without --json the same break is told in words, with addresses padded to eight digits.
    CommandResult text = hidcfu({"payload", "show", "p.bin"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("gaps: the data is not contiguous"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("address 0x00002000  lies past the data before it, which ends at "
                            "0x00001046"),
              std::string::npos)
        << text.out;
}

TEST_F(PayloadCli, ShowNamesAnOverlapAndSaysNothingOfGapsForOneRun) {
    // The first record covers 0x10 to 0x23, so one at 0x18 starts inside it. Its address still
    // rises, so counting goes on, and the overlap starts a new packet just as a gap does.
    write_bytes(path("o.bin"), encode_payload(std::vector<PayloadRecord>{
                                   {0x10, counting(20, 0)}, {0x18, counting(4, 0x90)}}));
    CommandResult overlap = hidcfu({"payload", "show", "o.bin", "--json"});
    ASSERT_EQ(overlap.status, 0) << overlap.err;
    EXPECT_EQ(overlap.json()["stream"]["breaks"][0]["kind"], "overlap");
    EXPECT_EQ(overlap.json()["packets"][1]["address"], 0x18);

    // 0x10 + 20 is exactly 0x24, so the second record continues the first and the text must not
    // mention gaps at all.
    write_bytes(path("c.bin"), encode_payload(std::vector<PayloadRecord>{{0x10, counting(20, 0)},
                                                                         {0x24, counting(4, 0)}}));
    CommandResult contiguous = hidcfu({"payload", "show", "c.bin"});
    ASSERT_EQ(contiguous.status, 0) << contiguous.err;
    EXPECT_EQ(contiguous.out.find("gaps:"), std::string::npos) << contiguous.out;
    // A record of no data between two that continue each other breaks nothing.
    write_bytes(path("z.bin"), encode_payload(std::vector<PayloadRecord>{
                                   {0x10, counting(20, 0)}, {0x20, {}}, {0x24, counting(4, 0)}}));
    // The empty record's address 0x20 lies inside the first record's range, so it would be taken
    // for an overlap if records without data were compared. The 20 + 4 data bytes around it share
    // one packet.
    CommandResult zero = hidcfu({"payload", "show", "z.bin", "--json"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_EQ(zero.json()["stream"]["contiguous"], true);
    EXPECT_EQ(zero.json()["packets"].size(), 1u);
}

TEST_F(PayloadCli, ShowSaysWhereAndWhyCountingStops) {
    // offset is where the first uncounted record would start, which is the payload's size when
    // everything was counted. packets is how many the counted records make.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        const char* rule;
        std::uint64_t offset;
        std::size_t packets;
    };
    // Five header bytes and three of data: 8 bytes, which is the stop offset of each case that
    // starts with this record.
    std::vector<std::uint8_t> one = encode_payload(std::vector<PayloadRecord>{{0x10, {1, 2, 3}}});
    // Appends to a copy, so no case sees the tail of another.
    auto with = [&](std::vector<std::uint8_t> tail) {
        std::vector<std::uint8_t> bytes = one;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // The tails are written as raw bytes because they must break rules on purpose. {0x10, 0, 0, 0,
    // 1, 9} is complete but repeats the address 0x10, while {0x20, 0, 0, 0, 5, 9} announces five
    // bytes and brings one. Three bytes cannot hold a header, so the stop there is short-tail and
    // not data-past-end.
    const std::vector<Case> cases = {
        {"one whole record", one, "end-of-payload", 8, 1},
        {"a record at the same address", with({0x10, 0, 0, 0, 1, 9}), "address-not-increasing", 8,
         1},
        {"a record announcing more than follows", with({0x20, 0, 0, 0, 5, 9}), "data-past-end", 8,
         1},
        {"three bytes", {1, 2, 3}, "short-tail", 0, 0},
        {"a header announcing one missing byte", {0, 0, 0, 0, 1}, "data-past-end", 0, 0},
        {"empty", {}, "end-of-payload", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(path("p.bin"), c.payload);
        CommandResult show = hidcfu({"payload", "show", "p.bin", "--json"});
        // Show succeeds whatever the stop rule is, even for an empty payload; the rule is part of
        // its report and not an error.
        ASSERT_EQ(show.status, 0) << show.err;
        json out = show.json();
        EXPECT_EQ(out["stop"]["rule"], c.rule);
        EXPECT_EQ(out["stop"]["offset"], c.offset);
        EXPECT_EQ(out["packets"].size(), c.packets);
        // Whatever was counted before the stop is still streamed; only a payload without one
        // countable record gives nothing to send.
        EXPECT_EQ(out["stream"]["outcome"], c.packets == 0 ? "nothing-to-send" : "streamed");

        CommandResult text = hidcfu({"payload", "show", "p.bin"});
        EXPECT_NE(text.out.find(fmt::format("counting stops at offset {} ({})", c.offset, c.rule)),
                  std::string::npos)
            << text.out;
    }
}

TEST_F(PayloadCli, ConvertFillsHolesOrRefusesThem) {
    // Reading hex files depends on an optional library, so a build without it skips here. The
    // tests on raw binaries and on show run in either build.
    if (!firmware_text_formats_available()) {
        GTEST_SKIP() << "built without the S-record library";
    }
    // The first line ends at 0x010F and the second starts at 0x0114, which leaves the four bytes
    // 0x0110 to 0x0113 without data.
    write_text(path("fw.hex"), hex_line(0x0100, counting(16, 0)) +
                                   hex_line(0x0114, counting(8, 0x40)) + ":00000001FF\n");

    CommandResult filled = hidcfu({"payload", "convert", "fw.hex", "-o", "p.bin"});
    ASSERT_EQ(filled.status, 0) << filled.err;
    EXPECT_NE(filled.out.find("filled 4 bytes at 0x00000110 to 0x00000113 with 0xff"),
              std::string::npos)
        << filled.out;
    // The expected image is one run of 16 + 4 + 8 = 28 bytes, with 0xFF in the hole because no
    // --fill was given.
    std::vector<std::uint8_t> run = counting(16, 0);
    run.insert(run.end(), 4, 0xFF);
    std::vector<std::uint8_t> tail = counting(8, 0x40);
    run.insert(run.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_bytes(path("p.bin")), encode_payload(records_for_run(0x100, run)));

    CommandResult zeros = hidcfu({"payload", "convert", "fw.hex", "-o", "z.bin", "--fill", "0"});
    ASSERT_EQ(zeros.status, 0) << zeros.err;
    // Skips the 5-byte record header and the 16 bytes before the hole, so index 21 is the first
    // filled byte, at address 0x0110.
    EXPECT_EQ(read_bytes(path("z.bin"))[5 + 16], 0x00);

    CommandResult refused = hidcfu({"payload", "convert", "fw.hex", "-o", "r.bin", "--no-fill"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("fw.hex: no data for the 4 bytes at 0x00000110 to 0x00000113"),
              std::string::npos)
        << refused.err;
    // A refusal must not leave a partial or empty output file behind.
    EXPECT_FALSE(std::filesystem::exists(path("r.bin")));
}

TEST_F(PayloadCli, ConvertedRecordsHoldAtMost52BytesAtRisingAddresses) {
    // A raw binary needs no text-format library, so this test has no skip. Its start address can
    // come only from --address.
    write_bytes(path("fw.bin"), counting(200, 0));
    CommandResult convert =
        hidcfu({"payload", "convert", "fw.bin", "-o", "p.bin", "--address", "0x8000"});
    ASSERT_EQ(convert.status, 0) << convert.err;

    CommandResult show = hidcfu({"payload", "show", "p.bin", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    json out = show.json();
    std::vector<std::pair<int, int>> records;
    for (const json& record : out["records"]) {
        records.emplace_back(record["address"], record["length"]);
    }
    // 200 bytes split into three records of 52 and one of 44, each starting 0x34 after the one
    // before.
    EXPECT_EQ(records, (std::vector<std::pair<int, int>>{
                           {0x8000, 52}, {0x8034, 52}, {0x8068, 52}, {0x809C, 44}}));
    EXPECT_EQ(out["stop"]["rule"], "end-of-payload");
    // Counts data only; the four 5-byte headers are left out.
    EXPECT_EQ(out["stream"]["data_bytes"], 200);
}

TEST_F(PayloadCli, ConvertReadsMotorolaSRecords) {
    if (!firmware_text_formats_available()) {
        GTEST_SKIP() << "built without the S-record library";
    }
    // S1 records: count, 16-bit address, data, checksum over all of them.
    auto s1 = [](std::uint16_t address, const std::vector<std::uint8_t>& data) {
        // The count covers what follows it: two address bytes, the data and the checksum byte.
        std::uint8_t count = static_cast<std::uint8_t>(data.size() + 3);
        unsigned sum = count + (address >> 8) + (address & 0xFF);
        std::string line = fmt::format("S1{:02X}{:04X}", count, address);
        for (std::uint8_t byte : data) {
            line += fmt::format("{:02X}", byte);
            sum += byte;
        }
        // The checksum is the ones' complement of the sum's low byte. For 0x0200 with data 1 to 10
        // the sum is 13 + 2 + 0 + 55 = 70 (0x46), which gives B9.
        return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(~sum));
    };
    write_text(path("fw.s19"),
               s1(0x0200, counting(10, 1)) + s1(0x020A, counting(10, 11)) + "S9030000FC\n");
    CommandResult convert = hidcfu({"payload", "convert", "fw.s19", "-o", "p.bin"});
    ASSERT_EQ(convert.status, 0) << convert.err;
    // The second line starts at 0x020A, right after the first one's ten bytes, and its values go
    // on from 11. Both must therefore merge into one record of 20 bytes.
    EXPECT_EQ(read_bytes(path("p.bin")),
              encode_payload(std::vector<PayloadRecord>{{0x200, counting(20, 1)}}));
}

TEST_F(PayloadCli, BadInputNamesTheFileAndWhatIsWrong) {
    std::string good = hex_line(0x0100, counting(16, 0));
    std::string corrupt = good;
    // The line ends in a newline, so size() - 2 is the last checksum digit. Choosing between '0'
    // and '1' guarantees a different digit; here the checksum 77 becomes 70.
    corrupt[corrupt.size() - 2] = corrupt[corrupt.size() - 2] == '0' ? '1' : '0'; // checksum
    write_text(path("corrupt.hex"), good + corrupt + ":00000001FF\n");
    write_text(path("garbage.hex"), "this is no hex file\n");
    // Upper linear address 0xFFFF, then 16 bytes at 0xFFF8: past the 32-bit end.
    write_text(path("wrap.hex"),
               ":02000004FFFFFC\n" + hex_line(0xFFF8, counting(16, 0)) + ":00000001FF\n");
    // This file is readable, so the cases that use it can fail only because of their options.
    write_bytes(path("fw.bin"), counting(4, 0));

    // message is a fragment that standard error must contain, not the whole text.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"payload", "convert", "corrupt.hex", "-o", "p.bin"}, "corrupt.hex:2: "},
        {{"payload", "convert", "garbage.hex", "-o", "p.bin"},
         "garbage.hex:2: file contains no data"},
        {{"payload", "convert", "wrap.hex", "-o", "p.bin"},
         "wrap.hex:2: 16 bytes at 0xfffffff8 pass the end of the 32-bit address space"},
        {{"payload", "convert", "missing.hex", "-o", "p.bin"},
         "missing.hex: cannot read: No such file or directory"},
        {{"payload", "convert", "fw.bin", "-o", "p.bin"},
         "fw.bin: a raw binary carries no addresses: give --address"},
        {{"payload", "convert", "fw.bin", "-o", "p.bin", "--address", "0x100000000"},
         "--address: 0x100000000 is out of range"},
        {{"payload", "convert", "fw.bin", "-o", "p.bin", "--address", "1", "--fill", "256"},
         "--fill: 256 is out of range"},
        {{"payload", "show", "missing.bin"}, "missing.bin: cannot read: No such file or directory"},
    };
    for (const Case& c : cases) {
        // Index 2 holds the input file for both convert and show.
        SCOPED_TRACE(c.args[2]);
        // Only the hex files that exist depend on the library. A missing file must give the same
        // message in either build, so that case runs regardless.
        if (c.args[2].ends_with(".hex") && c.args[2] != "missing.hex" &&
            !firmware_text_formats_available()) {
            continue;
        }
        CommandResult result = hidcfu(c.args);
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Exactly one newline: the user gets a single line and no usage text after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // Nothing in this loop removes p.bin, so a case that wrongly wrote it would make the later
        // ones fail here too.
        EXPECT_FALSE(std::filesystem::exists(path("p.bin")));
    }
}

// S-record data line (S1, 16-bit address) with its checksum.
std::string s1_line(std::uint16_t address, const std::vector<std::uint8_t>& data) {
    // Address, data and checksum bytes. The field has two digits, so data must stay within 252
    // bytes.
    const std::size_t count = data.size() + 3;
    std::uint8_t sum = static_cast<std::uint8_t>(count + (address >> 8) + (address & 0xFF));
    std::string line = fmt::format("S1{:02X}{:04X}", count, address);
    for (std::uint8_t byte : data) {
        line += fmt::format("{:02X}", byte);
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    // For 0x0100 with data 0 to 15 the sum is 19 + 1 + 0 + 120 = 140 (0x8C), so the line ends in
    // 73.
    return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(~sum));
}

// A file cut before its end record may be most of a firmware or a tenth of
// it; records after the end record are not part of the image. Neither may
// convert without a word.
TEST_F(PayloadCli, FirmwareEndsWhereItsEndRecordSays) {
    if (!firmware_text_formats_available()) {
        GTEST_SKIP() << "built without the S-record library";
    }
    const std::string hex_data =
        hex_line(0x0100, counting(16, 0)) + hex_line(0x0110, counting(16, 16));
    const std::string hex_end = ":00000001FF\n";
    const std::string srec_data =
        s1_line(0x0100, counting(16, 0)) + s1_line(0x0110, counting(16, 16));
    const std::string srec_end = "S9030000FC\n";
    struct Case {
        const char* file;
        std::string text;
        std::vector<std::string> extra;
        int status;
        const char* message; // on standard error
    };
    // cut.hex runs twice to show that the same file is refused by default and only warned about
    // with --allow-truncated. In after.hex the extra blank line is not counted, hence 1 line. In
    // after.s19 the junk line counts although it is no record, hence 2, and it causes no error
    // because nothing after the end record is converted.
    const std::vector<Case> cases = {
        {"whole.hex", hex_data + hex_end, {}, 0, ""},
        {"cut.hex",
         hex_data,
         {},
         2,
         "hidcfu: cut.hex: no end-of-file record (:00000001FF): the file may have been cut "
         "short; give --allow-truncated to convert the records it holds\n"},
        {"cut.hex",
         hex_data,
         {"--allow-truncated"},
         0,
         "hidcfu: warning: cut.hex: no end-of-file record (:00000001FF); converting the records "
         "it holds (--allow-truncated)\n"},
        {"after.hex",
         hex_data + hex_end + hex_line(0x0120, counting(16, 32)) + "\n",
         {},
         0,
         "hidcfu: warning: after.hex:4: 1 line after the end record at line 3 is not "
         "converted\n"},
        {"cut.s19",
         srec_data,
         {},
         2,
         "hidcfu: cut.s19: no termination record (S7, S8 or S9): the file may have been cut "
         "short; give --allow-truncated to convert the records it holds\n"},
        // Data after the end that would overlap the image must not refuse it.
        {"after.s19",
         srec_data + srec_end + s1_line(0x0100, counting(16, 99)) + "junk\n",
         {},
         0,
         "hidcfu: warning: after.s19:4: 2 lines after the end record at line 3 are not "
         "converted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + (c.extra.empty() ? "" : c.extra[0]));
        write_text(path(c.file), c.text);
        std::vector<std::string> args = {"payload", "convert", c.file, "-o", "p.bin"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CommandResult result = hidcfu(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Compares the whole text, so an empty message means that a complete file converts in
        // silence.
        EXPECT_EQ(result.err, c.message);
        if (c.status == 0) {
            // The two 16-byte records before the end, nothing of what follows;
            // a payload record holds up to 52 bytes.
            EXPECT_NE(result.out.find("1 record, 32 data bytes at 0x00000100 to 0x0000011f"),
                      std::string::npos)
                << result.out;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path("p.bin")));
        }
        // Each case must start without an output file, or one left by a successful case would fail
        // the check of the next refusal. Removing a file that does not exist is no error.
        std::filesystem::remove(path("p.bin"));
    }
}

} // namespace
} // namespace hidcfu::tools::testing
