// `hidcfu emulate` before it reaches the kernel: what it refuses, and that a
// refusal touches nothing. Its work with the kernel is tested in a virtual
// machine (tests/kernel/).
#include "tests/tools/cli_support.h"

namespace hidcfu::tools::testing {
namespace {

class EmulateCli : public CliTest {};

struct Refusal {
    const char* what;
    std::vector<std::string> args;
    const char* says; // a piece of the one line it prints
};

TEST_F(EmulateCli, RefusesWhatItCannotUseWithOneLineAndStatus2) {
    write_text(path("bad.json"), R"({"devices": [{"name": "x", "vendor_id": "zz"}]})");
    write_text(path("not-a-node"), "");
    const Refusal refusals[] = {
        {"no uhid node", {"emulate", "--uhid", "missing-uhid"}, "modprobe uhid"},
        // A regular file would take the device's requests as plain writes.
        {"a regular file", {"emulate", "--uhid", "not-a-node"}, "not a character device"},
        {"a bad scenario",
         {"emulate", "bad.json", "--uhid", "missing-uhid"},
         "/devices/0/vendor_id"},
        {"a dump folder whose parent is missing",
         {"emulate", "--flash-dump", "no/such/dir", "--uhid", "missing-uhid"},
         "--flash-dump"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const auto result = hidcfu(refusal.args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(refusal.says), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_TRUE(read_bytes(path("not-a-node")).empty());
    EXPECT_FALSE(std::filesystem::exists(path("no")));
}

} // namespace
} // namespace hidcfu::tools::testing
