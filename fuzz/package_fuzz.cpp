// The image package loader and its lookups, over any bytes as the package
// file. The set the loader keeps (or its refusal) must be the one the file
// layout gives, found again here from the layout rules alone; the driver's
// own load from the image directory must agree with the in-memory check; each
// slot image the directory lacks must come from the first item of its name;
// every lookup stays inside the kept list, a refusal names the step that
// refused, and nothing outlives the device.
//
// Input: the device id (32 bits: vendor high, product low), then the file.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cfu/image.h"
#include "cfu/package.h"
#include "driver/device_context.h"
#include "fuzz/fuzz_support.h"
#include "platform/scratch_directory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hidcfu::read_le16;
using hidcfu::read_le32;

struct RefItem {
    std::u16string name; // at most 15 units
    std::size_t offset;  // of its data within the list
    std::uint32_t length;
};

struct RefSet {
    Bytes block; // the set's data and 36 zero bytes
    std::vector<RefItem> items;
};

// The set a device gets from a file, from the layout rules alone, and the
// step of the load that refuses the file when it is refused.
std::optional<RefSet> reference_load(std::span<const std::uint8_t> file, std::uint32_t device,
                                     PACKAGE_LOAD_STEP* step) {
    const std::uint64_t size = file.size();
    *step = PackageLoadReadHeader;
    if (size < 16) {
        return std::nullopt;
    }
    *step = PackageLoadCheckMagic;
    if (read_le32(file, 0) != 0x5A4B444Du) {
        return std::nullopt;
    }
    const std::uint64_t total = read_le32(file, 4);
    const std::uint64_t devices = read_le32(file, 8);
    const std::uint64_t sets = read_le32(file, 12);
    *step = PackageLoadCheckTotalLength;
    if (total < 16 + 28 * (devices + sets)) {
        return std::nullopt;
    }
    *step = PackageLoadReadDeviceTable;
    if (16 + 28 * devices > size) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> index;
    for (std::uint64_t d = 0; d < devices; ++d) {
        const std::size_t entry = 16 + 28 * d;
        const std::uint32_t low = read_le32(file, entry);
        const std::uint32_t high = read_le32(file, entry + 4);
        if (low == 0 || (low <= device && device <= high)) {
            index = read_le32(file, entry + 20);
            break;
        }
    }
    *step = PackageLoadMatchDevice;
    if (!index) {
        return std::nullopt;
    }
    // An index equal to the count would name the 28 bytes after the set
    // table, which are no set entry: the loader refuses it.
    *step = PackageLoadCheckSetIndex;
    if (*index >= sets) {
        return std::nullopt;
    }
    const std::uint64_t entry = 16 + 28 * devices + 28 * *index;
    *step = PackageLoadReadSetEntry;
    if (entry + 28 > size) {
        return std::nullopt;
    }
    const std::uint64_t data_offset = read_le32(file, entry);
    const std::uint64_t data_length = read_le32(file, entry + 8);
    *step = PackageLoadReadSetData;
    if (data_offset + data_length > size) {
        return std::nullopt;
    }
    *step = PackageLoadValidateItems;
    RefSet set;
    set.block.assign(file.begin() + data_offset, file.begin() + data_offset + data_length);
    set.block.resize(data_length + 36, 0);
    std::uint64_t at = 0;
    while (true) {
        const std::uint32_t length = read_le32(set.block, at + 32);
        if (length == 0) {
            break;
        }
        if (at + 36 + length > data_length) {
            return std::nullopt;
        }
        RefItem item;
        for (std::size_t u = 0; u < 15; ++u) {
            const char16_t unit = static_cast<char16_t>(read_le16(set.block, at + 2 * u));
            if (unit == 0) {
                break;
            }
            item.name += unit;
        }
        item.offset = at + 36;
        item.length = length;
        set.items.push_back(item);
        at += 36 + length;
    }
    if (set.items.empty()) {
        return std::nullopt;
    }
    *step = PackageLoadDone;
    return set;
}

bool same_name(const std::u16string& a, const std::u16string& b) {
    UNICODE_STRING left{static_cast<USHORT>(a.size() * 2), static_cast<USHORT>(a.size() * 2),
                        const_cast<PWSTR>(a.c_str())};
    UNICODE_STRING right{static_cast<USHORT>(b.size() * 2), static_cast<USHORT>(b.size() * 2),
                         const_cast<PWSTR>(b.c_str())};
    return RtlEqualUnicodeString(&left, &right, TRUE) != 0;
}

// The first item whose name with ".dat" is `wanted`.
const RefItem* reference_find(const RefSet& set, const std::u16string& wanted) {
    for (const RefItem& item : set.items) {
        if (same_name(item.name + u".dat", wanted)) {
            return &item;
        }
    }
    return nullptr;
}

std::u16string ascii_upper(std::u16string text) {
    for (char16_t& unit : text) {
        if (unit >= u'a' && unit <= u'z') {
            unit = static_cast<char16_t>(unit - u'a' + u'A');
        }
    }
    return text;
}

// The directory the driver's own load reads the package from, one per process.
const std::filesystem::path& image_directory() {
    static const hidcfu::ScratchDirectory directory("hidcfu-package-fuzz",
                                                    hidcfu::fuzz::scratch_parent());
    return directory.path();
}

void check_lookups(const UCHAR* items, const RefSet& set) {
    for (std::size_t i = 0; i < set.items.size() && i < 8; ++i) {
        const std::u16string base = set.items[i].name + u".dat";
        for (const std::u16string& wanted : {base, ascii_upper(base), base + u"x"}) {
            const UCHAR* data = nullptr;
            ULONG length = 0;
            const BOOLEAN found =
                FindPackageItem(items, reinterpret_cast<PCWSTR>(wanted.c_str()), &data, &length);
            const RefItem* expected = reference_find(set, wanted);
            FUZZ_CHECK((found != 0) == (expected != nullptr), "lookup of item %zu: found %d", i,
                       found);
            if (expected != nullptr) {
                FUZZ_CHECK(data == items + expected->offset && length == expected->length,
                           "lookup of item %zu gave offset %td length %lu, expected %zu and %u", i,
                           data - items, static_cast<unsigned long>(length), expected->offset,
                           expected->length);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hidcfu::fuzz::Input input(data, size);
    const std::uint32_t device = input.u32();
    const Bytes file = input.copy(input.remaining());
    PACKAGE_LOAD_STEP expected_step = PackageLoadOpenFile;
    const std::optional<RefSet> expected = reference_load(file, device, &expected_step);

    hidcfu::fuzz::DriverHeapGuard heap;

    // The in-memory check a tool runs.
    PUCHAR items = nullptr;
    PACKAGE_LOAD_REPORT report;
    std::memset(&report, 0, sizeof(report));
    const NTSTATUS status =
        CheckImagePackage(file.empty() ? nullptr : file.data(), static_cast<ULONG>(file.size()),
                          device, &items, &report);
    FUZZ_CHECK(NT_SUCCESS(status) == expected.has_value(),
               "check says %08x (step %d), the layout says %s", static_cast<unsigned>(status),
               static_cast<int>(report.Step), expected ? "loaded" : "refused");
    FUZZ_CHECK(items != nullptr == expected.has_value(), "item list and verdict disagree");
    // A tool tells where a package was refused from the report.
    FUZZ_CHECK(report.Step == expected_step, "the load stopped at step %d (%s), the layout at %d",
               static_cast<int>(report.Step), PackageLoadStepText(report.Step),
               static_cast<int>(expected_step));
    if (expected) {
        FUZZ_CHECK(std::memcmp(items, expected->block.data(), expected->block.size()) == 0,
                   "kept item list differs from the set's data");
        FUZZ_CHECK(report.ItemCount == expected->items.size(), "report counts %lu items, not %zu",
                   static_cast<unsigned long>(report.ItemCount), expected->items.size());
        ULONG offset = 0;
        PACKAGE_ITEM_VIEW view;
        std::size_t walked = 0;
        while (WalkPackageItems(items, &offset, &view)) {
            FUZZ_CHECK(walked < expected->items.size(), "the walk passes the last item");
            const RefItem& item = expected->items[walked++];
            FUZZ_CHECK(view.Data == items + item.offset && view.Length == item.length &&
                           std::u16string(reinterpret_cast<const char16_t*>(view.Name)) ==
                               item.name,
                       "item %zu walked differently", walked - 1);
        }
        FUZZ_CHECK(walked == expected->items.size(), "walked %zu of %zu items", walked,
                   expected->items.size());
        check_lookups(items, *expected);
    }
    FreePackageItems(items);

    // The driver's own load from the image directory, and the slots it fills
    // from the package when the directory holds no image files. Refusals take
    // the same steps as the check above, so only a loadable file is written.
    if (!expected) {
        return 0;
    }
    {
        std::ofstream out(image_directory() / "ZKCFUDAT.DAT", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    DEVICE_CONTEXT context;
    std::memset(&context, 0, sizeof(context));
    context.VendorId = static_cast<USHORT>(device >> 16);
    context.ProductId = static_cast<USHORT>(device);
    const std::u16string directory = image_directory().u16string();
    std::memcpy(context.ImageDirectory, directory.c_str(), (directory.size() + 1) * 2);

    LoadImagePackage(&context);
    FUZZ_CHECK((context.PackageItems != nullptr) == expected.has_value(),
               "the driver's load and the check disagree");
    if (context.PackageItems != nullptr) {
        FUZZ_CHECK(
            std::memcmp(context.PackageItems, expected->block.data(), expected->block.size()) == 0,
            "the driver kept another list than the check");
        (void)LoadImageSlots(&context);
        for (int slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
            const std::u16string offer = u"offer" + std::u16string(1, u'0' + slot) + u".dat";
            const std::u16string payload = u"payload" + std::u16string(1, u'0' + slot) + u".dat";
            const RefItem* o = reference_find(*expected, offer);
            const RefItem* p = reference_find(*expected, payload);
            const bool loaded = o != nullptr && p != nullptr;
            FUZZ_CHECK((context.OfferBuffers[slot] != nullptr) == loaded &&
                           (context.PayloadBuffers[slot] != nullptr) == loaded,
                       "slot %d loaded half or against the items", slot);
            if (loaded) {
                FUZZ_CHECK(context.OfferSizes[slot] == o->length &&
                               context.PayloadSizes[slot] == p->length &&
                               std::memcmp(context.OfferBuffers[slot],
                                           expected->block.data() + o->offset, o->length) == 0 &&
                               std::memcmp(context.PayloadBuffers[slot],
                                           expected->block.data() + p->offset, p->length) == 0,
                           "slot %d holds other bytes than its items", slot);
                FUZZ_CHECK(context.OfferBuffers[slot] != context.PackageItems + o->offset,
                           "slot %d lends the package's bytes instead of copying them", slot);
            }
            FreeImageSlot(&context, static_cast<UCHAR>(slot));
        }
        FreePackageItems(context.PackageItems);
        context.PackageItems = nullptr;
    }
    return 0;
}
