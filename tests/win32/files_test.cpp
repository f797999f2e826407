/*
 * Checks the Win32 file calls against real files in a scratch directory. Tests usually prepare and
 * inspect contents through host streams and exercise CreateFileW, ReadFile, WriteFile and
 * GetFileSizeEx on the same files, so the two views check each other. A refused call is judged by
 * its return value and then by GetLastError, which has to be read before another platform call can
 * change it. Share modes last as long as a handle is open, so where and when handles close is part
 * of what many tests check.
 */
#include "platform/scratch_directory.h"
#include "platform/win32/handles.h"
#include "platform/win32/text.h"
#include "win32_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory and the helpers that name a file in it from both
// sides: wide_path for the calls under test, host_path for the standard library.
class FileTest : public VirtualTimeTest {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the scratch directory exists
        // only while the base fixture is in place.
        VirtualTimeTest::SetUp();
        scratch_.emplace("hidcfu-files");
        dir_ = scratch_->path();
    }
    void TearDown() override {
        scratch_.reset();
        VirtualTimeTest::TearDown();
    }

    // The path the driver would pass: UTF-16, with Windows separators.
    std::u16string wide_path(const std::string& name) const {
        std::string path = (dir_ / name).string();
        for (char& c : path) {
            if (c == '/') {
                c = '\\';
            }
        }
        // The result is dereferenced unchecked, so a name passed here must be convertible to
        // UTF-16. A test that wants a malformed name appends to the returned string instead.
        return *text::to_utf16(path);
    }
    fs::path host_path(const std::string& name) const { return dir_ / name; }

    // Goes round the calls under test, so a file's starting content does not depend on WriteFile.
    // An existing file is replaced.
    void write_host_file(const std::string& name, const std::string& content) const {
        std::ofstream out(host_path(name), std::ios::binary);
        out << content;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read_host_file(const std::string& name) const {
        std::ifstream in(host_path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Turns INVALID_HANDLE_VALUE into null, so tests compare the result with nullptr whatever the
    // cause of the failure and then ask GetLastError. A temporary result closes its handle at the
    // end of the full expression, and its share mode ends with it.
    ScopedHandle open(const std::string& name, DWORD access, DWORD share,
                      DWORD disposition = OPEN_EXISTING) const {
        const std::u16string path = wide_path(name);
        HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        return ScopedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
    }

    // Optional so that SetUp and TearDown, rather than the fixture's constructor and destructor,
    // decide the directory's lifetime. dir_ is a plain path and does not keep the directory alive.
    std::optional<hidcfu::ScratchDirectory> scratch_;
    fs::path dir_;
};

std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 251 term keeps the bytes from repeating every 256 positions: index 0 gives 0,
        // while index 256 gives 0 from the product plus 1. Data read from an offset wrong by 256
        // would therefore not match.
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

TEST_F(FileTest, ReadsAWholeFileThroughWindowsSeparators) {
    const std::string content = pattern_bytes(300'001);
    write_host_file("image.bin", content);
    ScopedHandle file = open("image.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file.get(), nullptr) << GetLastError();

    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(content.size()));

    std::string read(content.size(), '\0');
    DWORD first = 0;
    // Moves the file position to 1000, so the next read must deliver the remaining 299001 bytes.
    // That fills the string exactly, although the second request names a far larger size.
    ASSERT_TRUE(ReadFile(file.get(), read.data(), 1000, &first, nullptr));
    EXPECT_EQ(first, 1000u);
    DWORD rest = 0;
    // Asking for more than remains returns what remains.
    ASSERT_TRUE(ReadFile(file.get(), read.data() + first, 0x7FFFFFFF, &rest, nullptr));
    EXPECT_EQ(first + rest, content.size());
    EXPECT_EQ(read, content);

    // Starts at 99 to prove that the call writes the count: a read at the end of the file succeeds
    // and reports 0 bytes.
    DWORD at_end = 99;
    EXPECT_TRUE(ReadFile(file.get(), read.data(), 10, &at_end, nullptr));
    EXPECT_EQ(at_end, 0u);
}

TEST_F(FileTest, OpenFailuresNameTheirCause) {
    // Windows' answers for what its volumes cannot hold and for a link that
    // does not resolve; the driver never tests them by value.
    constexpr DWORD kErrorCantAccessFile = 1920;
    constexpr DWORD kErrorCantResolveFilename = 1921;
    fs::create_directory(host_path("dir"));
    write_host_file("present", "x");
    ASSERT_EQ(::mkfifo(host_path("fifo").c_str(), 0600), 0);
    // The link's target is its own name, so following it never arrives at a file.
    fs::create_symlink("loop", host_path("loop"));
    fs::create_symlink("/dev/zero", host_path("zero"));
    struct Case {
        const char* name;
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD expected;
    };
    const std::vector<Case> cases = {
        {"missing file", "absent.bin", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing directory", "nodir/absent.bin", GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"file used as a directory", "present/x", GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"a directory", "dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        // A FIFO without a writer would hold the open (and the driver's
        // worker) forever; a device never ends.
        {"a FIFO", "fifo", GENERIC_READ, OPEN_EXISTING, kErrorCantAccessFile},
        {"a FIFO opened to write", "fifo", GENERIC_WRITE, OPEN_EXISTING, kErrorCantAccessFile},
        {"a device through a link", "zero", GENERIC_READ, OPEN_EXISTING, kErrorCantAccessFile},
        {"a link that loops", "loop", GENERIC_READ, OPEN_EXISTING, kErrorCantResolveFilename},
        {"create new over existing", "present", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"truncate missing", "absent.bin", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {"unknown disposition", "present", GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = wide_path(c.path);
        // Clears the value left by the previous case, which could otherwise pass for this one's
        // error: several neighbouring cases expect the same code.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileW(path.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.expected);
    }
    // The refused CREATE_NEW and the unknown disposition both named this file, and neither may
    // have changed it.
    EXPECT_EQ(read_host_file("present"), "x");
}

TEST_F(FileTest, PermissionDeniedIsAccessDenied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the superuser";
    }
    write_host_file("locked", "secret");
    // Removes the owner's rights too, so the refusal comes from the host's permission check and
    // not from a share mode.
    fs::permissions(host_path("locked"), fs::perms::none);
    EXPECT_EQ(open("locked", GENERIC_READ, FILE_SHARE_READ).get(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Admission needs agreement both ways: the second open's access must be in the first's share mode,
// and the first's access in the second's. A writer sharing read (W, SR) followed by a reader
// sharing read (R, SR) fails on the second half, because the reader does not share write; with SR
// | SW it is admitted. An open with no access takes no part on either side.
TEST_F(FileTest, ShareModesDecideWhetherASecondOpenIsAdmitted) {
    constexpr DWORD R = GENERIC_READ;
    constexpr DWORD W = GENERIC_WRITE;
    constexpr DWORD SR = FILE_SHARE_READ;
    constexpr DWORD SW = FILE_SHARE_WRITE;
    struct Case {
        const char* name;
        DWORD first_access, first_share;
        DWORD second_access, second_share;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"two shared readers", R, SR, R, SR, true},
        {"writer sharing nothing refuses a reader", W, 0, R, SR, false},
        {"reader must share write with a writer", W, SR, R, SR, false},
        {"reader sharing write joins a writer", W, SR, R, SR | SW, true},
        {"reader not sharing write refuses a writer", R, SR, W, SR | SW, false},
        {"writer must share read with a reader", R, SR | SW, W, SW, false},
        {"writer sharing read joins a reader", R, SR | SW, W, SR | SW, true},
        {"exclusive reader refuses a reader", R, 0, R, SR, false},
        {"open for no access passes any share", R, 0, 0, 0, true},
        {"open for no access beside a writer", W, 0, 0, 0, true},
        {"no-access open sharing nothing admits a reader", 0, 0, R, SR, true},
        {"no-access open sharing nothing admits a writer", 0, 0, W, 0, true},
    };
    write_host_file("shared", "content");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both handles close at the end of the round, so the next case meets a file with no share
        // modes in force.
        ScopedHandle first = open("shared", c.first_access, c.first_share);
        ASSERT_NE(first.get(), nullptr);
        ScopedHandle second = open("shared", c.second_access, c.second_share);
        EXPECT_EQ(second.get() != nullptr, c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
    }
}

TEST_F(FileTest, OpenForNoAccessAnswersTheSizeButReadsNothing) {
    write_host_file("image.bin", "payload");
    if (::geteuid() != 0) {
        // Metadata stays reachable where reading is denied.
        fs::permissions(host_path("image.bin"), fs::perms::none);
    }
    // Shares nothing and asks for no access: enough for the size, which is 7 for "payload", but
    // not for the content.
    ScopedHandle file = open("image.bin", 0, 0);
    ASSERT_NE(file.get(), nullptr) << GetLastError();
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 7);
    char byte = 0;
    DWORD got = 99;
    EXPECT_FALSE(ReadFile(file.get(), &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The failed read must also set the count to 0, replacing the 99 put there beforehand.
    EXPECT_EQ(got, 0u);
}

TEST_F(FileTest, ShareModesFollowTheFileNotItsNameAndEndWithTheHandle) {
    write_host_file("image.bin", "payload");
    // A second name for the same file. Opening it must meet the writer's share mode, which a check
    // by path alone would miss.
    fs::create_symlink(host_path("image.bin"), host_path("alias.bin"));
    write_host_file("other.bin", "other");

    ScopedHandle writer = open("image.bin", GENERIC_WRITE, 0);
    ASSERT_NE(writer.get(), nullptr);
    EXPECT_EQ(open("alias.bin", GENERIC_READ, FILE_SHARE_READ).get(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The exclusive writer holds back its own file only; another file in the same directory still
    // opens.
    EXPECT_NE(open("other.bin", GENERIC_READ, FILE_SHARE_READ).get(), nullptr);

    // Closing the writer is the only change before the alias is tried again, so the handle alone
    // was what refused it.
    writer.reset();
    EXPECT_NE(open("alias.bin", GENERIC_READ, FILE_SHARE_READ).get(), nullptr);
}

TEST_F(FileTest, RefusedCreateAlwaysLeavesTheFileAlone) {
    write_host_file("image.bin", "keep me");
    ScopedHandle reader = open("image.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader.get(), nullptr);
    // The reader does not share write, so this open is refused. The share check has to come before
    // CREATE_ALWAYS empties the file, or the refusal would already have cost the content.
    EXPECT_EQ(open("image.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS).get(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(read_host_file("image.bin"), "keep me");
}

TEST_F(FileTest, DispositionsCreateKeepOrTruncate) {
    struct Case {
        const char* name;
        bool exists_before;
        DWORD disposition;
        std::string content_after;
    };
    const std::vector<Case> cases = {
        {"create new", false, CREATE_NEW, ""},
        {"create always over existing", true, CREATE_ALWAYS, ""},
        {"create always, missing", false, CREATE_ALWAYS, ""},
        {"open always keeps content", true, OPEN_ALWAYS, "old"},
        {"open always creates", false, OPEN_ALWAYS, ""},
        {"open existing keeps content", true, OPEN_EXISTING, "old"},
        {"truncate existing", true, TRUNCATE_EXISTING, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error_code overload reports trouble without throwing. In the first case there is no
        // file to remove yet, which is fine.
        std::error_code ignored;
        fs::remove(host_path("f"), ignored);
        if (c.exists_before) {
            write_host_file("f", "old");
        }
        // Asks for write access in each case because truncating an existing file requires it.
        ScopedHandle file = open("f", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        ASSERT_NE(file.get(), nullptr) << GetLastError();
        // Closed before the content is read back, so the check sees the file as the open and close
        // left it.
        file.reset();
        EXPECT_EQ(read_host_file("f"), c.content_after);
    }
}

TEST_F(FileTest, WriteThenReadBackAndAccessIsChecked) {
    ScopedHandle writer = open("out.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(writer.get(), nullptr);
    const std::string content = pattern_bytes(5000);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.get(), content.data(), static_cast<DWORD>(content.size()),
                          &written, nullptr));
    EXPECT_EQ(written, content.size());
    char byte = 0;
    DWORD got = 0;
    // The handle was opened for writing only. The refusal comes from the access given at open, not
    // from the file, which opens for reading further down.
    EXPECT_FALSE(ReadFile(writer.get(), &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    writer.reset();
    EXPECT_EQ(read_host_file("out.bin"), content);

    ScopedHandle reader = open("out.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader.get(), nullptr);
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, BadArgumentsAndHandlesAreRefused) {
    write_host_file("f", "abc");
    ScopedHandle file = open("f", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file.get(), nullptr);
    ScopedHandle event = make_event(true, false);
    // Released from its owner and closed by hand, so the stale value stays usable and is not
    // closed a second time by a destructor. The opens in the table are all refused, so none of
    // them can bring the value back into use.
    HANDLE closed = open("f", GENERIC_READ, FILE_SHARE_READ).release();
    CloseHandle(closed);
    char buffer[4];
    DWORD got = 0;
    LARGE_INTEGER size{};

    struct Call {
        const char* name;
        // Returns true when the call reported failure in its own way, since FALSE, WAIT_FAILED and
        // INVALID_HANDLE_VALUE all occur in the table.
        std::function<bool()> fails;
        DWORD expected;
    };
    const std::vector<Call> calls = {
        {"overlapped read",
         [&] {
             // Only a non-null pointer matters here. The buffer is shorter than an OVERLAPPED, so
             // the call must refuse it without looking inside.
             return ReadFile(file.get(), buffer, 1, &got, reinterpret_cast<LPOVERLAPPED>(buffer)) ==
                    FALSE;
         },
         ERROR_INVALID_PARAMETER},
        {"no count", [&] { return ReadFile(file.get(), buffer, 1, nullptr, nullptr) == FALSE; },
         ERROR_INVALID_PARAMETER},
        {"no size", [&] { return GetFileSizeEx(file.get(), nullptr) == FALSE; },
         ERROR_INVALID_PARAMETER},
        {"read an event", [&] { return ReadFile(event.get(), buffer, 1, &got, nullptr) == FALSE; },
         ERROR_INVALID_HANDLE},
        {"size of an event", [&] { return GetFileSizeEx(event.get(), &size) == FALSE; },
         ERROR_INVALID_HANDLE},
        {"read a closed file", [&] { return ReadFile(closed, buffer, 1, &got, nullptr) == FALSE; },
         ERROR_INVALID_HANDLE},
        {"set a file", [&] { return SetEvent(file.get()) == FALSE; }, ERROR_INVALID_HANDLE},
        {"wait on a file", [&] { return WaitForSingleObject(file.get(), 0) == WAIT_FAILED; },
         ERROR_INVALID_HANDLE},
        {"read the invalid handle",
         [&] { return ReadFile(INVALID_HANDLE_VALUE, buffer, 1, &got, nullptr) == FALSE; },
         ERROR_INVALID_HANDLE},
        {"null name",
         [&] {
             return CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                    INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_PARAMETER},
        {"empty name",
         [&] {
             return CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                    INVALID_HANDLE_VALUE;
         },
         ERROR_PATH_NOT_FOUND},
        {"unpaired surrogate in the name",
         [&] {
             // A high surrogate at the end of the string has no partner, so the name is not valid
             // UTF-16. The file "f" exists, which shows that the name's form is refused, not its
             // absence.
             const std::u16string name = wide_path("f") + u'\xD800';
             return CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr) == INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_NAME},
        {"specific access right",
         [&] {
             constexpr DWORD kFileReadData = 0x0001;
             return CreateFileW(wide_path("f").c_str(), kFileReadData, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_PARAMETER},
        {"unknown share bit",
         [&] {
             // The bit 0x8 lies outside read (1), write (2) and delete (4). It is joined to a
             // valid share mode so that it alone causes the refusal.
             return CreateFileW(wide_path("f").c_str(), GENERIC_READ, FILE_SHARE_READ | 0x8,
                                nullptr, OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_PARAMETER},
        {"truncate without write access",
         [&] {
             // Truncation needs GENERIC_WRITE. The arguments must be checked before the file is
             // touched, which the content check at the end of the test confirms.
             return CreateFileW(wide_path("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                TRUNCATE_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_PARAMETER},
        {"size of a closed file", [&] { return GetFileSizeEx(closed, &size) == FALSE; },
         ERROR_INVALID_HANDLE},
        {"close a closed file", [&] { return CloseHandle(closed) == FALSE; }, ERROR_INVALID_HANDLE},
        {"write an event", [&] { return WriteFile(event.get(), "x", 1, &got, nullptr) == FALSE; },
         ERROR_INVALID_HANDLE},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(call.fails());
        EXPECT_EQ(GetLastError(), call.expected);
    }
    EXPECT_EQ(read_host_file("f"), "abc"); // the refused truncation left it alone
}

// Fails each of open, size and read once in turn, then repeats the failed step. An injected
// failure must leave nothing behind that spoils the retry.
TEST_F(FileTest, InjectedFileFaultsFailOnlyTheChosenCall) {
    write_host_file("f", "abcdef");
    const std::u16string path = wide_path("f");
    char buffer[6];
    DWORD got = 0;
    LARGE_INTEGER size{};
    HANDLE file = INVALID_HANDLE_VALUE;
    // Stores the handle in the shared variable that the other two steps use, so the steps only
    // work in table order.
    const auto open_file = [&] {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != INVALID_HANDLE_VALUE;
    };
    const auto size_file = [&] { return GetFileSizeEx(file, &size) != FALSE; };
    const auto read_file = [&] {
        // Requiring all 6 bytes also proves that an injected failure leaves the file position
        // alone: had the failed read consumed anything, the retry would come up short.
        return ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE && got == 6;
    };
    struct Step {
        const char* site;
        std::function<bool()> call;
    };
    const std::vector<Step> steps = {
        {"CreateFileW", open_file}, {"GetFileSizeEx", size_file}, {"ReadFile", read_file}};
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        SCOPED_TRACE(steps[failing].site);
        // Restarts the call counts, so that call 1 in the new plan means the first call of this
        // round.
        faults::reset();
        faults::fail_nth(steps[failing].site, 1);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // With GetFileSizeEx failing, for example, the open works, the size call fails and is
            // repeated with success, and the read works. That makes one injected failure and two
            // calls at the chosen site, as checked after the loop.
            if (i == failing) {
                EXPECT_FALSE(steps[i].call());
                EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
            }
            // Every step, the failed one retried included, then works.
            ASSERT_TRUE(steps[i].call()) << steps[i].site << ": " << GetLastError();
        }
        EXPECT_EQ(faults::injected(), 1u);
        EXPECT_EQ(faults::reached().at(steps[failing].site), 2u);
        // The raw handle has no owner, and the next round overwrites the variable, so it is closed
        // here.
        CloseHandle(file);
    }
}

TEST_F(FileTest, OpenFilesAppearInTheHandleList) {
    write_host_file("f", "abc");
    // Taken as a baseline, so the test does not depend on how many handles are already open.
    const std::size_t before = handles::open_count();
    ScopedHandle file = open("f", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file.get(), nullptr);
    ASSERT_EQ(handles::open_count(), before + 1);
    // The newest handle is expected at the end of the list, and its recorded value must be the one
    // the caller holds.
    EXPECT_EQ(handles::open_handles().back().kind, "file");
    EXPECT_EQ(handles::open_handles().back().value, reinterpret_cast<std::uintptr_t>(file.get()));
}

} // namespace
} // namespace hidcfu::platform::testing
