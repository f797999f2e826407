/*
 * Keeps a log of dispatched requests, the set of open files and a queue of pending requests, all
 * under one mutex. A dispatched request is logged, then either answered by the responder or queued
 * until a test completes it, its file closes or it is cancelled. Whichever of these wins the
 * request's cancel routine ends it. Responders and completions run after the mutex is released,
 * because they may call back into the device.
 */
#include "platform/wdf/recording_device.h"

#include <algorithm>
#include <cstring>

namespace hidcfu::wdf {

RecordingLowerDevice::RecordingLowerDevice()
    : responder_([](IoRequest& request) { request.complete(STATUS_SUCCESS, 0); }),
      hold_([](const IoRequest& request) { return request.type() == IoType::read; }) {}

void RecordingLowerDevice::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void RecordingLowerDevice::hold_when(HoldPredicate predicate) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(predicate);
}

void RecordingLowerDevice::refuse_opens(NTSTATUS status) {
    std::lock_guard lock(mutex_);
    open_status_ = status;
}

NTSTATUS RecordingLowerDevice::open(FileId file) {
    std::lock_guard lock(mutex_);
    if (!NT_SUCCESS(open_status_)) {
        // A refused open leaves both the set and the counter untouched.
        return open_status_;
    }
    open_.insert(file);
    ++opens_seen_;
    return STATUS_SUCCESS;
}

void RecordingLowerDevice::close(FileId file) {
    std::vector<std::shared_ptr<IoRequest>> orphans;
    {
        std::lock_guard lock(mutex_);
        open_.erase(file);
        // Stable, so the requests of other files keep their age order, on which complete_held()
        // relies.
        auto keep = std::stable_partition(
            held_.begin(), held_.end(), [file](const auto& held) { return held->file() != file; });
        orphans.assign(keep, held_.end());
        held_.erase(keep, held_.end());
    }
    for (auto& orphan : orphans) {
        // False means a cancellation already owns the request and completes it; completing it here
        // too would end it twice.
        if (orphan->clear_cancel_routine()) {
            orphan->complete(STATUS_CANCELLED, 0);
        }
    }
}

void RecordingLowerDevice::dispatch(std::shared_ptr<IoRequest> request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        records_.push_back(Record{request->type(),
                                  request->ioctl_code(),
                                  {request->input().begin(), request->input().end()},
                                  request->output().size(),
                                  request->file()});
        // The predicate runs under the mutex, so it must not call this device's methods. An empty
        // predicate holds nothing.
        if (!hold_ || !hold_(*request)) {
            responder = responder_;
        }
    }
    if (responder) {
        responder(*request);
        return;
    }
    // Held: cancellation takes the request out of the list and ends it.
    {
        std::lock_guard lock(mutex_);
        // Queued before the cancel routine is set, so that a cancellation arriving right after
        // finds the entry to erase.
        held_.push_back(request);
    }
    const bool armed = request->set_cancel_routine([this](IoRequest& cancelled) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(held_, [&](const auto& held) { return held.get() == &cancelled; });
        }
        cancelled.complete(STATUS_CANCELLED, 0);
    });
    // The request was cancelled before the routine could be set, so the routine won't run and this
    // path must end it.
    if (!armed) {
        {
            std::lock_guard lock(mutex_);
            std::erase(held_, request);
        }
        request->complete(STATUS_CANCELLED, 0);
    }
}

std::vector<RecordingLowerDevice::Record> RecordingLowerDevice::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::set<FileId> RecordingLowerDevice::open_files() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t RecordingLowerDevice::opens_seen() const {
    std::lock_guard lock(mutex_);
    return opens_seen_;
}

std::size_t RecordingLowerDevice::held_count() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool RecordingLowerDevice::complete_held(NTSTATUS status, std::span<const std::uint8_t> bytes) {
    std::shared_ptr<IoRequest> request;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) {
            return false;
        }
        request = held_.front();
        held_.pop_front();
    }
    if (!request->clear_cancel_routine()) {
        return true; // a cancellation got there first and ends it
    }
    const std::size_t count = std::min(bytes.size(), request->output().size());
    // An empty span may have a null data pointer, which memcpy must not get. With 8 bytes for a
    // 4-byte output, 4 are copied and reported.
    if (count != 0) {
        std::memcpy(request->output().data(), bytes.data(), count);
    }
    request->complete(status, count);
    return true;
}

} // namespace hidcfu::wdf
