// "-" as a file name: standard input for a tool that reads one file,
// standard output for one that writes one, with what the tool says about
// its work moved to standard error so that it never mixes with the bytes.
#include <gtest/gtest.h>

#include "tests/tools/cli_support.h"

namespace hidcfu::tools::testing {
namespace {

const std::filesystem::path kExamples = std::filesystem::path(HIDCFU_SOURCE_DIR) / "examples";

class StandardStreams : public CliTest {};

TEST_F(StandardStreams, PayloadConvertReadsAndWritesDash) {
    // The example payload was made from this Intel HEX file (README).
    const auto hex = kExamples / "firmware" / "headset-dsp-1.0.0.6.hex";
    CommandResult piped = hidcfu({"payload", "convert", "-", "-o", "-"}, hex);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::uint8_t> expected =
        read_bytes(kExamples / "images" / "typical" / "payload0.dat");
    EXPECT_EQ(std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()), expected);
    EXPECT_EQ(piped.err.rfind("-: 97 records", 0), 0u) << piped.err;

    // S-records are told by their first character too.
    const auto srec = kExamples / "firmware" / "headset-codec-2.0.0.2.s19";
    CommandResult from_srec = hidcfu({"payload", "convert", "-", "-o", "codec.dat"}, srec);
    ASSERT_EQ(from_srec.status, 0) << from_srec.err;
    EXPECT_EQ(read_bytes(path("codec.dat")),
              read_bytes(kExamples / "images" / "typical" / "payload1.dat"));
}

TEST_F(StandardStreams, BadInputOnDashIsNamedDashAndWritesNothing) {
    write_text(path("bad.hex"), ":020000040000FA\n:zz\n");
    CommandResult bad = hidcfu({"payload", "convert", "-", "-o", "out.dat"}, path("bad.hex"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("hidcfu: -:2: ", 0), 0u) << bad.err;
    EXPECT_EQ(bad.err.find("hidcfu-stdin"), std::string::npos) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.dat")));

    write_bytes(path("raw.bin"), {1, 2, 3});
    CommandResult unknown = hidcfu({"payload", "convert", "-", "-o", "out.dat"}, path("raw.bin"));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("cannot tell the format from the content"), std::string::npos)
        << unknown.err;
}

TEST_F(StandardStreams, ShowingToolsReadDashAsTheyReadTheFile) {
    struct Case {
        std::vector<std::string> command;
        std::filesystem::path file;
    };
    const Case cases[] = {
        {{"offer", "show"}, kExamples / "images" / "typical" / "offer0.dat"},
        {{"payload", "show"}, kExamples / "images" / "typical" / "payload0.dat"},
        {{"package", "list"}, kExamples / "images" / "package" / "ZKCFUDAT.DAT"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> by_name = c.command;
        by_name.insert(by_name.end(), {c.file.string(), "--json"});
        std::vector<std::string> by_dash = c.command;
        by_dash.insert(by_dash.end(), {"-", "--json"});
        CommandResult named = hidcfu(by_name);
        CommandResult dashed = hidcfu(by_dash, c.file);
        ASSERT_EQ(dashed.status, 0) << dashed.err;
        nlohmann::json expected = named.json();
        nlohmann::json got = dashed.json();
        expected.erase("file");
        EXPECT_EQ(got["file"], "-");
        got.erase("file");
        EXPECT_EQ(got, expected) << c.command[0];
    }
}

TEST_F(StandardStreams, OfferBuildWritesDash) {
    CommandResult built = hidcfu({"offer", "build", "-o", "-", "--component", "0x2a"});
    ASSERT_EQ(built.status, 0) << built.err;
    std::vector<std::uint8_t> expected(16, 0);
    expected[2] = 0x2A; // the component id is byte 2 of an offer
    EXPECT_EQ(std::vector<std::uint8_t>(built.out.begin(), built.out.end()), expected);
    EXPECT_NE(built.err.find("-: offer for component 0x2a"), std::string::npos) << built.err;
}

} // namespace
} // namespace hidcfu::tools::testing
