/*
 * Runs the driver's package loader over a file held in memory and turns its report into an answer
 * the tools can print: the set one device gets, or the step and field that ended the load. Input
 * that is no package at all is thrown out first, so the loader gets a file whose size fits 32
 * bits. A listing reads the tables directly, works out for each device entry an id that the loader
 * routes to it, and loads each set at most once with such an id. The loader's item list lives
 * within a single check; a verdict keeps copies and indexes.
 */
#include "tools/package_check.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "cfu/package.h"
#include "driver/device_context.h"
#include "formats/package_writer.h"
#include "platform/little_endian.h"
#include "tools/numbers.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

// Does no bounds check of its own: callers compare the end of the field or table entry with the
// file size first. The narrowing loses nothing, because check_is_package has limited the file to
// less than 4 GiB.
std::uint32_t read_u32(std::span<const std::uint8_t> file, std::uint64_t offset) {
    return read_le32(file, static_cast<std::size_t>(offset));
}

// Valid once the loader has matched a device entry, since SetIndex comes from it. With DeviceCount
// 2 and SetIndex 1 the result is the header, two device entries and one set entry. The products
// are 64 bits wide, so large counts from the file do not wrap.
std::uint64_t set_entry_offset(const PACKAGE_LOAD_REPORT& report) {
    return PACKAGE_HEADER_SIZE +
           std::uint64_t{PACKAGE_DEVICE_ENTRY_SIZE} * report.Header.DeviceCount +
           std::uint64_t{PACKAGE_SET_ENTRY_SIZE} * report.DeviceEntry.SetIndex;
}

// The device's set as a field path names it.
std::string set_name(const PACKAGE_LOAD_REPORT& report) {
    return fmt::format("sets[{}]", report.DeviceEntry.SetIndex);
}

// The header and the device table: what the loader reads before it looks
// for the device's entry.
void explain_table_refusal(const PACKAGE_LOAD_REPORT& report, std::uint64_t file_size,
                           PackageRefusal& refusal) {
    switch (report.Step) {
    case PackageLoadOpenFile:
        refusal.field = "file";
        refusal.explanation = "the file could not be read";
        break;
    case PackageLoadReadHeader:
        refusal.field = "header";
        refusal.explanation = fmt::format(
            "the file holds {} bytes, fewer than the {} of the header", report.Value, report.Limit);
        break;
    case PackageLoadCheckMagic:
        refusal.field = "Magic";
        refusal.explanation =
            fmt::format("0x{:08x} is not 0x{:08x} (\"MDKZ\")", report.Value, report.Limit);
        break;
    case PackageLoadCheckTotalLength:
        refusal.field = "TotalLength";
        refusal.explanation = fmt::format(
            "{} is below the {} bytes of the header and both tables (DeviceCount {}, SetCount {})",
            report.Value, report.Limit, report.Header.DeviceCount, report.Header.SetCount);
        break;
    // report.Value is the size of the table in bytes here, not what the file stores, so offset and
    // value are redirected to the DeviceCount field the size was derived from.
    case PackageLoadAllocateDeviceTable:
        refusal.field = "DeviceCount";
        refusal.offset = offsetof(PACKAGE_HEADER, DeviceCount);
        refusal.value = report.Header.DeviceCount;
        refusal.explanation = fmt::format("no memory for a device table of {} bytes", report.Value);
        break;
    case PackageLoadReadDeviceTable:
        refusal.field = "DeviceCount";
        refusal.offset = offsetof(PACKAGE_HEADER, DeviceCount);
        refusal.value = report.Header.DeviceCount;
        refusal.limit = file_size;
        refusal.explanation = fmt::format(
            "{} entries of {} bytes from offset {} end at {}, past the end of the {}-byte file",
            report.Header.DeviceCount, PACKAGE_DEVICE_ENTRY_SIZE, PACKAGE_HEADER_SIZE,
            PACKAGE_HEADER_SIZE + report.Value, file_size);
        break;
    default:
        break;
    }
}

// The device's entry and its set: the match, the set index, the set entry
// and the set's data.
void explain_set_refusal(const PACKAGE_LOAD_REPORT& report, std::uint64_t file_size,
                         PackageRefusal& refusal) {
    // Built before the switch for the cases that come after the index check. The first two cases
    // do not use it, as SetIndex is not yet known to name a set there.
    const std::string set = set_name(report);
    switch (report.Step) {
    case PackageLoadMatchDevice:
        refusal.field = "device table";
        refusal.explanation =
            fmt::format("none of its {} entries matches device {}", report.Limit,
                        format_device_id(static_cast<std::uint32_t>(report.Value)));
        break;
    // Valid indexes end at SetCount - 1. With SetCount 3, an index of 3 gets the text about the
    // bytes after the table, and an index of 5 gets "5 is above SetCount 3".
    case PackageLoadCheckSetIndex:
        refusal.field = fmt::format("devices[{}].SetIndex", report.DeviceEntryIndex);
        refusal.explanation =
            report.Value == report.Limit
                ? fmt::format("{} equals SetCount: it would name the 28 bytes after the set table, "
                              "which are no set entry",
                              report.Value)
                : fmt::format("{} is above SetCount {}", report.Value, report.Limit);
        break;
    case PackageLoadReadSetEntry:
        refusal.field = set;
        refusal.explanation =
            fmt::format("the {}-byte entry at offset {} passes the end of the {}-byte file",
                        PACKAGE_SET_ENTRY_SIZE, report.Offset, file_size);
        break;
    // The text gives the size of the failed allocation, while the refusal's value is DataLength as
    // stored in the file, so that value matches what stands at offset.
    case PackageLoadAllocateItems:
        refusal.field = set + ".DataLength";
        refusal.offset = set_entry_offset(report) + offsetof(PACKAGE_SET_ENTRY, DataLength);
        refusal.value = report.SetEntry.DataLength;
        refusal.explanation = fmt::format("no memory for an item list of {} bytes", report.Value);
        break;
    case PackageLoadReadSetData:
        refusal.field = set + ".DataLength";
        refusal.offset = set_entry_offset(report) + offsetof(PACKAGE_SET_ENTRY, DataLength);
        refusal.value = report.SetEntry.DataLength;
        refusal.limit = file_size;
        // The end is added up in 64 bits: DataOffset 0xfffffff0 with DataLength 0x20 is shown as
        // 0x100000010, not as a wrapped 0x10.
        refusal.explanation = fmt::format(
            "{} bytes from DataOffset 0x{:x} end at 0x{:x}, past the end of the {}-byte file",
            report.SetEntry.DataLength, report.SetEntry.DataOffset,
            std::uint64_t{report.SetEntry.DataOffset} + report.SetEntry.DataLength, file_size);
        break;
    default:
        break;
    }
}

// An item head of the set's list the loader refused.
void explain_item_refusal(const PACKAGE_LOAD_REPORT& report, PackageRefusal& refusal) {
    const std::string set = set_name(report);
    // The report gives the refused head's place within the set's data.
    const std::uint64_t head = report.SetEntry.DataOffset + report.Offset;
    // A head that ends exactly at Limit is whole and goes on to the branch below; one that passes
    // it by a single byte is handled here.
    if (report.Offset + PACKAGE_ITEM_HEAD_SIZE > report.Limit) {
        // The set's data ends inside this head: the loader read the rest
        // of it as the zeros after the list, so the Length it refused is
        // not what the file holds there, and DataLength is what to fix.
        refusal.field = set + ".DataLength";
        refusal.offset = set_entry_offset(report) + offsetof(PACKAGE_SET_ENTRY, DataLength);
        refusal.value = report.SetEntry.DataLength;
        refusal.explanation =
            report.Value == 0
                ? fmt::format("{} bytes of set data hold no whole item head, and the zeros "
                              "after them end the list at once: the item list is empty",
                              report.SetEntry.DataLength)
                : fmt::format("the set's data ends {} bytes into the item head at 0x{:x}, "
                              "whose Length, read with zeros past the data, is {}: that "
                              "item would pass DataLength",
                              report.Limit - report.Offset, head, report.Value);
        return;
    }
    // The count of items before the refused one serves as its index: after two accepted items the
    // field is items[2].
    refusal.field = fmt::format("{}.items[{}].Length", set, report.ItemCount);
    // make_refusal copied report.Offset, which counts from the start of the set's data. It is
    // replaced here because a refusal's offset counts from the start of the file.
    refusal.offset = head + offsetof(PACKAGE_ITEM_HEAD, Length);
    refusal.explanation =
        report.Value == 0
            ? std::string("0 in the first item head: the set's item list is empty")
            : fmt::format("the item at 0x{:x} with {} data bytes ends {} bytes into the set's "
                          "data, past its DataLength {}",
                          head, report.Value, report.Offset + PACKAGE_ITEM_HEAD_SIZE + report.Value,
                          report.Limit);
}

// Copies the report's numbers first, then lets one explain function name the field. Those
// functions overwrite offset, value or limit just where the report's number is not the one
// belonging to the named field.
PackageRefusal make_refusal(const PACKAGE_LOAD_REPORT& report, std::uint64_t file_size) {
    PackageRefusal refusal;
    refusal.step = PackageLoadStepText(report.Step);
    refusal.offset = report.Offset;
    refusal.value = report.Value;
    refusal.limit = report.Limit;
    // Depends on the load steps being declared in the order the loader takes them. list_package
    // trusts this flag to apply the refusal of one device id to every device, so a new step must
    // be placed on the correct side of PackageLoadMatchDevice.
    refusal.before_device_match = report.Step < PackageLoadMatchDevice;
    if (refusal.before_device_match) {
        explain_table_refusal(report, file_size, refusal);
    } else if (report.Step == PackageLoadValidateItems) {
        explain_item_refusal(report, refusal);
    } else {
        explain_set_refusal(report, file_size, refusal);
    }
    return refusal;
}

// The ids the entries of a device table cover so far, as disjoint ranges
// that never touch (start -> last id), so the first id past a range is
// always uncovered.
class CoveredIds {
public:
    // The smallest id in [low, high] that no range covers.
    std::optional<std::uint32_t> first_free(std::uint64_t low, std::uint64_t high) const {
        // upper_bound finds the first range that starts above low, so just the range before it can
        // contain low. With 0x10 to 0x1f covered, low 0x18 and high 0x30 give 0x20; with high 0x1f
        // the candidate 0x20 is past the end and nothing is free.
        std::uint64_t candidate = low;
        auto after = ranges_.upper_bound(low);
        if (after != ranges_.begin() && std::prev(after)->second >= low) {
            candidate = std::prev(after)->second + 1;
        }
        if (candidate > high) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(candidate);
    }

    void cover(std::uint64_t low, std::uint64_t high) {
        // Merges the new range with each one it overlaps or touches. With 10 to 19 and 30 to 39
        // stored, covering 20 to 28 joins the first to make 10 to 28; the second stays apart
        // because 29 is still free. first_free relies on this gap. Needs low <= high.
        auto at = ranges_.upper_bound(low);
        if (at != ranges_.begin() && std::prev(at)->second + 1 >= low) {
            --at;
            // The earlier range is left in the map for the loop below, which erases it and keeps
            // its end if that lies beyond high.
            low = at->first;
        }
        while (at != ranges_.end() && at->first <= high + 1) {
            high = std::max(high, at->second);
            at = ranges_.erase(at);
        }
        ranges_.emplace(low, high);
    }

private:
    // The keys and ends are 64 bits wide so that the id after 0xFFFFFFFF is 0x100000000, above
    // every possible high, rather than a wrapped 0 that would look free.
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

// For every entry, in one pass over the table, a device id that the loader
// routes to it: the smallest id inside its range that no earlier entry
// matches (the loader takes the first match). LowId 0 matches every id.
void find_reaching_ids(std::vector<ListedDevice>& devices) {
    CoveredIds covered;
    for (ListedDevice& entry : devices) {
        const bool any = entry.low_id == formats::kAnyDeviceLowId;
        // A reversed range matches no id, so the entry keeps an empty reaching_id and covers
        // nothing. The any-device entry is exempt because its HighId plays no part.
        if (!any && entry.low_id > entry.high_id) {
            continue;
        }
        const std::uint64_t low = any ? 0 : entry.low_id;
        const std::uint64_t high = any ? 0xFFFFFFFFull : entry.high_id;
        // The question must come before cover, or each entry would find its own range taken.
        // Entries 5 to 9, 5 to 12 and any device get the ids 5, 10 and 0; an entry after those
        // gets none.
        entry.reaching_id = covered.first_free(low, high);
        covered.cover(low, high);
    }
}

// The item the driver's lookup finds for "<stem>.dat", as an index into the
// verdict's items (which hold the list in order).
std::optional<std::size_t> find_item(const UCHAR* items, const PackageVerdict& verdict,
                                     const std::u16string& stem) {
    std::u16string wanted = stem + u".dat";
    const UCHAR* data = nullptr;
    ULONG length = 0;
    // The driver's lookup returns a data pointer and no index. The walk below repeats the order in
    // which check_package filled the verdict's items, and comparing pointers finds the index
    // without a second copy of the name rules.
    if (!FindPackageItem(items, wanted.c_str(), &data, &length)) {
        return std::nullopt;
    }
    ULONG offset = 0;
    PACKAGE_ITEM_VIEW view;
    for (std::size_t index = 0; WalkPackageItems(items, &offset, &view); ++index) {
        if (view.Data == data && index < verdict.items.size()) {
            return index;
        }
    }
    return std::nullopt;
}

// A file without a whole header or without the magic is no package at all:
// that is bad input, not a package the driver refuses. Everything past the
// magic is the loader's to judge.
void check_is_package(std::span<const std::uint8_t> file) {
    // Must come first: check_package passes the size on as a 32-bit ULONG, which would otherwise
    // be cut short. 0xFFFFFFFF bytes is the largest size let through.
    if (file.size() > 0xFFFFFFFFull) {
        throw ToolError(fmt::format("the file has {} bytes; an image package holds less than 4 GiB",
                                    file.size()));
    }
    if (file.size() < PACKAGE_HEADER_SIZE) {
        throw ToolError(fmt::format("not an image package: {} bytes, fewer than the {} of a "
                                    "package header",
                                    file.size(), PACKAGE_HEADER_SIZE));
    }
    if (std::uint32_t magic = read_u32(file, offsetof(PACKAGE_HEADER, Magic));
        magic != PACKAGE_MAGIC) {
        throw ToolError(fmt::format("not an image package: Magic at offset 0 is 0x{:08x}, not "
                                    "0x{:08x} (\"MDKZ\")",
                                    magic, PACKAGE_MAGIC));
    }
}

} // namespace

PackageVerdict check_package(std::span<const std::uint8_t> file, std::uint32_t device_id) {
    check_is_package(file);
    PACKAGE_LOAD_REPORT report;
    PUCHAR items = nullptr;
    NTSTATUS status =
        CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), device_id, &items, &report);

    PackageVerdict verdict;
    verdict.device_id = device_id;
    verdict.loaded = NT_SUCCESS(status);
    // The comparison is strict, so a step counts once the loader has gone past it. A load refused
    // for its SetIndex still reports the entry and that index, while one that matched no device
    // leaves both empty.
    if (report.Step > PackageLoadMatchDevice) {
        verdict.device_entry = report.DeviceEntryIndex;
        verdict.set_index = report.DeviceEntry.SetIndex;
    }
    if (report.Step > PackageLoadReadSetEntry) {
        verdict.set_data_offset = report.SetEntry.DataOffset;
        verdict.set_data_length = report.SetEntry.DataLength;
    }
    if (!verdict.loaded) {
        verdict.refusal = make_refusal(report, file.size());
        return verdict;
    }

    ULONG offset = 0;
    PACKAGE_ITEM_VIEW view;
    while (WalkPackageItems(items, &offset, &view)) {
        LoadedItem item;
        for (const WCHAR* unit = view.Name; *unit != 0; ++unit) {
            item.name += static_cast<char16_t>(*unit);
        }
        item.offset = std::uint64_t{report.SetEntry.DataOffset} + view.Offset;
        item.data.assign(view.Data, view.Data + view.Length);
        // The lookup itself decides which item of a name it finds.
        std::u16string wanted = item.name + u".dat";
        // Two items with one name lead the lookup to the same data. For "a" followed by "A",
        // looking up the second gives the first one's pointer, which differs from view.Data, so
        // the second is marked as not the first of its name.
        const UCHAR* found = nullptr;
        ULONG found_length = 0;
        item.first_of_name =
            FindPackageItem(items, wanted.c_str(), &found, &found_length) && found == view.Data;
        verdict.items.push_back(std::move(item));
    }
    // The name is built from a single digit and the verdict has room for three slots, so a larger
    // IMAGE_SLOT_COUNT needs changes here and in PackageVerdict. The lookups need the filled items
    // above and must precede the release of the list below.
    for (std::size_t slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        auto digit = static_cast<char16_t>(u'0' + slot);
        verdict.slot_offers[slot] = find_item(items, verdict, u"offer" + std::u16string(1, digit));
        verdict.slot_payloads[slot] =
            find_item(items, verdict, u"payload" + std::u16string(1, digit));
    }
    FreePackageItems(items);
    return verdict;
}

PackageListing list_package(std::span<const std::uint8_t> file) {
    check_is_package(file);
    PackageListing listing;
    listing.file_size = file.size();
    if (file.size() >= PACKAGE_HEADER_SIZE) {
        listing.header_present = true;
        listing.magic = read_u32(file, offsetof(PACKAGE_HEADER, Magic));
        listing.total_length = read_u32(file, offsetof(PACKAGE_HEADER, TotalLength));
        listing.device_count = read_u32(file, offsetof(PACKAGE_HEADER, DeviceCount));
        listing.set_count = read_u32(file, offsetof(PACKAGE_HEADER, SetCount));
    }

    std::uint64_t offset = PACKAGE_HEADER_SIZE;
    for (std::uint64_t i = 0; i < listing.device_count; ++i, offset += PACKAGE_DEVICE_ENTRY_SIZE) {
        // Stops at the first entry that does not fit whole, so a huge count cannot grow the list
        // beyond what the file holds. With a count of 5 and room for 3, i is 3 and 2 are missing.
        if (offset + PACKAGE_DEVICE_ENTRY_SIZE > file.size()) {
            listing.missing_devices = listing.device_count - i;
            break;
        }
        listing.devices.push_back(
            {offset, read_u32(file, offset + 0), read_u32(file, offset + 4),
             read_u32(file, offset + offsetof(PACKAGE_DEVICE_ENTRY, SetIndex))});
    }
    // The set table's place follows from the stored DeviceCount, not from the number of entries
    // read above, as some of those may be missing.
    offset = PACKAGE_HEADER_SIZE + std::uint64_t{PACKAGE_DEVICE_ENTRY_SIZE} * listing.device_count;
    for (std::uint64_t i = 0; i < listing.set_count; ++i, offset += PACKAGE_SET_ENTRY_SIZE) {
        if (offset + PACKAGE_SET_ENTRY_SIZE > file.size()) {
            listing.missing_sets = listing.set_count - i;
            break;
        }
        listing.sets.push_back(
            {offset, read_u32(file, offset + offsetof(PACKAGE_SET_ENTRY, DataOffset)),
             read_u32(file, offset + offsetof(PACKAGE_SET_ENTRY, DataLength)), std::nullopt});
    }

    find_reaching_ids(listing.devices);

    // Whatever stops the loader before it picks an entry stops it for every
    // device; the device id does not matter up to there.
    PackageVerdict any = check_package(file, 0);
    if (any.refusal && any.refusal->before_device_match) {
        listing.refusal = any.refusal;
        return listing;
    }
    for (std::size_t entry = 0; entry < listing.devices.size(); ++entry) {
        std::uint32_t set = listing.devices[entry].set_index;
        // An index outside the listed sets has nowhere to keep a verdict. When several entries
        // name one set, the first reached one fills it in; an unreached entry leaves it open for a
        // later one.
        if (set >= listing.sets.size() || listing.sets[set].verdict) {
            continue;
        }
        if (auto id = listing.devices[entry].reaching_id) {
            listing.sets[set].verdict = check_package(file, *id);
        }
    }
    return listing;
}

std::optional<std::uint32_t> device_id_for_entry(const PackageListing& listing, std::size_t entry) {
    // Lets a caller count entries by another table, as run_build does with its layout: an entry
    // the listing lacks reads the same as one that is never reached.
    if (entry >= listing.devices.size()) {
        return std::nullopt;
    }
    return listing.devices[entry].reaching_id;
}

std::string describe_refusal(const PackageRefusal& refusal) {
    return fmt::format("{} at offset {} (0x{:x}): {}", refusal.field, refusal.offset,
                       refusal.offset, refusal.explanation);
}

} // namespace hidcfu::tools
