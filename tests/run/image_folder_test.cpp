// An image folder holding names the driver cannot use: the driver passes over
// them without a word, so the run must say, for the slot concerned, why it was
// not offered, and must not call the update complete. A FIFO must not hang it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

namespace fs = std::filesystem;

struct UnusableImage {
    const char* name;
    const char* file; // in the image folder, replaced by what `make` makes
    std::function<void(const fs::path&)> make;
    const char* why;
};

class UnusableImages : public ::testing::TestWithParam<UnusableImage> {};

TEST_P(UnusableImages, AreNamedForTheirSlotAndTheRunIsNotComplete) {
    const UnusableImage& c = GetParam();
    TestDirectory directory;
    const fs::path images = directory.path() / "images";
    fs::copy(source_dir() / "examples/images/typical", images);
    fs::remove(images / c.file);
    c.make(images / c.file);

    const auto outcome =
        run_hidcfu({"run", "--time", "virtual", "--json", "--images", images.string()});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const auto report = json_of(outcome);
    const auto& device = report["devices"][0];
    ASSERT_EQ(device["problems"].size(), 1u) << device["problems"];
    const std::string problem = device["problems"][0];
    EXPECT_NE(problem.find((images / c.file).string() + ": " + c.why), std::string::npos)
        << problem;
    EXPECT_NE(problem.find("slot 0 is never offered"), std::string::npos) << problem;
    // Slot 1 is untouched by slot 0's trouble and still updates.
    bool slot1_updated = false;
    for (const auto& slot : device["slots"]) {
        EXPECT_NE(slot["slot"], 0) << "slot 0 cannot have been offered";
        if (slot["slot"] == 1) {
            slot1_updated = slot["flash_verified"] == true;
        }
    }
    EXPECT_TRUE(slot1_updated) << device["slots"];
}

INSTANTIATE_TEST_SUITE_P(
    RunCommand, UnusableImages,
    ::testing::Values(
        UnusableImage{"offer_fifo", "offer0.dat",
                      [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                      "it is a FIFO, not a regular file: the driver cannot open it"},
        UnusableImage{"offer_directory", "offer0.dat",
                      [](const fs::path& file) { fs::create_directory(file); },
                      "it is a directory, not a regular file: the driver cannot open it"},
        UnusableImage{"offer_link_loop", "offer0.dat",
                      [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
                      "Too many levels of symbolic links: the driver cannot open it"},
        UnusableImage{"payload_fifo", "payload0.dat",
                      [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                      "it is a FIFO, not a regular file: the driver cannot open it"},
        // 5 GiB, sparse: the driver refuses it by its size; so must the run,
        // without reading it.
        UnusableImage{"payload_too_large", "payload0.dat",
                      [](const fs::path& file) {
                          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
                          ASSERT_GE(fd, 0);
                          ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
                          ::close(fd);
                      },
                      "5368709120 bytes, larger than the 4294967295 bytes an image file can be"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A payload file whose records end before it does (three bytes too few for a
// record's header, here) is only partly what the driver sends: the run says
// how much was never part of a record and does not call the update intact.
TEST(RunCommand, PayloadWhoseRecordsEndBeforeTheFileIsNotAnIntactUpdate) {
    TestDirectory directory;
    const fs::path images = directory.path() / "images";
    fs::copy(source_dir() / "examples/images/typical", images);
    {
        std::ofstream tail(images / "payload0.dat", std::ios::binary | std::ios::app);
        tail.write("\x01\x02\x03", 3);
    }
    const auto outcome =
        run_hidcfu({"run", "--time", "virtual", "--json", "--images", images.string()});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const auto report = json_of(outcome);
    EXPECT_EQ(report["complete"], false);
    const auto& device = report["devices"][0];
    for (const auto& slot : device["slots"]) {
        EXPECT_EQ(slot["ignored_payload_bytes"], slot["slot"] == 0 ? 3 : 0) << slot;
    }
    ASSERT_EQ(device["problems"].size(), 1u) << device["problems"];
    EXPECT_EQ(device["problems"][0],
              "slot 0: the payload's records end 3 bytes before the file does; those bytes were "
              "never part of a record and were not sent");
}

// Text from a scenario or a file name reaches the terminal made harmless:
// ESC[2J in a device's name would clear the screen, and bytes that are not
// UTF-8 in a directory's name must not end --json in an internal error.
TEST(RunCommand, OutsideTextNeverActsOnTheTerminal) {
    TestDirectory directory;
    directory.write("named.json",
                    R"({"builtin_images": true, "devices": [{"name": "head\u001b[2Jset",
        "vendor_id": 1, "product_id": 2, "components": [], "link": {"speed": "fs",
        "interrupt_interval": 3}}]})");
    const fs::path odd = directory.path() / "images\xff";
    fs::copy(source_dir() / "examples/images/typical", odd);
    struct Case {
        std::vector<std::string> args;
        int status; // -1: whatever the update's outcome
    };
    const Case cases[] = {
        {{"run", "--time", "virtual", "named.json"}, -1},
        // The error names the device; it must be one harmless line too.
        {{"run", "--time", "virtual", "named.json", "--link", "hs"}, 2},
        {{"run", "--time", "virtual", "--images", odd.string()}, -1},
        {{"run", "--time", "virtual", "--json", "--images", odd.string()}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto outcome = run_hidcfu(c.args, directory.path());
        if (c.status >= 0) {
            EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        }
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1 || outcome.status == 2)
            << outcome.status;
        for (const std::string* text : {&outcome.out, &outcome.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
            EXPECT_EQ(text->find("internal error"), std::string::npos) << *text;
        }
    }
}

} // namespace
} // namespace hidcfu::run_testing
