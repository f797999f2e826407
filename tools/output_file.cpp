/*
 * Decides how an output path may be written and then writes it, so that a regular file is replaced
 * whole or left alone. OutputFile resolves its path twice: in the constructor, to fail early and
 * record the file's identity, and again in write(), to act on what the path names by then. A
 * descriptor or device gets the bytes directly; anything else goes through an OutputDirectory,
 * which stages a temporary file and renames it into place. A successful stage() must be followed
 * by commit(), or by discard() if the file is given up or commit() fails. The directory's open
 * descriptor is shared by all these steps, which ties them to one folder.
 */
#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <iostream>

#include <fmt/format.h>

#include "platform/host/temporary_paths.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace fs = std::filesystem;

namespace {

// Takes the number as an argument so that a caller can copy errno before another call overwrites
// it.
std::string system_reason(int error) {
    return std::strerror(error);
}

// Owns one open descriptor and closes it on every way out of a scope, exceptions included. A
// negative value means there is nothing to close. Copying is barred because two owners would close
// the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close (lost write) is seen by the caller.
    int close() {
        int result = ::close(fd_);
        // Cleared even when close fails: Linux has released the number by then, and a second close
        // from the destructor could hit a descriptor opened since.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// One write call may take only part of the bytes, so the loop goes on from where it stopped: if 10
// of 16 are taken, the next call offers the last 6. An empty span makes no call at all.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& shown) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal arrived before any byte was taken; `done` is unchanged, so the same call is
        // repeated.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw ToolError(fmt::format("{}: cannot write: {}", shown, system_reason(errno)));
        }
        done += static_cast<std::size_t>(written);
    }
}

// Chosen by resolve() and acted on by OutputFile::write: stage and rename, open and write into, or
// use a descriptor that is already open.
enum class Way { replace, write_through, descriptor };

// How an output path is to be written, found out again right before the
// write, so a path that changed meanwhile is judged as it is then.
struct Target {
    Way way = Way::replace;
    // The file to write: the path itself, or the regular file a link leads to.
    fs::path file;
    bool exists = false;
    // The status of the existing file or, when `exists` is false, of the folder it would go into.
    // The constructor takes the identity from it and write() the permission bits.
    struct stat status {};
    // For a replace: the folder the file is in and its name there.
    fs::path folder;
    std::string name;
    // For a descriptor: the one this process already has open.
    int descriptor = -1;
};

// `/dev/stdout`, `/dev/fd/3`, `/proc/self/fd/3`: a descriptor the command was
// started with. Its bytes go to that descriptor itself: opening the name
// again would start at offset 0 over what is already written, and a
// redirection into a file would see that file replaced.
std::optional<int> descriptor_named(const fs::path& path) {
    // Only the spelling counts, so "./-" still names an ordinary file called "-".
    const std::string text = path.string();
    // "-" is standard output, as every single-file tool takes it.
    if (text == "-" || text == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (text == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        // One to four digits and nothing else: "/dev/fd/3" gives 3, while "/dev/fd/" and
        // "/dev/fd/12345" are treated as ordinary paths. The length limit also keeps std::stoi
        // from overflowing.
        if (text.size() > prefix.size() && text.size() <= prefix.size() + 4 &&
            text.compare(0, prefix.size(), prefix) == 0 &&
            text.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            return std::stoi(text.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

std::string shown(const std::string& option, const fs::path& path) {
    return fmt::format("{} {}", option, printable(path.string()));
}

// A bare "out.bin" has an empty parent path, which stat would refuse, so it becomes ".".
fs::path folder_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Builds the target for a replace, with `exists` still false and the folder's status; resolve()
// overwrites both when the file is already there.
Target existing_folder_target(const std::string& where, const fs::path& file) {
    Target target;
    target.file = file;
    target.folder = folder_of(file);
    target.name = file.filename().string();
    struct stat folder {};
    if (::stat(target.folder.c_str(), &folder) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw ToolError(fmt::format("{}: cannot write: the directory {} does not exist", where,
                                        printable(target.folder.string())));
        }
        if (error == ENOTDIR) {
            throw ToolError(fmt::format("{}: cannot write: {} is not a directory", where,
                                        printable(target.folder.string())));
        }
        throw ToolError(fmt::format("{}: cannot write: {}: {}", where,
                                    printable(target.folder.string()), system_reason(error)));
    }
    if (!S_ISDIR(folder.st_mode)) {
        throw ToolError(fmt::format("{}: cannot write: {} is not a directory", where,
                                    printable(target.folder.string())));
    }
    // Replacing creates and renames entries in the folder, so the folder's permissions decide, not
    // those of the file.
    if (::access(target.folder.c_str(), W_OK | X_OK) != 0) {
        throw ToolError(fmt::format("{}: cannot write into the directory {}: {}", where,
                                    printable(target.folder.string()), system_reason(errno)));
    }
    target.status = folder;
    return target;
}

// The order of the checks matters: descriptor names come before any file lookup, a link is
// followed before its type is judged, and what is left at the end can only be written through.
Target resolve(const std::string& option, const fs::path& path) {
    const std::string where = shown(option, path);
    if (path.empty()) {
        throw ToolError(fmt::format("{}: no file name given", option));
    }
    struct stat entry {};
    if (const auto descriptor = descriptor_named(path)) {
        // A descriptor that is closed, or open only for reading, is refused here and not at the
        // first write. The access mode is a value within a mask, not a single flag, hence
        // O_ACCMODE.
        if (::fstat(*descriptor, &entry) != 0 ||
            (::fcntl(*descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            throw ToolError(fmt::format("{}: cannot write: descriptor {} is not open for writing",
                                        where, *descriptor));
        }
        Target target;
        target.way = Way::descriptor;
        target.exists = true;
        target.status = entry;
        target.descriptor = *descriptor;
        return target;
    }
    // lstat does not follow a link, so a dangling one is found here and refused below instead of
    // passing for a new file.
    if (::lstat(path.c_str(), &entry) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(error)));
        }
        // "out/" ends in a separator and would leave an empty file name to create.
        if (!path.has_filename()) {
            throw ToolError(fmt::format("{}: names a directory, not a file", where));
        }
        // ENOENT can also mean that the folder is missing; this call finds that out and names the
        // folder.
        return existing_folder_target(where, path);
    }
    fs::path file = path;
    if (S_ISLNK(entry.st_mode)) {
        // Overwrites `entry` with the status of what the link leads to, so the checks below judge
        // the target.
        if (::stat(path.c_str(), &entry) != 0) {
            const int error = errno;
            throw ToolError(fmt::format(
                "{}: refused: it is a symbolic link {}", where,
                error == ENOENT ? "to a file that does not exist"
                : error == ELOOP
                    ? "that loops"
                    : fmt::format("that cannot be followed: {}", system_reason(error))));
        }
        if (S_ISREG(entry.st_mode)) {
            std::error_code failure;
            // The real path makes the rename land on the target, in the target's own folder, and
            // leaves the link in place.
            file = fs::canonical(path, failure);
            if (failure) {
                throw ToolError(fmt::format("{}: cannot follow the symbolic link: {}", where,
                                            failure.message()));
            }
        }
    }
    if (S_ISDIR(entry.st_mode)) {
        throw ToolError(fmt::format("{}: cannot write: it is a directory", where));
    }
    if (S_ISSOCK(entry.st_mode)) {
        throw ToolError(fmt::format("{}: refused: it is a socket, not a file", where));
    }
    if (S_ISREG(entry.st_mode)) {
        Target target = existing_folder_target(where, file);
        target.exists = true;
        target.status = entry;
        return target;
    }
    // A device or a FIFO.
    if (::access(path.c_str(), W_OK) != 0) {
        throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(errno)));
    }
    // The bytes go into the node itself, so its own write permission was checked and the folder's
    // plays no part.
    Target target;
    target.way = Way::write_through;
    target.file = path;
    target.exists = true;
    target.status = entry;
    return target;
}

void write_through(const std::string& where, const fs::path& path,
                   std::span<const std::uint8_t> bytes) {
    // Without O_CREAT, a node that has vanished is an error and not a new regular file. O_NOCTTY
    // keeps a terminal from becoming the controlling one. Opening a FIFO waits until it has a
    // reader.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(errno)));
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer is about the very file the bytes will
    // go to.
    if (::fstat(file.get(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        // It was a device or FIFO when the command started; writing into
        // whatever took its place without truncating would mix old and new.
        throw ToolError(fmt::format("{}: cannot write: it changed while the command ran", where));
    }
    write_all(file.get(), bytes, where);
    if (file.close() != 0) {
        throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(errno)));
    }
}

} // namespace

// Keeps only the identity, not the target. For an existing file new_name_ stays empty; for a new
// "a/x" the identity is that of folder "a" and new_name_ is "x".
OutputFile::OutputFile(std::string option, fs::path path)
    : option_(std::move(option)), path_(std::move(path)) {
    const Target target = resolve(option_, path_);
    device_ = target.status.st_dev;
    inode_ = target.status.st_ino;
    if (!target.exists) {
        new_name_ = target.name;
    }
}

bool OutputFile::standard_output() const {
    // An empty optional compares unequal, so ordinary paths give false; "/dev/fd/1" counts as
    // standard output too.
    return descriptor_named(path_) == STDOUT_FILENO;
}

std::ostream& OutputFile::report_stream() const {
    return standard_output() ? std::cerr : std::cout;
}

void OutputFile::write(std::span<const std::uint8_t> bytes) const {
    const Target target = resolve(option_, path_);
    const std::string where = shown(option_, path_);
    if (target.way == Way::descriptor) {
        // Written but not closed, since the descriptor belongs to the process.
        write_all(target.descriptor, bytes, where);
        return;
    }
    if (target.way == Way::write_through) {
        write_through(where, target.file, bytes);
        return;
    }
    OutputDirectory folder(option_, target.folder);
    // A replaced file keeps who may read it.
    const mode_t mode = target.exists ? (target.status.st_mode & 07777) : 0644;
    // Staging cleans up after its own failures, so it stays outside the try. The mode was stripped
    // of the file type bits: 0100640 becomes 0640.
    const std::string temporary = folder.stage(target.name, bytes, mode);
    try {
        folder.commit(temporary, target.name);
    } catch (...) {
        folder.discard(temporary);
        throw;
    }
}

bool OutputFile::same_file_as(const OutputFile& other) const {
    // The name tells apart two new files in one folder, which share device and inode. Hard links
    // to one file compare equal.
    return device_ == other.device_ && inode_ == other.inode_ && new_name_ == other.new_name_;
}

void refuse_shared_outputs(const std::vector<const OutputFile*>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // With j below i each pair is compared once: for three outputs, (1,0), (2,0) and (2,1).
        for (std::size_t j = 0; j < i; ++j) {
            if (outputs[i]->same_file_as(*outputs[j])) {
                throw ToolError(fmt::format(
                    "{}: refused: {} {} names the same file, and one output would overwrite "
                    "the other",
                    shown(outputs[i]->option(), outputs[i]->path()), outputs[j]->option(),
                    printable(outputs[j]->path().string())));
            }
        }
    }
}

OutputDirectory::OutputDirectory(std::string option, fs::path path)
    : option_(std::move(option)), path_(std::move(path)) {
    const std::string where = shown(option_, path_);
    if (path_.empty()) {
        throw ToolError(fmt::format("{}: no directory name given", option_));
    }
    // EEXIST is accepted whatever the name stands for; the open below turns away anything that is
    // not a directory.
    if (::mkdir(path_.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        if (error == ENOENT) {
            // "a/b/" names b too; its folder is a.
            const fs::path named = path_.has_filename() ? path_ : path_.parent_path();
            throw ToolError(
                fmt::format("{}: cannot create the directory: the directory {} does not exist",
                            where, printable(folder_of(named).string())));
        }
        throw ToolError(
            fmt::format("{}: cannot create the directory: {}", where, system_reason(error)));
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        throw ToolError(
            fmt::format("{}: cannot open the directory: {}", where,
                        error == ENOTDIR ? "it is not a directory" : system_reason(error)));
    }
}

OutputDirectory::~OutputDirectory() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The temporary file is made in the destination folder, so that the later rename stays within one
// directory.
std::string OutputDirectory::stage(const std::string& name, std::span<const std::uint8_t> bytes,
                                   mode_t mode) {
    const std::string where = shown(option_, path_ / name);
    for (unsigned attempt = 0;; ++attempt) {
        // For "out.bin" in process 4242 the first try is ".out.bin.4242-0.tmp".
        std::string temporary = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), attempt);
        FileDescriptor file(::openat(fd_, temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        // O_EXCL makes a taken name fail instead of being reused. Attempts 0 to 100 are made, then
        // the error is reported.
        if (file.get() < 0 && errno == EEXIST && attempt < 100) {
            continue;
        }
        if (file.get() < 0) {
            throw ToolError(fmt::format("{}: cannot create a temporary file beside it: {}", where,
                                        system_reason(errno)));
        }
        platform::host::remember_temporary(path_ / temporary);
        try {
            // The creation mask narrows `mode`; a replaced file keeps its own.
            if (::fchmod(file.get(), mode) != 0) {
                throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(errno)));
            }
            write_all(file.get(), bytes, where);
            // Checked before the name is returned, so a file whose close failed is never
            // committed.
            if (file.close() != 0) {
                throw ToolError(fmt::format("{}: cannot write: {}", where, system_reason(errno)));
            }
        } catch (...) {
            discard(temporary);
            throw;
        }
        return temporary;
    }
}

void OutputDirectory::commit(const std::string& temporary, const std::string& name) {
    // Both names are relative to the open folder, and the rename swaps the file in one step. On
    // failure the temporary file is still there for the caller to discard.
    const int renamed = ::renameat(fd_, temporary.c_str(), fd_, name.c_str());
    if (renamed == 0) {
        platform::host::forget_temporary(path_ / temporary);
    }
    if (renamed != 0) {
        throw ToolError(fmt::format("{}: cannot write: {}", shown(option_, path_ / name),
                                    system_reason(errno)));
    }
}

std::optional<std::string> OutputDirectory::cannot_replace(const std::string& name) const {
    struct stat status {};
    if (::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Usually nothing has this name yet. Other errors also give no reason here.
        return std::nullopt;
    }
    // A link is replaced, not followed: what a package names must land in
    // this directory, not wherever a link in it leads.
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
        return std::nullopt;
    }
    return S_ISDIR(status.st_mode)    ? "a directory"
           : S_ISFIFO(status.st_mode) ? "a FIFO"
           : S_ISSOCK(status.st_mode) ? "a socket"
                                      : "a device";
}

void OutputDirectory::discard(const std::string& temporary) noexcept {
    ::unlinkat(fd_, temporary.c_str(), 0);
    // Building the path can throw, which would end the program in a noexcept function.
    try {
        platform::host::forget_temporary(path_ / temporary);
    } catch (...) {
        // Only a path left to remove twice; removing it again does no harm.
    }
}

} // namespace hidcfu::tools
