// A small builder of image packages for tests: it lays out what it is given
// and lets a case override any count, offset or length, so a fixture reads
// like the fault it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfu_test_support.h"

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

    static std::vector<std::uint8_t> item_list(const BuiltSet& set) {
        std::vector<std::uint8_t> out;
        for (const BuiltItem& item : set.items) {
            for (std::size_t i = 0; i < 16; ++i) {
                const char16_t unit = i < item.name.size() ? item.name[i] : 0;
                out.push_back(static_cast<std::uint8_t>(unit));
                out.push_back(static_cast<std::uint8_t>(unit >> 8));
            }
            put_u32(out, item.length.value_or(static_cast<std::uint32_t>(item.data.size())));
            out.insert(out.end(), item.data.begin(), item.data.end());
        }
        return out;
    }

    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> file;
        put_u32(file, magic.value_or(0x5A4B444Du));
        put_u32(file, 0); // TotalLength, set below
        put_u32(file, device_count.value_or(static_cast<std::uint32_t>(devices.size())));
        put_u32(file, set_count.value_or(static_cast<std::uint32_t>(sets.size())));
        for (const BuiltDevice& d : devices) {
            put_u32(file, d.low_id);
            put_u32(file, d.high_id);
            file.insert(file.end(), 12, 0);
            put_u32(file, d.set_index);
            file.insert(file.end(), 4, 0);
        }
        const std::size_t set_table = file.size();
        file.insert(file.end(), 28 * sets.size(), 0);
        file.insert(file.end(), after_set_table.begin(), after_set_table.end());
        for (std::size_t s = 0; s < sets.size(); ++s) {
            const std::vector<std::uint8_t> list = item_list(sets[s]);
            const std::size_t entry = set_table + 28 * s;
            set_u32(file, entry,
                    sets[s].data_offset.value_or(static_cast<std::uint32_t>(file.size())));
            set_u32(file, entry + 8,
                    sets[s].data_length.value_or(static_cast<std::uint32_t>(list.size())));
            file.insert(file.end(), list.begin(), list.end());
        }
        set_u32(file, 4, total_length.value_or(static_cast<std::uint32_t>(file.size())));
        if (truncate_at) {
            file.resize(*truncate_at);
        }
        return file;
    }
};

} // namespace hidcfu::cfu::testing
