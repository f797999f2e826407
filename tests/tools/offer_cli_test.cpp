// `hidcfu offer build | show`, and `--help` on every command, run as a user would.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/cli_support.h"

namespace hidcfu::tools::testing {
namespace {

using nlohmann::json;

class OfferCli : public CliTest {};

// Every option gets a non-zero value, and the field values differ from each other where their
// widths allow, so a swapped or dropped field shows up in the bytes. The written file is then the
// input of both `show` runs, which is why the build's status is asserted first.
TEST_F(OfferCli, BuildAndShowRoundTripEveryField) {
    CommandResult build = hidcfu({"offer",
                                  "build",
                                  "-o",
                                  "offer0.dat",
                                  "--segment",
                                  "7",
                                  "--force-ignore-version",
                                  "--force-immediate-reset",
                                  "--component",
                                  "0x2a",
                                  "--token",
                                  "0x5c",
                                  "--version",
                                  "0x01020304",
                                  "--hw-variant",
                                  "4294967295",
                                  "--protocol-revision",
                                  "15",
                                  "--bank",
                                  "3",
                                  "--milestone",
                                  "5",
                                  "--product-id",
                                  "0xbeef"});
    ASSERT_EQ(build.status, 0) << build.err;
    // Byte 1 is 0x80 for ignoring the version plus 0x40 for the immediate reset. Byte 12 packs the
    // protocol revision in its high four bits and the bank in bits 2-3: 15 << 4 | 3 << 2 = 0xFC.
    // Byte 13 holds the milestone in its top three bits: 5 << 5 = 0xA0. The version and product id
    // are little-endian, so 0xBEEF is stored as EF BE.
    EXPECT_EQ(read_bytes(path("offer0.dat")),
              (std::vector<std::uint8_t>{7, 0xC0, 0x2A, 0x5C, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFC, 0xA0, 0xEF, 0xBE}));

    CommandResult show = hidcfu({"offer", "show", "offer0.dat", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    // The whole object is compared, so a key added to or dropped from the JSON fails here as well
    // as a wrong value. A change of this output has to be made in this list too.
    EXPECT_EQ(show.json(), (json{{"schema", 1},
                                 {"file", "offer0.dat"},
                                 {"size", 16},
                                 {"segment_number", 7},
                                 {"force_ignore_version", true},
                                 {"force_immediate_reset", true},
                                 {"component_id", 0x2A},
                                 {"token", 0x5C},
                                 {"version_raw", 0x01020304},
                                 {"hw_variant", 0xFFFFFFFFu},
                                 {"protocol_revision", 15},
                                 {"bank", 3},
                                 {"milestone", 5},
                                 {"product_id", 0xBEEF},
                                 {"reserved_bits", {{"byte_1", 0}, {"byte_12", 0}, {"byte_13", 0}}},
                                 {"unsent_bytes", 0}}));

    // The file holds token 0x5C, yet the text has to tell the user that another token goes to the
    // device. The JSON above reports the stored value alone.
    CommandResult text = hidcfu({"offer", "show", "offer0.dat"});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("sent as the host's token 0xad instead"), std::string::npos)
        << text.out;

    // With only the output named, each field falls back to zero, and the file still has its full
    // 16 bytes.
    CommandResult defaults = hidcfu({"offer", "build", "-o", "zero.dat"});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_EQ(read_bytes(path("zero.dat")), std::vector<std::uint8_t>(16, 0));
}

// What the text notes, the JSON holds: reserved bits set in bytes 1, 12 and 13
// (flags 0x80 and 0x40 are named, byte 12 keeps bits 0-1 and byte 13 bits 0-4
// unnamed) and bytes past the 16 that are sent.
TEST_F(OfferCli, ShowJsonHoldsTheReservedBitsAndTheBytesNeverSent) {
    // Byte 1 is 0x95: 0x80 is the named flag, 0x40 is clear, and 0x15 is left as reserved bits.
    // Byte 12 is 0x26: revision 2, bank 1, and 0x02 left over. Byte 13 is 0xE9: milestone 7 and
    // 0x09 left over. The last three bytes lie past the offer, so 19 - 16 = 3 are unsent.
    write_bytes(path("odd.dat"),
                {0, 0x95, 0x10, 0, 6, 0, 0, 1, 0, 0, 0, 0, 0x26, 0xE9, 1, 0, 0xAA, 0xBB, 0xCC});
    CommandResult show = hidcfu({"offer", "show", "odd.dat", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    const json offer = show.json();
    EXPECT_EQ(offer["size"], 19);
    EXPECT_EQ(offer["unsent_bytes"], 3);
    EXPECT_EQ(offer["force_ignore_version"], true);
    EXPECT_EQ(offer["force_immediate_reset"], false);
    EXPECT_EQ(offer["reserved_bits"],
              (json{{"byte_1", 0x15}, {"byte_12", 0x02}, {"byte_13", 0x09}}));
    EXPECT_EQ(offer["protocol_revision"], 2);
    EXPECT_EQ(offer["bank"], 1);
    EXPECT_EQ(offer["milestone"], 7);

    CommandResult text = hidcfu({"offer", "show", "odd.dat"});
    EXPECT_NE(text.out.find("byte 1: 0x15, byte 12: 0x02, byte 13: 0x09"), std::string::npos)
        << text.out;
}

TEST_F(OfferCli, BuildRefusesValuesPastTheirField) {
    struct Case {
        const char* option;
        const char* value;
    };
    // Each field is tried at one past its largest value, or further for the token: a four-bit
    // revision stops at 15, a two-bit bank at 3, a three-bit milestone at 7. The last two cases
    // are no unsigned whole numbers at all. None may be cut down to fit its field.
    for (const Case& c :
         {Case{"--segment", "256"}, Case{"--component", "0x100"}, Case{"--token", "300"},
          Case{"--version", "0x100000000"}, Case{"--hw-variant", "4294967296"},
          Case{"--protocol-revision", "16"}, Case{"--bank", "4"}, Case{"--milestone", "8"},
          Case{"--product-id", "65536"}, Case{"--bank", "-1"}, Case{"--version", "1.5"}}) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        CommandResult build = hidcfu({"offer", "build", "-o", "o.dat", c.option, c.value});
        EXPECT_EQ(build.status, 2);
        EXPECT_NE(build.err.find(std::string(c.option) + ": "), std::string::npos) << build.err;
        // All cases share this output name, so it must be absent after each of them: the value is
        // refused before the output is created.
        EXPECT_FALSE(std::filesystem::exists(path("o.dat")));
    }
}

TEST_F(OfferCli, ShortOrMissingOfferIsBadInput) {
    // One byte short of an offer is the closest size that has to fail.
    write_bytes(path("short.dat"), std::vector<std::uint8_t>(15, 1));
    CommandResult shorter = hidcfu({"offer", "show", "short.dat", "--json"});
    EXPECT_EQ(shorter.status, 2);
    EXPECT_NE(shorter.err.find("short.dat: 15 bytes, shorter than the 16 of an offer"),
              std::string::npos)
        << shorter.err;
    // A script that reads the JSON gets no partial object on failure, because the message goes to
    // standard error alone.
    EXPECT_TRUE(shorter.out.empty());

    CommandResult missing = hidcfu({"offer", "show", "none.dat"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.dat: cannot read: No such file or directory"),
              std::string::npos)
        << missing.err;

    // Extra bytes are no error, unlike missing ones: 64 - 16 = 48 are reported as unsent and the
    // status stays 0.
    write_bytes(path("long.dat"), std::vector<std::uint8_t>(64, 0));
    CommandResult longer = hidcfu({"offer", "show", "long.dat"});
    EXPECT_EQ(longer.status, 0);
    EXPECT_NE(longer.out.find("the 48 bytes after the first 16 are never sent"), std::string::npos)
        << longer.out;
}

TEST_F(OfferCli, EveryCommandExplainsItselfWithHelp) {
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"offer"},
        {"offer", "build"},
        {"offer", "show"},
        {"payload"},
        {"payload", "convert"},
        {"payload", "show"},
        {"package"},
        {"package", "build"},
        {"package", "list"},
        {"package", "check"},
        {"package", "extract"},
        {"trace"},
        {"trace", "show"},
        {"run"},
    };
    // The loop takes a copy of each command because `--help` is appended to it below.
    for (std::vector<std::string> command : commands) {
        // The expected line is built before `--help` is appended, so it holds the command words
        // only. For {"offer", "build"} it becomes "Usage: hidcfu offer build"; the empty command
        // stands for the program's own help.
        std::string usage = "Usage: hidcfu";
        for (const std::string& word : command) {
            usage += " " + word;
        }
        SCOPED_TRACE(usage);
        command.push_back("--help");
        CommandResult help = hidcfu(command);
        EXPECT_EQ(help.status, 0) << help.err;
        // The trailing space makes the last word match in full and requires something after it,
        // such as options or a subcommand.
        EXPECT_NE(help.out.find(usage + " "), std::string::npos) << help.out;
    }
}

} // namespace
} // namespace hidcfu::tools::testing
