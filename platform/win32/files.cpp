// Files over POSIX descriptors, with Windows share modes honoured between the
// opens made through this stand-in.
//
// Share modes matter to the driver: an image file held open for writing by a
// tool without FILE_SHARE_READ must make the driver's open fail exactly as it
// would on Windows. POSIX has no such notion, so every open registers its
// access and share mode under the file's identity (device and inode) and new
// opens are checked against the registered ones.
#include "platform/win32/faults.h"
#include "platform/win32/handles.h"
#include "platform/win32/paths.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace hidcfu::platform {

namespace {

// Documented Windows values the driver never tests for, so windows.h does not
// carry them.
constexpr DWORD kErrorWriteFault = 29;
constexpr DWORD kErrorReadFault = 30;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorAlreadyExists = 183;
// What Windows answers for a name that leads to no file it can open as one
// (our FIFOs, sockets and device nodes have no place on its volumes), and for
// links it cannot resolve.
constexpr DWORD kErrorCantAccessFile = 1920;
constexpr DWORD kErrorCantResolveFilename = 1921;

struct FileIdentity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileIdentity&) const = default;
};

struct OpenRecord {
    DWORD access;
    DWORD share;
};

class ShareTable {
public:
    using Ticket = std::list<OpenRecord>::iterator;

    // Registers an open unless it conflicts with one already registered.
    std::optional<Ticket> admit(const FileIdentity& id, OpenRecord open) {
        std::lock_guard lock(mutex_);
        auto& opens = files_[id];
        for (const OpenRecord& held : opens) {
            if (!compatible(held, open)) {
                return std::nullopt;
            }
        }
        opens.push_back(open);
        return std::prev(opens.end());
    }

    void release(const FileIdentity& id, Ticket ticket) {
        std::lock_guard lock(mutex_);
        auto found = files_.find(id);
        if (found == files_.end()) {
            return;
        }
        found->second.erase(ticket);
        if (found->second.empty()) {
            files_.erase(found);
        }
    }

private:
    // Each side must share what the other side wants to do. An open that asks
    // for neither reading nor writing only looks at the file's metadata: as on
    // Windows it is left out of the check both ways, so it is admitted beside
    // an exclusive open and its own share mode holds nobody off.
    static bool compatible(const OpenRecord& a, const OpenRecord& b) {
        if (!touches_data(a.access) || !touches_data(b.access)) {
            return true;
        }
        return allows(a.share, b.access) && allows(b.share, a.access);
    }
    static bool touches_data(DWORD access) {
        return (access & (GENERIC_READ | GENERIC_WRITE)) != 0;
    }
    static bool allows(DWORD share, DWORD access) {
        if ((access & GENERIC_READ) != 0 && (share & FILE_SHARE_READ) == 0) {
            return false;
        }
        if ((access & GENERIC_WRITE) != 0 && (share & FILE_SHARE_WRITE) == 0) {
            return false;
        }
        return true;
    }

    std::mutex mutex_; // a leaf lock
    std::map<FileIdentity, std::list<OpenRecord>> files_;
};

ShareTable& share_table() {
    static ShareTable* const instance = new ShareTable;
    return *instance;
}

class File final : public handles::Object {
public:
    File(int fd, FileIdentity id, ShareTable::Ticket ticket, DWORD access)
        : fd_(fd), id_(id), ticket_(ticket), access_(access) {}
    ~File() override {
        ::close(fd_);
        share_table().release(id_, ticket_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const char* kind_name() const override { return "file"; }

    int fd() const { return fd_; }
    bool can_read() const { return (access_ & GENERIC_READ) != 0; }
    bool can_write() const { return (access_ & GENERIC_WRITE) != 0; }
    // Reads and writes on one handle share its file position.
    std::mutex& position_lock() { return position_lock_; }

private:
    const int fd_;
    const FileIdentity id_;
    const ShareTable::Ticket ticket_;
    const DWORD access_;
    std::mutex position_lock_;
};

bool parent_exists(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return true; // relative to the working directory, which exists
    }
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

DWORD error_from_errno(int error, const std::string& path) {
    switch (error) {
    case ENOENT:
        return parent_exists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ELOOP:
        return kErrorCantResolveFilename;
    case ENAMETOOLONG:
    case EILSEQ:
        return ERROR_INVALID_NAME;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

HANDLE fail_open(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE open_file(LPCWSTR name, DWORD access, DWORD share, DWORD disposition) {
    if (name == nullptr) {
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    if ((access & ~(GENERIC_READ | GENERIC_WRITE)) != 0) {
        // Only the generic rights mean anything to these files.
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    if ((share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    const auto utf8 = text::to_utf8(std::u16string_view(name, text::length(name)));
    if (!utf8) {
        return fail_open(ERROR_INVALID_NAME);
    }
    if (utf8->empty()) {
        return fail_open(ERROR_PATH_NOT_FOUND);
    }
    const std::string path = paths::host_path(*utf8);

    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) {
        return fail_open(ERROR_INVALID_PARAMETER);
    }
    int flags = O_CLOEXEC;
    // Truncation waits for the share check, so it needs a writable
    // descriptor even when the handle itself only reads.
    if ((access & GENERIC_WRITE) != 0 || truncates) {
        flags |= (access & GENERIC_READ) != 0 || truncates ? O_RDWR : O_WRONLY;
    } else if (access == 0 && disposition == OPEN_EXISTING) {
        // An open for no access reads metadata only, so it must succeed where
        // reading would be denied: a path descriptor answers fstat and nothing
        // else.
        flags |= O_PATH;
    } else {
        flags |= O_RDONLY;
    }
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    default:
        break;
    }

    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    // Not blocking: a FIFO would hold the open until some writer came.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        return fail_open(errno == ENXIO ? kErrorCantAccessFile : error_from_errno(errno, path));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return fail_open(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail_open(kErrorCantAccessFile);
    }
    if ((flags & O_PATH) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return fail_open(ERROR_ACCESS_DENIED);
    }
    const FileIdentity id{info.st_dev, info.st_ino};
    const auto ticket = share_table().admit(id, OpenRecord{access, share});
    if (!ticket) {
        ::close(fd);
        return fail_open(ERROR_SHARING_VIOLATION);
    }
    std::shared_ptr<File> file;
    try {
        file = std::make_shared<File>(fd, id, *ticket, access);
    } catch (...) {
        ::close(fd);
        share_table().release(id, *ticket);
        throw;
    }
    if (truncates && ::ftruncate(fd, 0) != 0) {
        return fail_open(error_from_errno(errno, path));
    }
    HANDLE handle = handles::insert(std::move(file));
    if (handle == nullptr) {
        return fail_open(ERROR_TOO_MANY_OPEN_FILES);
    }
    const bool reports_existing =
        existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(reports_existing ? kErrorAlreadyExists : ERROR_SUCCESS);
    return handle;
}

} // namespace

std::string paths::host_path(std::string_view path) {
    std::string mapped(path);
    std::replace(mapped.begin(), mapped.end(), '\\', '/');
    return mapped;
}

} // namespace hidcfu::platform

using namespace hidcfu::platform;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // Attributes, flags and templates have no effect on a POSIX file here.
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    UNREFERENCED_PARAMETER(dwFlagsAndAttributes);
    UNREFERENCED_PARAMETER(hTemplateFile);
    try {
        if (faults::should_fail("CreateFileW")) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return INVALID_HANDLE_VALUE;
        }
        return open_file(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    try {
        auto file = handles::lookup_as<File>(hFile);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (lpFileSize == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (faults::should_fail("GetFileSizeEx")) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        struct stat info {};
        if (::fstat(file->fd(), &info) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        lpFileSize->QuadPart = static_cast<LONGLONG>(info.st_size);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    try {
        auto file = handles::lookup_as<File>(hFile);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Only synchronous reads exist here, and a synchronous read must say
        // where to put its count.
        if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr ||
            (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *lpNumberOfBytesRead = 0;
        if (!file->can_read()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (faults::should_fail("ReadFile")) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        std::lock_guard position(file->position_lock());
        auto* destination = static_cast<unsigned char*>(lpBuffer);
        DWORD total = 0;
        // A POSIX read may return less than asked before the end of the file;
        // a synchronous ReadFile returns short only at the end.
        while (total < nNumberOfBytesToRead) {
            const ssize_t got = ::read(file->fd(), destination + total,
                                       static_cast<std::size_t>(nNumberOfBytesToRead - total));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *lpNumberOfBytesRead = total;
                SetLastError(kErrorReadFault);
                return FALSE;
            }
            if (got == 0) {
                break;
            }
            total += static_cast<DWORD>(got);
        }
        *lpNumberOfBytesRead = total;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    try {
        auto file = handles::lookup_as<File>(hFile);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
            (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *lpNumberOfBytesWritten = 0;
        if (!file->can_write()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        std::lock_guard position(file->position_lock());
        const auto* source = static_cast<const unsigned char*>(lpBuffer);
        DWORD total = 0;
        while (total < nNumberOfBytesToWrite) {
            const ssize_t put = ::write(file->fd(), source + total,
                                        static_cast<std::size_t>(nNumberOfBytesToWrite - total));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *lpNumberOfBytesWritten = total;
                SetLastError(errno == ENOSPC ? kErrorDiskFull : kErrorWriteFault);
                return FALSE;
            }
            total += static_cast<DWORD>(put);
        }
        *lpNumberOfBytesWritten = total;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

} // extern "C"
