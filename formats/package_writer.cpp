/*
 * Builds a package in memory in one pass. The total size is computed first, then the tables are
 * reserved at the front, and the item lists are appended behind them while the set entries are
 * filled in. The size calculation and the layout loop must count the same bytes, because
 * TotalLength is written before any item is appended.
 */
#include "formats/package_writer.h"
#include "platform/little_endian.h"

#include <stdexcept>

namespace hidcfu::formats {

namespace {

std::uint64_t tables_size(const PackageLayout& layout) {
    return kPackageHeaderSize + kDeviceEntrySize * layout.devices.size() +
           kSetEntrySize * layout.sets.size();
}

} // namespace

std::uint64_t package_size(const PackageLayout& layout) {
    std::uint64_t total = tables_size(layout);
    for (const PackageSet& set : layout.sets) {
        for (const PackageItem& item : set.items) {
            total += kItemHeadSize + item.data.size();
        }
    }
    return total;
}

LaidOutPackage lay_out_package(const PackageLayout& layout) {
    std::uint64_t total = package_size(layout);
    // Checked before anything is allocated. Offsets, lengths and table counts cannot exceed the
    // total, so this one test keeps them within 32 bits too.
    if (total > kMaxPackageSize) {
        throw std::length_error("an image package holds at most 4 GiB - 1 bytes");
    }

    LaidOutPackage laid;
    std::vector<std::uint8_t>& out = laid.bytes;
    // The new bytes are zero, which is what leaves the reserved fields zero without writing them.
    out.resize(static_cast<std::size_t>(tables_size(layout)));
    write_le32(out, 0, kPackageMagic);
    write_le32(out, kHeaderTotalLength, total);
    write_le32(out, kHeaderDeviceCount, layout.devices.size());
    write_le32(out, kHeaderSetCount, layout.sets.size());
    std::size_t entry = kPackageHeaderSize;
    for (const PackageDevice& device : layout.devices) {
        write_le32(out, entry, device.low_id);
        write_le32(out, entry + 4, device.high_id);
        write_le32(out, entry + 20, device.set_index);
        entry += kDeviceEntrySize;
    }
    // The cursor has passed the last device entry and now stands at the first set entry; the loop
    // below carries on with it.
    laid.placement.set_table = entry;
    for (const PackageSet& set : layout.sets) {
        const std::size_t data_offset = out.size();
        laid.placement.set_data.push_back(data_offset);
        std::vector<std::size_t>& heads = laid.placement.item_heads.emplace_back();
        for (const PackageItem& item : set.items) {
            const std::size_t head = out.size();
            heads.push_back(head);
            out.resize(head + kItemHeadSize);
            // Shorter names keep the zeros from the resize as padding; a name of 16 or more units
            // fills the field with no terminator.
            for (std::size_t i = 0; i < item.name.size() && i < kItemNameUnits; ++i) {
                write_le16(out, head + 2 * i, item.name[i]);
            }
            write_le32(out, head + kItemHeadLength, item.data.size());
            out.insert(out.end(), item.data.begin(), item.data.end());
        }
        // Written after the items because the length is known only now. With one device, one set
        // and one 10-byte item, the offset is 16 + 28 + 28 = 72 and the length 36 + 10 = 46.
        write_le32(out, entry + kSetEntryDataOffset, data_offset);
        write_le32(out, entry + kSetEntryDataLength, out.size() - data_offset);
        entry += kSetEntrySize;
    }
    return laid;
}

std::vector<std::uint8_t> encode_package(const PackageLayout& layout) {
    return lay_out_package(layout).bytes;
}

} // namespace hidcfu::formats
