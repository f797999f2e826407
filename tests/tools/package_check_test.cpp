// The tool's side of package checking: which device id reaches each device
// entry, confirmed by the driver's loader itself.
#include <algorithm>

#include <gtest/gtest.h>

#include "formats/package_writer.h"
#include "tools/package_check.h"
#include "tools/package_format.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {
namespace {

// The package layout and its writer.
using namespace formats;

std::vector<std::uint8_t> package_with(const std::vector<PackageDevice>& devices) {
    PackageLayout layout;
    layout.devices = devices;
    layout.sets.push_back({{{u"offer0", std::vector<std::uint8_t>(16, 7)}}});
    return encode_package(layout);
}

// build refuses a package by package_size before it encodes, so the count
// must be exactly the file the encoder lays out.
TEST(PackageCheck, PackageSizeIsTheSizeOfTheEncodedFile) {
    PackageLayout layout;
    EXPECT_EQ(package_size(layout), encode_package(layout).size());
    layout.devices = {{0, 0, 0}, {0x00010000, 0x0001FFFF, 1}};
    layout.sets.push_back({{{u"offer0", std::vector<std::uint8_t>(16, 7)},
                            {u"payload0", std::vector<std::uint8_t>(5, 1)}}});
    layout.sets.push_back({});
    layout.sets.push_back({{{u"abcdefghijklmnopq", {}}}});
    EXPECT_EQ(package_size(layout), encode_package(layout).size());
}

TEST(PackageCheck, EachEntryIsCheckedWithAnIdThatReachesIt) {
    struct Case {
        const char* what;
        std::vector<PackageDevice> devices;
        std::vector<std::optional<std::uint32_t>> ids; // per entry; empty: never reached
    };
    const std::vector<Case> cases = {
        {"a range after an any-device entry",
         {{0, 0, 0}, {0x00010000, 0x0001FFFF, 0}},
         {0u, std::nullopt}},
        {"a range partly covered",
         {{0x00010000, 0x000100FF, 0}, {0x00010080, 0x00010200, 0}},
         {0x00010000u, 0x00010100u}},
        {"the same range twice",
         {{0x00010000, 0x000100FF, 0}, {0x00010000, 0x000100FF, 0}},
         {0x00010000u, std::nullopt}},
        {"low above high, then a good range",
         {{0x00020000, 0x00010000, 0}, {0x00020000, 0x00020000, 0}},
         {std::nullopt, 0x00020000u}},
        {"the top of the id space",
         {{0xFFFF0000, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}},
         {0xFFFF0000u, std::nullopt}},
        {"an any-device entry after a range",
         {{0x00000001, 0x0000000A, 0}, {0, 5, 0}},
         {0x00000001u, 0u}},
        {"a gap between two earlier ranges",
         {{0x00010000, 0x0001000F, 0}, {0x00010020, 0x0001002F, 0}, {0x00010000, 0x0001002F, 0}},
         {0x00010000u, 0x00010020u, 0x00010010u}},
        // 0x10005-0x1000C and 0x10020-0x10022 are taken, touching ranges
        // merge, and the first free id of the last range is 0x1000D.
        {"earlier ranges out of order, two of them touching",
         {{0x00010020, 0x00010022, 0},
          {0x0001000A, 0x0001000C, 0},
          {0x00010005, 0x00010009, 0},
          {0x00010005, 0x0001001F, 0},
          {0x00010005, 0x00010022, 0}},
         {0x00010020u, 0x0001000Au, 0x00010005u, 0x0001000Du, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> file = package_with(c.devices);
        PackageListing listing = list_package(file);
        ASSERT_EQ(listing.devices.size(), c.devices.size());
        for (std::size_t entry = 0; entry < c.devices.size(); ++entry) {
            std::optional<std::uint32_t> id = device_id_for_entry(listing, entry);
            EXPECT_EQ(id, c.ids[entry]) << "entry " << entry;
            if (id) {
                PackageVerdict verdict = check_package(file, *id);
                EXPECT_TRUE(verdict.loaded);
                EXPECT_EQ(verdict.device_entry, entry) << "the driver picks another entry";
            }
        }
    }
}

TEST(PackageCheck, RefusalInWordsSaysWhyAnIndexEqualToTheCountIsRefused) {
    std::vector<std::uint8_t> file = package_with({{0, 0, 1}});
    PackageVerdict verdict = check_package(file, 0x12345678);
    ASSERT_FALSE(verdict.loaded);
    ASSERT_TRUE(verdict.refusal);
    EXPECT_EQ(verdict.refusal->field, "devices[0].SetIndex");
    EXPECT_EQ(describe_refusal(*verdict.refusal),
              "devices[0].SetIndex at offset 36 (0x24): 1 equals SetCount: it would name the 28 "
              "bytes after the set table, which are no set entry");
}

// Damage of every kind, at every byte: the checker never reads outside the
// file, and every item it reports is where it says, with the bytes the file
// holds there.
TEST(PackageCheck, DamagedPackagesAreReportedNeverMisread) {
    PackageLayout layout;
    layout.devices.push_back({0x00010000, 0x0001FFFF, 1});
    layout.devices.push_back({0, 0, 0});
    layout.sets.push_back({{{u"offer0", std::vector<std::uint8_t>(16, 1)},
                            {u"payload0", std::vector<std::uint8_t>(9, 2)}}});
    layout.sets.push_back({{{u"offer1", std::vector<std::uint8_t>(3, 3)}}});
    const std::vector<std::uint8_t> good = encode_package(layout);

    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t size = 0; size < good.size(); ++size) {
        files.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (std::uint8_t value : {0x00, 0x01, 0x24, 0x7F, 0xFF}) {
            std::vector<std::uint8_t> file = good;
            file[at] = value;
            files.push_back(std::move(file));
        }
    }
    std::size_t loaded = 0;
    for (const std::vector<std::uint8_t>& file : files) {
        // No whole header, or no "MDKZ" at its start: no package at all.
        if (file.size() < 16 || !std::equal(file.begin(), file.begin() + 4, "MDKZ")) {
            EXPECT_THROW(list_package(file), ToolError);
            EXPECT_THROW(check_package(file, 0), ToolError);
            continue;
        }
        PackageListing listing = list_package(file);
        for (std::uint32_t id : {0u, 0x00010005u, 0x00020000u}) {
            PackageVerdict verdict = check_package(file, id);
            ASSERT_EQ(verdict.loaded, !verdict.refusal.has_value());
            if (!verdict.loaded) {
                EXPECT_FALSE(verdict.refusal->field.empty());
                continue;
            }
            ++loaded;
            ASSERT_FALSE(verdict.items.empty());
            for (const LoadedItem& item : verdict.items) {
                std::uint64_t end = item.offset + 36 + item.data.size();
                ASSERT_LE(end, file.size());
                EXPECT_TRUE(
                    std::equal(item.data.begin(), item.data.end(),
                               file.begin() + static_cast<std::ptrdiff_t>(item.offset + 36)));
            }
        }
        EXPECT_EQ(listing.devices.size() + listing.missing_devices,
                  listing.header_present ? listing.device_count : 0);
    }
    EXPECT_GT(loaded, files.size()); // most single-byte damage still loads for some device
}

} // namespace
} // namespace hidcfu::tools
