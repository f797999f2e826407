// The sweep the fault sites exist for: run a job once, list every site it
// reached with its count, then fail each of those calls in turn and check that
// the job fails cleanly, leaving no handle, heap block or thread behind.
#include "platform/scratch_directory.h"
#include "platform/win32/handles.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "platform/win32/threads.h"
#include "win32_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

namespace fs = std::filesystem;

struct LoadJob {
    std::u16string path;
    HANDLE loaded = nullptr;
    std::string content;
};

// Reads a whole file into a driver heap block, as the driver reads an image,
// and signals `loaded` when the content is in. Exit code 1 on success.
DWORD WINAPI load_file(LPVOID parameter) {
    auto* job = static_cast<LoadJob*>(parameter);
    HANDLE file = CreateFileW(job->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD result = 0;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size)) {
        const auto length = static_cast<DWORD>(size.QuadPart);
        void* block = hidcfu_driver_malloc(length);
        DWORD got = 0;
        if (block != nullptr && ReadFile(file, block, length, &got, nullptr) && got == length) {
            job->content.assign(static_cast<const char*>(block), length);
            SetEvent(job->loaded);
            result = 1;
        }
        hidcfu_driver_free(block);
    }
    CloseHandle(file);
    return result;
}

// Runs load_file on a thread of its own and waits for it. Any failure fails
// the run, but the thread is always waited out so nothing outlives the run.
bool run_load(LoadJob& job) {
    job.loaded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (job.loaded == nullptr) {
        return false;
    }
    bool ok = false;
    HANDLE thread = CreateThread(nullptr, 0, load_file, &job, 0, nullptr);
    if (thread != nullptr) {
        ok = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
        DWORD code = STILL_ACTIVE;
        while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
            Sleep(1);
        }
        ok = ok && code == 1 && WaitForSingleObject(job.loaded, 0) == WAIT_OBJECT_0;
        CloseHandle(thread);
    }
    CloseHandle(job.loaded);
    return ok;
}

class FaultSweepTest : public VirtualTimeTest {
protected:
    void SetUp() override {
        VirtualTimeTest::SetUp();
        scratch_.emplace("hidcfu-sweep");
        dir_ = scratch_->path();
        std::ofstream(dir_ / "image.bin", std::ios::binary) << "offer and payload";
    }
    void TearDown() override {
        scratch_.reset();
        VirtualTimeTest::TearDown();
    }
    std::u16string image_path() const { return *text::to_utf16((dir_ / "image.bin").string()); }

    std::optional<hidcfu::ScratchDirectory> scratch_;
    fs::path dir_;
};

TEST_F(FaultSweepTest, EveryReachedCallCanBeFailedAndFailsCleanly) {
    const std::size_t handles_before = handles::open_count();
    LoadJob clean{image_path()};
    ASSERT_TRUE(run_load(clean));
    EXPECT_EQ(clean.content, "offer and payload");
    const std::map<std::string, std::uint64_t> reached = faults::reached();
    EXPECT_EQ(reached, (std::map<std::string, std::uint64_t>{{"CreateEventW", 1},
                                                             {"CreateFileW", 1},
                                                             {"CreateThread", 1},
                                                             {"GetFileSizeEx", 1},
                                                             {"ReadFile", 1},
                                                             {"WaitForSingleObject", 2},
                                                             {"malloc", 1}}));

    for (const auto& [site, count] : reached) {
        for (std::uint64_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(site + " call " + std::to_string(n));
            faults::reset();
            faults::fail_nth(site, n);
            const std::uint64_t heap_mark = heap::mark();
            LoadJob job{image_path()};
            EXPECT_FALSE(run_load(job));
            EXPECT_EQ(faults::injected(), 1u);
            EXPECT_EQ(handles::open_count(), handles_before);
            EXPECT_TRUE(heap::outstanding_since(heap_mark).empty());
            EXPECT_EQ(threads::running_count(), 0u);
        }
    }
}

} // namespace
} // namespace hidcfu::platform::testing
