// Writing image packages (ZKCFUDAT.DAT). All integers are u32 little-endian:
//   header        16 bytes  magic "MDKZ", TotalLength, DeviceCount, SetCount
//   device table  28 bytes each  LowId, HighId, 12 reserved, SetIndex, 4 reserved
//   set table     28 bytes each  DataOffset, 4 reserved, DataLength, 16 reserved
//   item lists    per set: {Name 16 UTF-16LE units, Length, Data} end to end
// Reserved fields are written as zero. The `hidcfu package build` command,
// tests and benchmarks all lay packages out here; the driver's reader is
// cfu/package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidcfu::formats {

inline constexpr std::uint32_t kPackageMagic = 0x5A4B444D; // "MDKZ" in file order
inline constexpr std::size_t kPackageHeaderSize = 16;
inline constexpr std::size_t kDeviceEntrySize = 28;
inline constexpr std::size_t kSetEntrySize = 28;
inline constexpr std::size_t kItemHeadSize = 36;
inline constexpr std::size_t kItemNameUnits = 16;
// The driver reads at most 15 units of a name: the 16th always ends it.
inline constexpr std::size_t kMaxItemNameUnits = 15;
// LowId 0 makes a device entry match every device.
inline constexpr std::uint32_t kAnyDeviceLowId = 0;

// Field offsets within the records, for whoever patches a laid-out file.
inline constexpr std::size_t kHeaderTotalLength = 4;
inline constexpr std::size_t kHeaderDeviceCount = 8;
inline constexpr std::size_t kHeaderSetCount = 12;
inline constexpr std::size_t kSetEntryDataOffset = 0;
inline constexpr std::size_t kSetEntryDataLength = 8;
inline constexpr std::size_t kItemHeadLength = 32;

struct PackageItem {
    std::u16string name; // without ".dat"; units past the 16th are not written
    std::vector<std::uint8_t> data;
};

struct PackageSet {
    std::vector<PackageItem> items;
};

struct PackageDevice {
    std::uint32_t low_id = kAnyDeviceLowId;
    std::uint32_t high_id = 0;
    std::uint32_t set_index = 0;
};

struct PackageLayout {
    std::vector<PackageDevice> devices;
    std::vector<PackageSet> sets;
};

// The offsets in a package are 32 bits wide, so no file can be larger.
inline constexpr std::uint64_t kMaxPackageSize = 0xFFFFFFFFull;

// The bytes encode_package would lay out, counted in 64 bits so that no
// layout wraps.
std::uint64_t package_size(const PackageLayout& layout);

// Where encode_package put each record, as file offsets.
struct PackagePlacement {
    std::size_t set_table = 0;                        // first set entry
    std::vector<std::size_t> set_data;                // each set's item list
    std::vector<std::vector<std::size_t>> item_heads; // per set, per item
};

struct LaidOutPackage {
    std::vector<std::uint8_t> bytes;
    PackagePlacement placement;
};

// Lays the package out as given: every set's item list follows the tables in
// set order, TotalLength is the file's size. It checks nothing but that the
// file fits the 32-bit offsets (std::length_error), so tests can write odd
// packages too.
LaidOutPackage lay_out_package(const PackageLayout& layout);
std::vector<std::uint8_t> encode_package(const PackageLayout& layout);

} // namespace hidcfu::formats
