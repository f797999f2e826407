// Image packages for tests: the package writer of formats/ lays out what a
// case gives it, and the builder then overrides any count, offset or length
// the case names, so a fixture reads like the fault it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfu_test_support.h"
#include "formats/package_writer.h"

namespace hidcfu::cfu::testing {

struct BuiltItem {
    std::u16string name; // up to 16 units; 16 leaves no terminator
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> length; // the head's Length, when not data.size()
};

struct BuiltSet {
    std::vector<BuiltItem> items;
    std::optional<std::uint32_t> data_offset;
    std::optional<std::uint32_t> data_length;
};

struct BuiltDevice {
    std::uint32_t low_id;
    std::uint32_t high_id;
    std::uint32_t set_index;
};

struct PackageBuilder {
    std::vector<BuiltDevice> devices;
    std::vector<BuiltSet> sets;
    std::optional<std::uint32_t> magic;
    std::optional<std::uint32_t> total_length; // default: the file's size
    std::optional<std::uint32_t> device_count;
    std::optional<std::uint32_t> set_count;
    std::vector<std::uint8_t> after_set_table; // bytes between the set table and the data
    std::optional<std::size_t> truncate_at;

    // The set's item list alone, as the package would hold it.
    static std::vector<std::uint8_t> item_list(const BuiltSet& set) {
        PackageBuilder alone;
        alone.sets = {set};
        std::vector<std::uint8_t> file = alone.build();
        file.erase(file.begin(),
                   file.begin() + formats::kPackageHeaderSize + formats::kSetEntrySize);
        return file;
    }

    formats::PackageLayout layout() const {
        formats::PackageLayout layout;
        for (const BuiltDevice& d : devices) {
            layout.devices.push_back({d.low_id, d.high_id, d.set_index});
        }
        for (const BuiltSet& s : sets) {
            formats::PackageSet& set = layout.sets.emplace_back();
            for (const BuiltItem& item : s.items) {
                set.items.push_back({item.name, item.data});
            }
        }
        return layout;
    }

    std::vector<std::uint8_t> build() const {
        formats::LaidOutPackage laid = formats::lay_out_package(layout());
        std::vector<std::uint8_t>& file = laid.bytes;
        const formats::PackagePlacement& at = laid.placement;
        // Bytes between the tables and the data move every item list along.
        const std::size_t tables_end = at.set_table + formats::kSetEntrySize * sets.size();
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(tables_end), after_set_table.begin(),
                    after_set_table.end());
        const std::size_t shift = after_set_table.size();
        for (std::size_t s = 0; s < sets.size(); ++s) {
            const std::size_t entry = at.set_table + formats::kSetEntrySize * s;
            const std::uint32_t laid_offset = read_le32(file, entry + formats::kSetEntryDataOffset);
            write_le32(
                file, entry + formats::kSetEntryDataOffset,
                sets[s].data_offset.value_or(static_cast<std::uint32_t>(laid_offset + shift)));
            if (sets[s].data_length) {
                write_le32(file, entry + formats::kSetEntryDataLength, *sets[s].data_length);
            }
            for (std::size_t i = 0; i < sets[s].items.size(); ++i) {
                if (sets[s].items[i].length) {
                    write_le32(file, at.item_heads[s][i] + shift + formats::kItemHeadLength,
                               *sets[s].items[i].length);
                }
            }
        }
        if (magic) {
            write_le32(file, 0, *magic);
        }
        if (device_count) {
            write_le32(file, formats::kHeaderDeviceCount, *device_count);
        }
        if (set_count) {
            write_le32(file, formats::kHeaderSetCount, *set_count);
        }
        write_le32(file, formats::kHeaderTotalLength,
                   total_length.value_or(static_cast<std::uint32_t>(file.size())));
        if (truncate_at) {
            file.resize(*truncate_at);
        }
        return file;
    }
};

} // namespace hidcfu::cfu::testing
