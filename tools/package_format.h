// Writing image packages (ZKCFUDAT.DAT), and the rules an item name must keep
// to become a file name. All integers are u32 little-endian:
//   header        16 bytes  magic "MDKZ", TotalLength, DeviceCount, SetCount
//   device table  28 bytes each  LowId, HighId, 12 reserved, SetIndex, 4 reserved
//   set table     28 bytes each  DataOffset, 4 reserved, DataLength, 16 reserved
//   item lists    per set: {Name 16 UTF-16LE units, Length, Data} end to end
// Reserved fields are written as zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hidcfu::tools {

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

struct PackageItem {
    std::u16string name; // without ".dat"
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

// Lays the package out as given; it checks nothing but that the file fits the
// 32-bit offsets (std::length_error), so tests can write odd packages too.
std::vector<std::uint8_t> encode_package(const PackageLayout& layout);

// Why `name` cannot be an item name that extracts to "<name>.dat" in a
// directory, or nothing when it can: empty, a path separator, "..", a control
// character, a character Windows file names may not hold, a reserved device
// name, a lone surrogate.
std::optional<std::string> item_name_problem(std::u16string_view name);

// An item name as a person can read it whatever it holds, in UTF-8:
// characters that a terminal would act on, and the backslash, are written as
// \uXXXX.
std::string shown_name(std::u16string_view name);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD (item_name_problem refuses
// such names before one is used as a file name).
std::string to_utf8(std::u16string_view text);
// Throws ToolError naming `what` for invalid UTF-8.
std::u16string to_utf16(std::string_view text, std::string_view what);

} // namespace hidcfu::tools
