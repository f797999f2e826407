// The directory a run hands the driver as "Path": the driver reads it as
// UTF-16 characters, so its limit is counted in those, not in the bytes of
// the UTF-8 name the file system gives us.
#include <gtest/gtest.h>

#include <string>

#include "sim/session/run_plan.h"

namespace hidcfu::sim {
namespace {

struct DirectoryCase {
    const char* name;
    std::string directory;
    const char* refusal; // empty: the driver can take it
};

// 'é' is two bytes of UTF-8 and one UTF-16 character; U+1F600 is four bytes
// and two UTF-16 characters (a surrogate pair).
const std::string kE = "\xC3\xA9";
const std::string kEmoji = "\xF0\x9F\x98\x80";

class ImageDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(ImageDirectory, IsMeasuredInTheCharactersTheDriverReads) {
    const DirectoryCase& c = GetParam();
    if (*c.refusal == '\0') {
        EXPECT_NO_THROW(check_image_directory(c.directory));
        return;
    }
    try {
        check_image_directory(c.directory);
        FAIL() << "accepted " << c.directory;
    } catch (const SessionError& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    RunPlan, ImageDirectory,
    ::testing::Values(DirectoryCase{"ascii_at_the_limit", "/" + std::string(127, 'a'), ""},
                      DirectoryCase{"ascii_past_the_limit", "/" + std::string(128, 'a'),
                                    "129 characters, the driver reads at most 128"},
                      DirectoryCase{"two_byte_letters_within_the_limit",
                                    "/" +
                                        [] {
                                            std::string s;
                                            for (int i = 0; i < 127; ++i)
                                                s += kE;
                                            return s;
                                        }(),
                                    ""},
                      DirectoryCase{"surrogate_pairs_count_twice",
                                    "/" +
                                        [] {
                                            std::string s;
                                            for (int i = 0; i < 64; ++i)
                                                s += kEmoji;
                                            return s;
                                        }(),
                                    "129 characters, the driver reads at most 128"},
                      DirectoryCase{"not_utf8", "/images\xFF", "is not UTF-8"},
                      DirectoryCase{"line_break", "/two\nlines", "its name holds a line break"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace hidcfu::sim
