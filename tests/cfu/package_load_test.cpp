// The image package loader as the driver and the tools run it, over crafted
// packages, and the lookup of items in the loaded set.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cfu/package.h"
#include "cfu_test_support.h"
#include "package_builder.h"
#include "platform/win32/faults.h"

namespace hidcfu::cfu::testing {
namespace {

constexpr std::uint32_t kDevice = 0x12090005; // vendor 0x1209, product 0x0005

// A well-formed set whose item names say which set it is: "set<n>a", "set<n>b".
BuiltSet good_set(int n) {
    // The tag seeds the item data, so sets differ in their bytes as well as in their names. The
    // digit in the prefix limits n to 0 through 9.
    const auto tag = static_cast<std::uint8_t>(n);
    const std::u16string prefix = u"set" + std::u16string(1, static_cast<char16_t>(u'0' + n));
    return BuiltSet{{{prefix + u"a", patterned_bytes(12, tag), {}},
                     {prefix + u"b", patterned_bytes(5, tag), {}}}};
}

// Gives the names good_set(n) uses, in the same order; the two functions must change together.
std::vector<std::u16string> set_items(int n) {
    const std::u16string prefix = u"set" + std::u16string(1, static_cast<char16_t>(u'0' + n));
    return {prefix + u"a", prefix + u"b"};
}

// The base that each case then alters. Its header takes 16 bytes and each table one entry of 28,
// so the set's data starts at offset 72.
PackageBuilder one_device_one_set() {
    PackageBuilder b;
    b.devices = {{kDevice, kDevice, 0}};
    b.sets = {good_set(0)};
    return b;
}

struct Outcome {
    PACKAGE_LOAD_STEP step;
    std::vector<std::u16string> items;
};

// Runs one load, checks what must hold for every package, and returns the step reached with the
// item names. It frees the list itself, so the outcome holds only copies.
Outcome load(const std::vector<std::uint8_t>& file, std::uint32_t device) {
    PUCHAR items = nullptr;
    PACKAGE_LOAD_REPORT report;
    NTSTATUS status =
        CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), device, &items, &report);
    Outcome outcome{report.Step, {}};
    // A success status, a non-null list and the step PackageLoadDone must occur together; a load
    // that reports two of them without the third fails here, whatever the case expects.
    EXPECT_EQ(NT_SUCCESS(status), items != nullptr);
    EXPECT_EQ(NT_SUCCESS(status), report.Step == PackageLoadDone);
    if (items != nullptr) {
        // The offset is the walk's cursor: it starts at 0, and each call moves it to the next item
        // until none is left.
        ULONG offset = 0;
        PACKAGE_ITEM_VIEW item;
        while (WalkPackageItems(items, &offset, &item)) {
            // The name is copied into a string, so it survives the free below.
            outcome.items.emplace_back(item.Name);
        }
        EXPECT_EQ(report.ItemCount, outcome.items.size());
        FreePackageItems(items);
    }
    return outcome;
}

struct PackageCase {
    const char* what;
    // Changes the well-formed package in one respect, so the expected step can be traced to that
    // change.
    std::function<void(PackageBuilder&)> craft;
    PACKAGE_LOAD_STEP step;
    std::vector<std::u16string> items; // of the set that loaded
};

class PackageLoad : public DriverHeapTest {};

TEST_F(PackageLoad, CraftedPackagesGetThisSetOrNone) {
    // Measured from a built list rather than written as a number, so the cases that need the exact
    // length follow any change to good_set.
    const std::size_t set0_list = PackageBuilder::item_list(good_set(0)).size();
    const PackageCase cases[] = {
        {"set data ends exactly at the end of the file; items fill it exactly",
         [](PackageBuilder&) {}, PackageLoadDone, set_items(0)},
        {"an end head, then bytes the list never reaches",
         [](PackageBuilder& b) {
             // A head of Length 0 (its "data" is just more bytes of the set).
             b.sets[0].items.push_back({u"", {9, 9, 9}, 0});
             // This item is well formed, so its absence from the result shows that the walk
             // stopped at the end head and not at a fault.
             b.sets[0].items.push_back({u"unreached", {1, 2, 3}, {}});
         },
         PackageLoadDone, set_items(0)},
        {"device count 0",
         [](PackageBuilder& b) { b.devices.clear(); },
         PackageLoadMatchDevice,
         {}},
        {"any-device first entry wins over a later exact one",
         [](PackageBuilder& b) {
             // LowId 0 matches any device: HighId 5 is far below 0x12090005, yet this entry is
             // taken and set 1 is loaded.
             b.devices = {{0, 5, 1}, {kDevice, kDevice, 0}};
             b.sets.push_back(good_set(1));
         },
         PackageLoadDone, set_items(1)},
        {"the first matching entry decides",
         [](PackageBuilder& b) {
             // The second entry would match any device, but it comes later and is not used.
             b.devices = {{kDevice, kDevice, 0}, {0, 0, 1}};
             b.sets.push_back(good_set(1));
         },
         PackageLoadDone, set_items(0)},
        {"device id equal to LowId",
         [](PackageBuilder& b) {
             // The device is the lowest id of the range, which shows that the lower bound is
             // inclusive.
             b.devices = {{kDevice, kDevice + 5, 0}};
         },
         PackageLoadDone, set_items(0)},
        {"device id equal to HighId",
         [](PackageBuilder& b) {
             // The device is the highest id of the range, which shows that the upper bound is
             // inclusive too.
             b.devices = {{kDevice - 5, kDevice, 0}};
         },
         PackageLoadDone, set_items(0)},
        {"range just above the device",
         [](PackageBuilder& b) {
             b.devices = {{kDevice + 1, kDevice + 5, 0}};
         },
         PackageLoadMatchDevice,
         {}},
        {"range just below the device",
         [](PackageBuilder& b) {
             b.devices = {{kDevice - 5, kDevice - 1, 0}};
         },
         PackageLoadMatchDevice,
         {}},
        {"LowId above HighId matches nothing, so the next entry decides",
         [](PackageBuilder& b) {
             // The device is below the LowId and above the HighId, so the reversed range fails
             // both comparisons. It does not end the search either.
             b.devices = {{kDevice + 1, kDevice - 1, 0}, {kDevice, kDevice, 1}};
             b.sets.push_back(good_set(1));
         },
         PackageLoadDone, set_items(1)},
        {"a broken matching set ends the load though a later entry is good",
         [](PackageBuilder& b) {
             b.devices = {{kDevice, kDevice, 0}, {0, 0, 1}};
             // The set fails only after its device entry has matched, and by then the choice is
             // final: the load does not go on to set 1.
             b.sets[0].data_length = 0;
             b.sets.push_back(good_set(1));
         },
         PackageLoadValidateItems,
         {}},
        {"SetIndex equal to SetCount names no set, even with an entry's bytes after the table",
         [set0_list](PackageBuilder& b) {
             // There is one set, so index 1 is the first invalid one. Its entry would be read at
             // offset 72, exactly where the crafted bytes below are placed.
             b.devices = {{kDevice, kDevice, 1}};
             // 28 bytes that read as a set entry for set 0's list at offset 100.
             append_le32(b.after_set_table, 16 + 28 + 28 + 28);
             append_le32(b.after_set_table, 0);
             append_le32(b.after_set_table, static_cast<std::uint32_t>(set0_list));
             // The three fields above take 12 bytes, and these 16 zeros complete the 28 of an
             // entry. Without the index check the load would find a valid list here and succeed.
             b.after_set_table.insert(b.after_set_table.end(), 16, 0);
         },
         PackageLoadCheckSetIndex,
         {}},
        {"SetIndex one above SetCount",
         [](PackageBuilder& b) {
             b.devices = {{kDevice, kDevice, 2}};
         },
         PackageLoadCheckSetIndex,
         {}},
        {"TotalLength exactly the header and both tables",
         [](PackageBuilder& b) { b.total_length = 16 + 28 * 2; }, PackageLoadDone, set_items(0)},
        {"TotalLength one less",
         [](PackageBuilder& b) { b.total_length = 16 + 28 * 2 - 1; },
         PackageLoadCheckTotalLength,
         {}},
        {"TotalLength larger than the file",
         [](PackageBuilder& b) { b.total_length = 0xFFFFFFFFu; }, PackageLoadDone, set_items(0)},
        {"counts whose tables pass 32 bits (28 x count wraps to 24)",
         [](PackageBuilder& b) { b.set_count = 0x09249249u; },
         PackageLoadCheckTotalLength,
         {}},
        {"a device table of gigabytes in a small file",
         [](PackageBuilder& b) {
             // 0x05000000 entries of 28 bytes are 2,348,810,240 bytes, which still fits in 32
             // bits, so this case is about the file's size and not about wrapping.
             b.device_count = 0x05000000u;
             // The largest possible total lets the package pass the TotalLength check, so the load
             // gets as far as reading the device table.
             b.total_length = 0xFFFFFFFFu;
         },
         PackageLoadReadDeviceTable,
         {}},
        {"file holds the header but not the device table",
         [](PackageBuilder& b) { b.truncate_at = 16 + 20; },
         PackageLoadReadDeviceTable,
         {}},
        {"set entry passes the end of the file",
         [](PackageBuilder& b) { b.truncate_at = 16 + 28 + 20; },
         PackageLoadReadSetEntry,
         {}},
        {"set data one byte past the end of the file",
         [set0_list](PackageBuilder& b) {
             // The list ends exactly at the end of the file, so one more byte is the smallest
             // length that must be refused.
             b.sets[0].data_length = static_cast<std::uint32_t>(set0_list + 1);
         },
         PackageLoadReadSetData,
         {}},
        {"set data offset past the end of the file",
         [](PackageBuilder& b) { b.sets[0].data_offset = 0x10000; },
         PackageLoadReadSetData,
         {}},
        {"any DataOffset inside the file will do",
         [](PackageBuilder& b) {
             // The list of set 9 goes between the set table and the regular data; its names show
             // which of the two lists was loaded.
             b.after_set_table = PackageBuilder::item_list(good_set(9));
             // Offset 72, directly after the header and both tables, is where the inserted list
             // begins.
             b.sets[0].data_offset = 16 + 28 + 28;
             b.sets[0].data_length = static_cast<std::uint32_t>(b.after_set_table.size());
         },
         PackageLoadDone, set_items(9)},
        {"DataLength 0: an empty list",
         [](PackageBuilder& b) { b.sets[0].data_length = 0; },
         PackageLoadValidateItems,
         {}},
        {"first item of length 0",
         [](PackageBuilder& b) { b.sets[0].items[0].length = 0; },
         PackageLoadValidateItems,
         {}},
        {"an item one byte too long",
         [](PackageBuilder& b) { b.sets[0].items[1].length = 6; },
         PackageLoadValidateItems,
         {}},
        {"an item whose length would wrap 32 bits",
         [](PackageBuilder& b) { b.sets[0].items[0].length = 0xFFFFFFF0u; },
         PackageLoadValidateItems,
         {}},
        {"wrong magic",
         [](PackageBuilder& b) { b.magic = 0x5A4B444Eu; },
         PackageLoadCheckMagic,
         {}},
        {"file shorter than the header",
         [](PackageBuilder& b) { b.truncate_at = 15; },
         PackageLoadReadHeader,
         {}},
        {"empty file", [](PackageBuilder& b) { b.truncate_at = 0; }, PackageLoadReadHeader, {}},
    };
    for (const PackageCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new builder, so no change carries over to the next.
        PackageBuilder b = one_device_one_set();
        c.craft(b);
        Outcome outcome = load(b.build(), kDevice);
        // The step is compared as well as the items, because every refusal gives the same empty
        // list and only the step tells which check stopped the load.
        EXPECT_EQ(outcome.step, c.step) << PackageLoadStepText(outcome.step);
        EXPECT_EQ(outcome.items, c.items);
    }
}

// One package claims a device table of gigabytes, the other almost 4 GiB of set data. Both sizes
// must be compared with the file before memory is requested for them.
TEST_F(PackageLoad, WhatCannotBeReadIsRefusedBeforeTheHeapIsAsked) {
    const std::function<void(PackageBuilder&)> crafts[] = {
        [](PackageBuilder& b) {
            b.device_count = 0x05000000u;
            b.total_length = 0xFFFFFFFFu;
        },
        [](PackageBuilder& b) { b.sets[0].data_length = 0xFFFFFF00u; },
    };
    for (const auto& craft : crafts) {
        PackageBuilder b = one_device_one_set();
        craft(b);
        const std::vector<std::uint8_t> file = b.build();
        // The counts restart after the file is built, so they cover the load alone.
        platform::faults::reset();
        PACKAGE_LOAD_REPORT report;
        // A null list pointer is passed because only the report matters here.
        EXPECT_FALSE(NT_SUCCESS(CheckImagePackage(file.data(), static_cast<ULONG>(file.size()),
                                                  kDevice, nullptr, &report)));
        const auto reached = platform::faults::reached();
        const auto mallocs = reached.find("malloc");
        // The device table of the second package is small and allocated; its
        // set data is not.
        EXPECT_EQ(mallocs == reached.end() ? 0u : mallocs->second,
                  report.Step == PackageLoadReadDeviceTable ? 0u : 1u)
            << PackageLoadStepText(report.Step);
    }
}

TEST_F(PackageLoad, AllocationFailuresLeaveNoPackageAndNoBlock) {
    const std::vector<std::uint8_t> file = one_device_one_set().build();
    const struct {
        std::uint64_t nth;
        PACKAGE_LOAD_STEP step;
    } cases[] = {{1, PackageLoadAllocateDeviceTable}, {2, PackageLoadAllocateItems}};
    // A load allocates twice, first the device table and then the item list, so the number of the
    // failing malloc decides the step.
    for (const auto& c : cases) {
        platform::faults::reset();
        platform::faults::fail_nth("malloc", c.nth);
        // Starting from a non-null value proves that the loader itself stores null on failure,
        // rather than leaving the caller's pointer alone.
        PUCHAR items = reinterpret_cast<PUCHAR>(1);
        PACKAGE_LOAD_REPORT report;
        EXPECT_EQ(CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), kDevice, &items,
                                    &report),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(items, nullptr);
        EXPECT_EQ(report.Step, c.step) << PackageLoadStepText(report.Step);
    }
}

// A loaded list, freed at the end of the test.
class LoadedItems {
public:
    explicit LoadedItems(const std::vector<std::uint8_t>& file) {
        // EXPECT is used because ASSERT needs a function it can return from, which a constructor
        // is not. After a failed load the list stays null, and find() allows for that.
        EXPECT_EQ(CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), kDevice, &items_,
                                    nullptr),
                  STATUS_SUCCESS);
    }
    ~LoadedItems() { FreePackageItems(items_); }
    // A copy would hold the same pointer, and the list would be freed twice.
    LoadedItems(const LoadedItems&) = delete;
    LoadedItems& operator=(const LoadedItems&) = delete;

    // The data of the item found for `name`, or nothing.
    std::optional<std::vector<std::uint8_t>> find(const std::u16string& name) const {
        const UCHAR* data = nullptr;
        ULONG length = 0;
        // Without a list nothing is looked up, so a failed load shows up as missing items and not
        // as a crash.
        if (items_ == nullptr || !FindPackageItem(items_, name.c_str(), &data, &length)) {
            return std::nullopt;
        }
        // The bytes are copied, so the result does not depend on how long the list lives.
        return std::vector<std::uint8_t>(data, data + length);
    }

private:
    PUCHAR items_ = nullptr;
};

TEST_F(PackageLoad, ItemsAreFoundByNamePlusDatIgnoringCase) {
    PackageBuilder b = one_device_one_set();
    // Each item has its own length and pattern, so the data alone identifies the item that was
    // found.
    const auto sixteen = patterned_bytes(3, 0x16);
    const auto first = patterned_bytes(4, 0xF1);
    const auto second = patterned_bytes(6, 0x52);
    const auto empty_named = patterned_bytes(2, 0xE0);
    // The order matters: "Offer0" and "offer0" are equal when case is ignored, and the test
    // expects the earlier one. The unnamed item has data, so it is an ordinary item and does not
    // end the list.
    b.sets[0].items = {
        {u"ABCDEFGHIJKLMNOP", sixteen, {}}, // 16 units, no terminator
        {u"Offer0", first, {}},
        {u"offer0", second, {}},
        {u"", empty_named, {}},
    };
    LoadedItems loaded(b.build());

    EXPECT_EQ(loaded.find(u"offer0.dat"), first) << "the first of two names wins";
    // The upper-case query finds the same first item, so case is ignored in the name and in the
    // extension.
    EXPECT_EQ(loaded.find(u"OFFER0.DAT"), first);
    EXPECT_EQ(loaded.find(u"abcdefghijklmno.dat"), sixteen) << "the 16th unit never counts";
    // All 16 letters plus .dat do not match, because the item is known by its first 15 letters
    // only.
    EXPECT_EQ(loaded.find(u"abcdefghijklmnop.dat"), std::nullopt);
    // An empty item name plus the extension is just ".dat", so that query finds the unnamed item.
    EXPECT_EQ(loaded.find(u".dat"), empty_named);
    EXPECT_EQ(loaded.find(u"offer0"), std::nullopt) << "the name is compared with .dat";
    EXPECT_EQ(loaded.find(u"offer1.dat"), std::nullopt);
    // An empty query does not find the unnamed item, since the extension is part of the
    // comparison.
    EXPECT_EQ(loaded.find(u""), std::nullopt);
}

} // namespace
} // namespace hidcfu::cfu::testing
