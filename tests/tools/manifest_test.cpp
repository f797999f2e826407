// The package manifest: the file it builds, to the byte, and a device entry's
// set reference, which means the same whether code or a file holds it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/package_writer.h"
#include "platform/little_endian.h"
#include "platform/scratch_directory.h"
#include "tools/manifest.h"
#include "tools/package_format.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {
namespace {

// The package layout and its writer.
using namespace formats;
using nlohmann::json;

// Two sets, "first" and "second", each of one item read from a scratch
// directory that the fixture owns.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("hidcfu-manifest");
        dir_ = scratch_->path();
        std::ofstream(dir_ / "a.bin", std::ios::binary) << "sixteen bytes!!!";
    }
    void TearDown() override { scratch_.reset(); }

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

    std::optional<hidcfu::ScratchDirectory> scratch_;
    std::filesystem::path dir_;
};

TEST_F(Manifest, SetIndexSignedOrUnsignedIsTheSameAndOthersAreRefusedInWords) {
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

// The driver never reads the reserved fields, so only this test sees what
// the tool writes there.
TEST_F(Manifest, PackageIsLaidOutToTheByteWithReservedFieldsZero) {
    std::ofstream(dir_ / "b.bin", std::ios::binary) << "\x01\x02";
    json manifest = {
        {"devices", json::array({{{"low", "1209:0004"}, {"high", "1209:0008"}, {"set", "second"}},
                                 {{"low", "1234:0001"}, {"set", 0}},
                                 {{"any", true}, {"set", 0}}})},
        {"sets",
         json::array({{{"items", json::array({{{"name", "b"}, {"file", "b.bin"}}})}},
                      {{"name", "second"},
                       {"items", json::array({{{"name", "Offer0"}, {"file", "b.bin"}}})}}})}};
    std::vector<std::uint8_t> file =
        encode_package(package_from_manifest(manifest, dir_, "m.json").layout);

    std::vector<std::uint8_t> want;
    auto u32 = [&](std::uint32_t value) { append_le32(want, value); };
    auto zeros = [&](std::size_t count) { want.insert(want.end(), count, 0); };
    auto device = [&](std::uint32_t low, std::uint32_t high, std::uint32_t set) {
        u32(low), u32(high), zeros(12), u32(set), zeros(4);
    };
    auto item = [&](std::u16string_view name) {
        for (char16_t unit : name) {
            want.push_back(static_cast<std::uint8_t>(unit));
            want.push_back(0);
        }
        zeros(32 - 2 * name.size());
        u32(2);
        want.insert(want.end(), {1, 2});
    };
    // One line per record, field by field.
    u32(0x5A4B444D), u32(16 + 3 * 28 + 2 * 28 + 2 * 38), u32(3), u32(2);
    device(0x12090004, 0x12090008, 1);
    device(0x12340001, 0x12340001, 0);      // "high" defaults to "low"
    device(0, 0, 0);                        // any device
    u32(156), zeros(4), u32(38), zeros(16); // DataOffset, reserved, DataLength, reserved
    u32(194), zeros(4), u32(38), zeros(16);
    item(u"b");
    item(u"Offer0");
    EXPECT_EQ(file, want);
}

} // namespace
} // namespace hidcfu::tools
