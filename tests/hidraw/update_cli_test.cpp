// `hidcfu update` and `hidcfu devices` as a user runs them on a machine
// without the device named: one line that says what is wrong, exit 2, and
// nothing written.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

TEST(UpdateCommand, ANodeItCannotUseGetsOneLine) {
    TestDirectory directory;
    const std::string images = directory.path().string();
    const std::string trace = (directory.path() / "trace.bin").string();
    const std::string missing = (directory.path() / "hidraw99").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"update", missing, "--images", images, "--trace", trace},
         "hidcfu: " + missing + ": no such device node\n"},
        {{"update", "/dev/null", "--images", images, "--trace", trace},
         "hidcfu: /dev/null: not a hidraw device node\n"},
        {{"update", "1209:0001", "--images", images, "--arrival-timeout", "soon"},
         "hidcfu: --arrival-timeout: 'soon' is not a number (decimal, or hex with 0x)\n"},
    };
    for (const Case& c : cases) {
        const auto outcome = run_hidcfu(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, c.line);
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(std::filesystem::exists(trace)); // nothing half-written
    }
}

// Whatever this machine has plugged in, the list is one document under the
// schema every other --json document of the command names.
TEST(DevicesCommand, JsonListCarriesTheSchema) {
    const auto outcome = run_hidcfu({"devices", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto document = json_of(outcome);
    EXPECT_EQ(document["schema"], 1);
    EXPECT_TRUE(document["devices"].is_array()) << document.dump();
}

} // namespace
} // namespace hidcfu::run_testing
