// The files a command was asked to write (`-o`, `--trace`, `--pcap`, ...),
// each checked when the command starts, before it does any work, so a run
// never ends in "cannot write" after the work is done.
//
// What a path names decides how it is written:
// - nothing yet, or a regular file: a temporary file beside it is renamed over
//   it, so a reader sees the old file or the whole new one, never a part;
// - a symbolic link: followed to its regular target, which is replaced the
//   same way, the link kept (a link to a device is written through);
// - a character or block device or a FIFO (`/dev/stdout`, `/dev/null`, a
//   pipe): written through, never replaced, since renaming over a device
//   node destroys it;
// - `-`, `/dev/stdout`, `/dev/stderr`, `/dev/fd/N`: the descriptor itself,
//   at its own offset, so `-o /dev/stdout >> log` appends as the shell means;
// - a directory, a socket, a dangling or looping link: refused.
// The folder an output goes into must exist: a typing mistake in a folder
// name should not quietly create a tree somewhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace hidcfu::tools {

class OutputFile {
public:
    // `option` names the output in every message ("--pcap", "-o"). Throws
    // ToolError when the path cannot be written as above.
    OutputFile(std::string option, std::filesystem::path path);

    const std::string& option() const { return option_; }
    const std::filesystem::path& path() const { return path_; }

    // Throws ToolError naming the option and the path; on failure the file
    // named is as it was (a device or FIFO may have taken part of the bytes).
    void write(std::span<const std::uint8_t> bytes) const;

    // Whether both name the same file (through links and different spellings).
    bool same_file_as(const OutputFile& other) const;

    // Whether the bytes go to standard output ("-" or /dev/stdout); what a
    // command says about its work then goes to report_stream(), standard
    // error, so that it never mixes with the bytes.
    bool standard_output() const;
    std::ostream& report_stream() const;

private:
    std::string option_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // For a file that does not exist yet: its name in the folder identified
    // by device_ and inode_.
    std::string new_name_;
};

// A folder opened once, so that every file written into it lands in that
// folder even when its path is renamed or replaced meanwhile (`package
// extract -o DIR`).
class OutputDirectory {
public:
    // Creates the folder when it does not exist; the folder it goes into must.
    OutputDirectory(std::string option, std::filesystem::path path);
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // `name` must be one plain file name (no separator); the caller has
    // checked it. Returns the temporary name, to be passed to commit().
    // `mode` is the new file's permission bits.
    std::string stage(const std::string& name, std::span<const std::uint8_t> bytes,
                      mode_t mode = 0644);
    void commit(const std::string& temporary, const std::string& name);
    // Why `name` in the folder is something a file must not replace (a
    // directory, a device, a FIFO, a socket), if it is; so a caller can refuse
    // before it writes anything.
    std::optional<std::string> cannot_replace(const std::string& name) const;
    // Removes a staged file that will not be committed; never throws.
    void discard(const std::string& temporary) noexcept;

private:
    std::string option_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Refuses two outputs that name the same file: the second would silently
// overwrite the first.
void refuse_shared_outputs(const std::vector<const OutputFile*>& outputs);

} // namespace hidcfu::tools
