// Reading a file that a user named (a scenario, a .reg file, an image, a
// trace) into memory, with the checks that must come before the read: it is a
// regular file, not a FIFO that never ends, a device that never stops giving
// bytes (/dev/zero) or a folder; and it is no larger than what it can be,
// found out from its size, not by reading gigabytes first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hidcfu::platform::host {

// One line: "PATH: what is wrong".
class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sizes the inputs can reasonably have, each far past the largest file of its
// kind that means anything, and far below what would exhaust memory.
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The whole file; `what` names the kind of file in the message ("a scenario").
std::vector<std::uint8_t> read_input_file(const std::filesystem::path& path, std::uint64_t limit,
                                          std::string_view what);

// The file's size and its first `count` bytes (fewer when it is shorter).
struct InputPrefix {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
};
InputPrefix read_input_prefix(const std::filesystem::path& path, std::size_t count);

// Why this path cannot be read as a regular file ("it is a FIFO", "no such
// file"), or nothing when it can be opened as one.
std::optional<std::string> not_a_regular_file(const std::filesystem::path& path);

} // namespace hidcfu::platform::host
