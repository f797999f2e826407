/*
 * Opens a path without blocking, checks through the open descriptor that it is a regular file, and
 * reads it into memory up to a bound. The two readers share the opening and reading helpers, and
 * failures those report are thrown with the path in front. The plain check uses the same opening
 * step but returns the reason as text instead of throwing it.
 */
#include "platform/host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hidcfu::platform::host {

namespace {

// Closes the descriptor on every way out, exceptions included. It accepts -1 as holding nothing,
// and cannot be copied, as two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Gives the start of a message for a file already known not to be regular; the last line catches
// whatever the tests above do not name.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "it is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "it is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "it is a device";
    }
    return "it is not a regular file";
}

std::string open_reason(int error) {
    return std::strerror(error);
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    throw InputFileError(path.string() + ": " + what);
}

// Opens without blocking, so a FIFO is seen for what it is instead of
// waiting forever for a writer. Gives the descriptor of a regular file, or
// why the path is none (the descriptor is then -1).
std::string open_regular(const std::filesystem::path& path, int& fd, struct stat& status) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return open_reason(errno);
    }
    std::string problem;
    // Asks about the descriptor, not the path, so the file checked is the file read even if the
    // path is replaced in between.
    if (::fstat(fd, &status) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        problem = kind_of(status.st_mode) + ", not a regular file";
    }
    // No owner exists yet, so the descriptor is closed by hand. The reason is already text by now,
    // so an errno changed by close cannot spoil it.
    if (!problem.empty()) {
        ::close(fd);
        fd = -1;
    }
    return problem;
}

// The caller owns the descriptor returned and must wrap it at once; `status` is then filled in.
int open_regular_or_fail(const std::filesystem::path& path, struct stat& status) {
    int fd = -1;
    const std::string problem = open_regular(path, fd, status);
    if (fd < 0) {
        fail(path, "cannot read: " + problem);
    }
    return fd;
}

// Reads up to `count` bytes; fewer only at the end of the file. Memory grows
// with what is read, from the size the file said it had.
std::vector<std::uint8_t> read_up_to(int fd, const std::filesystem::path& path, std::uint64_t count,
                                     std::uint64_t expected) {
    // The spare byte lets the end of the file be seen without growing: for 100 bytes and a count
    // of 1001 the buffer has 101, the first read may fill 100, and the next finds the end.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(count, expected + 1)));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done >= count) {
                break;
            }
            // Reached when the file holds more than its size said, as files under /proc that
            // report 0 do. A full buffer of 1 byte grows to 4098, but never past `count`.
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, done * 2 + 4096)));
        }
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the read before any byte arrived, so it is simply tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail(path, std::string("cannot read: ") + std::strerror(errno));
        }
        // Zero means end of file only because the buffer has room at this point; a request for
        // zero bytes would return the same.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::string too_large(std::uint64_t size, std::uint64_t limit, std::string_view what) {
    return std::to_string(size) + " bytes, larger than the " + std::to_string(limit) + " bytes " +
           std::string(what) + " can be; it is not read";
}

} // namespace

std::vector<std::uint8_t> read_input_file(const std::filesystem::path& path, std::uint64_t limit,
                                          std::string_view what) {
    struct stat status {};
    Descriptor file(open_regular_or_fail(path, status));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A file of exactly `limit` bytes is accepted.
    if (size > limit) {
        fail(path, too_large(size, limit, what));
    }
    // One byte past the limit shows a file that grew since its size was read.
    std::vector<std::uint8_t> bytes = read_up_to(file.get(), path, limit + 1, size);
    // With a limit of 4096 at most 4097 bytes are read, and getting all of them proves the excess.
    // A file that grew but stayed within the limit is returned as read.
    if (bytes.size() > limit) {
        fail(path, "it grew while being read past " + std::to_string(limit) + " bytes, the most " +
                       std::string(what) + " holds");
    }
    return bytes;
}

// Sets no limit on the file's size, as memory is bounded by `count`. A count of 0 gives the size
// with no bytes.
InputPrefix read_input_prefix(const std::filesystem::path& path, std::size_t count) {
    struct stat status {};
    Descriptor file(open_regular_or_fail(path, status));
    InputPrefix prefix;
    prefix.size = static_cast<std::uint64_t>(status.st_size);
    prefix.bytes = read_up_to(file.get(), path, count, prefix.size);
    return prefix;
}

std::optional<std::string> not_a_regular_file(const std::filesystem::path& path) {
    struct stat status {};
    int fd = -1;
    std::string problem = open_regular(path, fd, status);
    // Closes the descriptor when the check succeeded; after a failure it holds -1 and does
    // nothing. The answer describes the moment of the call only, and the readers above check again
    // for themselves.
    Descriptor file(fd);
    if (fd >= 0) {
        return std::nullopt;
    }
    return problem;
}

} // namespace hidcfu::platform::host
