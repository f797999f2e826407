// The package manifest as code builds it and as a file holds it: a device
// entry's set reference means the same either way.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/manifest.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {
namespace {

using nlohmann::json;

// Two sets, "first" and "second", each of one item read from a scratch
// directory that the fixture owns.
class ManifestSetReference : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hidcfu-manifest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ / "a.bin", std::ios::binary) << "sixteen bytes!!!";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    json manifest(const json& set) const {
        json items = json::array({{{"name", "offer0"}, {"file", "a.bin"}}});
        return {{"devices", json::array({{{"any", true}, {"set", set}}})},
                {"sets", json::array({{{"name", "first"}, {"items", items}},
                                      {{"name", "second"}, {"items", items}}})}};
    }

    // The set index the entry gets, or the error's text.
    std::pair<std::optional<std::uint32_t>, std::string> build(const json& manifest) const {
        try {
            BuiltPackage built = package_from_manifest(manifest, dir_, "m.json");
            return {built.layout.devices.at(0).set_index, ""};
        } catch (const ToolError& error) {
            return {std::nullopt, error.what()};
        }
    }

    std::filesystem::path dir_;
};

TEST_F(ManifestSetReference, SignedAndUnsignedIndexesAgreeAndOthersAreRefusedInWords) {
    struct Case {
        const char* what;
        json set;
        std::optional<std::uint32_t> index;
        const char* message; // when refused
    };
    const Case cases[] = {
        {"signed 0, as {\"set\", 0} makes it", json(0), 0u, ""},
        {"signed 1", json(std::int64_t{1}), 1u, ""},
        {"unsigned 1", json(1u), 1u, ""},
        {"parsed 1", json::parse("1"), 1u, ""},
        {"a name", json("second"), 1u, ""},
        {"signed -1", json(-1), std::nullopt,
         "m.json: devices[0].set: -1 is negative: a set's index counts from 0"},
        {"parsed -1", json::parse("-1"), std::nullopt,
         "m.json: devices[0].set: -1 is negative: a set's index counts from 0"},
        {"signed index past the sets", json(2), std::nullopt,
         "m.json: devices[0].set: set 2 does not exist: there are 2 sets"},
        {"parsed 1.5", json::parse("1.5"), std::nullopt,
         "m.json: devices[0].set: 1.5 is not a whole number: a set's index counts from 0"},
        {"parsed 1.0", json::parse("1.0"), std::nullopt,
         "m.json: devices[0].set: 1.0 is not a whole number: a set's index counts from 0"},
        {"true", json(true), std::nullopt,
         "m.json: devices[0].set: must be a set's index or its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [index, message] = build(manifest(c.set));
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(message, c.message);
    }
}

} // namespace
} // namespace hidcfu::tools
