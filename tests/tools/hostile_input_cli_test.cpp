// Every input is looked at before it is read: a file far larger than its kind
// can be, a device that never ends and a FIFO nobody writes are each refused
// with one line naming the file, instead of filling memory or waiting forever;
// and a document nested without end is refused while it is parsed, before
// any walk over it can exhaust the stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/cli_support.h"

namespace hidcfu::tools::testing {
namespace {

namespace fs = std::filesystem;

struct InputCommand {
    const char* name;
    // INPUT stands for the file under test.
    std::vector<std::string> args;
};

// The hostile inputs, each with the words its refusal must hold.
struct HostileInput {
    const char* name;
    const char* path;
    const char* because;
};

const HostileInput kHostileInputs[] = {
    // 5 GiB, sparse: nothing is stored, but reading it whole takes gigabytes.
    {"huge", "huge", "5368709120 bytes, larger than the"},
    {"endless_device", "/dev/zero", "it is a device, not a regular file"},
    {"fifo", "fifo", "it is a FIFO, not a regular file"},
    {"directory", "folder", "it is a directory"},
};

class HostileInputs : public CliTest, public ::testing::WithParamInterface<InputCommand> {
protected:
    void SetUp() override {
        CliTest::SetUp();
        const int fd = ::open(path("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
        ::close(fd);
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
        fs::create_directories(path("folder"));
    }
};

TEST_P(HostileInputs, AreRefusedByWhatTheyAreBeforeAnyRead) {
    for (const HostileInput& input : kHostileInputs) {
        SCOPED_TRACE(input.name);
        std::vector<std::string> args = GetParam().args;
        std::replace(args.begin(), args.end(), std::string("INPUT"), std::string(input.path));
        CommandResult result = hidcfu(args);
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_NE(result.err.find(std::string(input.path) + ": "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(input.because), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostileInputs,
    ::testing::Values(
        InputCommand{"payload_show", {"payload", "show", "INPUT"}},
        InputCommand{"payload_convert_binary",
                     {"payload", "convert", "INPUT", "--format", "binary", "--address", "0", "-o",
                      "out.dat"}},
        InputCommand{"payload_convert_hex",
                     {"payload", "convert", "INPUT", "--format", "ihex", "-o", "out.dat"}},
        InputCommand{"package_list", {"package", "list", "INPUT"}},
        InputCommand{"package_check", {"package", "check", "INPUT"}},
        InputCommand{"package_extract",
                     {"package", "extract", "INPUT", "--device", "1209:0001", "-o", "out"}},
        InputCommand{"package_build", {"package", "build", "INPUT", "-o", "p.dat"}},
        InputCommand{"trace_show", {"trace", "show", "INPUT"}},
        InputCommand{"run_scenario", {"run", "--time", "virtual", "INPUT"}},
        InputCommand{"run_registry", {"run", "--time", "virtual", "--registry", "INPUT"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CliTest, OfferShowReadsOnlyTheOfferOfAHugeImage) {
    // The offer is the first 16 bytes; the rest of a 5 GiB file is never read.
    const int fd = ::open(path("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::uint8_t offer[16] = {0, 0, 0x2a, 0, 4, 3, 2, 1};
    ASSERT_EQ(::write(fd, offer, sizeof offer), 16);
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
    ::close(fd);
    CommandResult show = hidcfu({"offer", "show", "--json", "huge"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.json()["component_id"], 0x2a);
    EXPECT_EQ(show.json()["version_raw"], 0x01020304);

    CommandResult text = hidcfu({"offer", "show", "huge"});
    EXPECT_NE(text.out.find("note: 5368709120 bytes is more than the 4294967295 of an image file "
                            "the driver loads; it never offers this image"),
              std::string::npos)
        << text.out;

    for (const char* hostile : {"/dev/zero", "."}) {
        CommandResult refused = hidcfu({"offer", "show", hostile});
        EXPECT_EQ(refused.status, 2) << hostile;
        EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
    }
}

TEST_F(CliTest, DeepNestingIsRefusedWhileParsing) {
    // 70,000 brackets: far past any real document, and far past the stack of
    // a recursive walk or serialisation.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    write_text(path("scenario.json"), R"({"devices": )" + deep + "}");
    write_text(path("manifest.json"), R"({"devices": )" + deep + "}");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "--time", "virtual", "scenario.json"},
         "hidcfu: scenario.json: not valid JSON: nested deeper than 64 arrays and objects\n"},
        {{"package", "build", "manifest.json", "-o", "p.dat"},
         "hidcfu: manifest.json: nested deeper than 64 arrays and objects\n"},
    };
    for (const Case& c : cases) {
        CommandResult result = hidcfu(c.args);
        EXPECT_EQ(result.status, 2) << c.args[0];
        EXPECT_EQ(result.err, c.message);
    }
    EXPECT_FALSE(fs::exists(path("p.dat")));
}

} // namespace
} // namespace hidcfu::tools::testing
