// Whole-file reads and all-or-nothing writes for the command's inputs and
// outputs. Errors are ToolErrors that name the file and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace hidcfu::tools {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Writes to a fresh temporary name beside the target and renames it over the
// target, so a reader sees the old file or the whole new one, never a part.
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A directory opened once, so that every file written into it lands in that
// directory even when its path is renamed or replaced meanwhile.
class OutputDirectory {
public:
    // Creates the directory (and its parents) when it does not exist.
    explicit OutputDirectory(std::filesystem::path path);
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `name` must be one plain file name (no separator); the caller has
    // checked it. Returns the temporary name, to be passed to commit().
    std::string stage(const std::string& name, std::span<const std::uint8_t> bytes);
    void commit(const std::string& temporary, const std::string& name);
    // Whether `name` in the directory is something a file cannot replace
    // (a directory), so a caller can refuse before it writes anything.
    bool cannot_replace(const std::string& name) const;
    // Removes a staged file that will not be committed; never throws.
    void discard(const std::string& temporary) noexcept;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace hidcfu::tools
