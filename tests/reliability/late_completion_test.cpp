// A read that gives up waiting must not return while its request can still
// write into the caller's buffer, even when the waits it gives up with fail
// too. The driver below here takes each read and, paying no heed to the
// cancellation, completes it with a report some time later: the read may
// return only after that completion, never before it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/lower_device.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "tests/support/hid_probe/probe_fixture.h"

namespace hidcfu::testing {
namespace {

class LateCompletingDevice : public wdf::LowerDevice {
public:
    LateCompletingDevice(Nanos delay, Bytes report) : delay_(delay), report_(std::move(report)) {}
    ~LateCompletingDevice() override {
        for (auto& thread : threads_) {
            platform::join_thread(thread);
        }
    }

    NTSTATUS open(wdf::FileId) override { return STATUS_SUCCESS; }
    void close(wdf::FileId) override {}
    void dispatch(std::shared_ptr<wdf::IoRequest> request) override {
        if (request->type() != wdf::IoType::read) {
            request->complete(STATUS_SUCCESS, 0);
            return;
        }
        std::lock_guard lock(mutex_);
        threads_.push_back(platform::spawn_thread([this, request] {
            platform::sleep_for(delay_);
            const auto output = request->output();
            const std::size_t count = std::min(output.size(), report_.size());
            std::copy_n(report_.begin(), count, output.begin());
            request->complete(STATUS_SUCCESS, count);
        }));
    }

private:
    const Nanos delay_;
    const Bytes report_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

class LateCompletionTest : public HidProbeTest {};

TEST_F(LateCompletionTest, AReadWhoseWaitsFailReturnsOnlyAfterItsRequestCompleted) {
    Bytes report(17, 0x5A);
    report[0] = 0x25;
    auto lower = std::make_shared<LateCompletingDevice>(ms(50), report);
    arrive_over(lower);
    // No collection below, but the target is open and the events exist.
    ASSERT_EQ(discover().Status, STATUS_UNSUCCESSFUL);

    const Nanos start = platform::now();
    platform::faults::fail_from("WaitForSingleObject", 1);
    const PROBE_READ_RESULT result = read(0, 17, 5000);
    platform::faults::reset();
    EXPECT_EQ(result.Status, static_cast<NTSTATUS>(WAIT_FAILED));
    EXPECT_GE(platform::now(), start + ms(50)) << "returned before its request completed";

    const Bytes returned(std::begin(result.Destination), std::end(result.Destination));
    run_for(ms(100));
    const PROBE_READ_RESULT later = peek(0);
    EXPECT_EQ(Bytes(std::begin(later.Destination), std::end(later.Destination)), returned)
        << "written after the read returned";
    leave();
}

} // namespace
} // namespace hidcfu::testing
