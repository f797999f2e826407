// A lower device for tests of the framework host and of drivers above it: it
// records every open, close and request, answers at once what it is not told
// to hold, and keeps held requests pending (cancellable) until a test
// completes them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "platform/wdf/lower_device.h"

namespace hidcfu::wdf {

class RecordingLowerDevice : public LowerDevice {
public:
    struct Record {
        IoType type;
        ULONG ioctl_code;
        std::vector<std::uint8_t> input;
        std::size_t output_size;
        FileId file;
    };
    // Answers a request that is not held; must complete it exactly once.
    using Responder = std::function<void(IoRequest&)>;
    using HoldPredicate = std::function<bool(const IoRequest&)>;

    // By default reads are held and everything else completes with
    // STATUS_SUCCESS and no data.
    RecordingLowerDevice();

    void set_responder(Responder responder);
    void hold_when(HoldPredicate predicate);
    // Opens from now on fail with this status (STATUS_SUCCESS: accept again).
    void refuse_opens(NTSTATUS status);

    NTSTATUS open(FileId file) override;
    void close(FileId file) override;
    void dispatch(std::shared_ptr<IoRequest> request) override;

    std::vector<Record> requests() const;
    std::set<FileId> open_files() const;
    std::size_t opens_seen() const;
    std::size_t held_count() const;
    // Completes the oldest held request: copies `bytes` to the front of its
    // output and reports their count. False when nothing is held.
    bool complete_held(NTSTATUS status, std::span<const std::uint8_t> bytes = {});

private:
    mutable std::mutex mutex_; // leaf lock; never held while completing
    Responder responder_;
    HoldPredicate hold_;
    NTSTATUS open_status_ = STATUS_SUCCESS;
    std::vector<Record> records_;
    std::set<FileId> open_;
    std::size_t opens_seen_ = 0;
    std::deque<std::shared_ptr<IoRequest>> held_;
};

} // namespace hidcfu::wdf
