// Whole-file reads of the command's inputs, each checked before it is read:
// a regular file (a FIFO would hang, /dev/zero never ends) no larger than its
// kind of file can be. Errors are ToolErrors of one line that name the file.
// Outputs are written by output_file.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace hidcfu::tools {

// A kind of input file and the most bytes one can hold.
struct InputKind {
    std::string_view what; // "an image package", as the message names it
    std::uint64_t limit;
};

// Formats whose offsets or sizes are 32 bits cannot be larger.
inline constexpr InputKind kPackageInput{"an image package", 0xFFFFFFFFu};
inline constexpr InputKind kPayloadInput{"a payload image", 0xFFFFFFFFu};
inline constexpr InputKind kItemInput{"a package item", 0xFFFFFFFFu};
inline constexpr InputKind kRawFirmwareInput{"a raw binary", 0xFFFFFFFFu};
// Text formats: far past any real file of the kind, far below what would
// exhaust memory once parsed.
inline constexpr InputKind kManifestInput{"a manifest", 16u << 20};
inline constexpr InputKind kFirmwareTextInput{"a firmware file", 1u << 30};
inline constexpr InputKind kTraceInput{"a trace file", 1u << 30};

// "-" reads standard input, to its end.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const InputKind& kind);
std::vector<std::uint8_t> read_standard_input(const InputKind& kind);

// The file's size and its first `count` bytes, for a command that needs no
// more (an offer is its first 16 bytes whatever the file's size).
struct FilePrefix {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
};
FilePrefix read_file_prefix(const std::filesystem::path& path, std::size_t count);

} // namespace hidcfu::tools
