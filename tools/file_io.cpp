#include "tools/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

std::string system_reason(int error) {
    return std::strerror(error);
}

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
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& shown_name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw ToolError(fmt::format("{}: cannot write: {}", shown_name, system_reason(errno)));
        }
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError(fmt::format("{}: cannot read: it is a directory", path.string()));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ToolError(fmt::format("{}: cannot read: {}", path.string(), system_reason(errno)));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ToolError(fmt::format("{}: cannot read: {}", path.string(), system_reason(errno)));
    }
    return bytes;
}

void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    if (path.filename().empty()) {
        throw ToolError(fmt::format("{}: cannot write: no file name", path.string()));
    }
    OutputDirectory out(directory);
    std::string name = path.filename().string();
    std::string temporary = out.stage(name, bytes);
    try {
        out.commit(temporary, name);
    } catch (...) {
        out.discard(temporary);
        throw;
    }
}

OutputDirectory::OutputDirectory(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code error;
    std::filesystem::create_directories(path_, error);
    if (error) {
        throw ToolError(
            fmt::format("{}: cannot create the directory: {}", path_.string(), error.message()));
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        throw ToolError(
            fmt::format("{}: cannot open the directory: {}", path_.string(), system_reason(errno)));
    }
}

OutputDirectory::~OutputDirectory() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string OutputDirectory::stage(const std::string& name, std::span<const std::uint8_t> bytes) {
    std::string shown = (path_ / name).string();
    for (unsigned attempt = 0;; ++attempt) {
        std::string temporary = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), attempt);
        FileDescriptor file(::openat(fd_, temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.get() < 0 && errno == EEXIST && attempt < 100) {
            continue;
        }
        if (file.get() < 0) {
            throw ToolError(fmt::format("{}: cannot create a temporary file beside it: {}", shown,
                                        system_reason(errno)));
        }
        try {
            write_all(file.get(), bytes, shown);
            if (file.close() != 0) {
                throw ToolError(fmt::format("{}: cannot write: {}", shown, system_reason(errno)));
            }
        } catch (...) {
            discard(temporary);
            throw;
        }
        return temporary;
    }
}

void OutputDirectory::commit(const std::string& temporary, const std::string& name) {
    if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
        throw ToolError(
            fmt::format("{}: cannot write: {}", (path_ / name).string(), system_reason(errno)));
    }
}

bool OutputDirectory::cannot_replace(const std::string& name) const {
    struct stat status {};
    return ::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

void OutputDirectory::discard(const std::string& temporary) noexcept {
    ::unlinkat(fd_, temporary.c_str(), 0);
}

} // namespace hidcfu::tools
