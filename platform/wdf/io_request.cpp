// One request travelling down a device stack. Its state is guarded by a lock
// of its own, which nothing is ever taken under, and every call out
// (completion handler, cancel routine) happens after the lock is released, so
// a lower device may complete a request from inside its own cancel routine or
// dispatch. Nobody waits on a request's state itself: a sender waits on what
// its completion handler sets.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/wdf/lower_device.h"
#include "platform/wdf/verifier.h"

namespace hidcfu::wdf {

namespace {

const char* type_name(IoType type) {
    switch (type) {
    case IoType::read:
        return "read";
    case IoType::write:
        return "write";
    case IoType::device_control:
        return "device control";
    case IoType::internal_device_control:
        return "internal device control";
    }
    return "request";
}

std::string hex(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

} // namespace

std::shared_ptr<IoRequest> IoRequest::create(Params params, CompletionHandler on_complete) {
    return std::make_shared<IoRequest>(Private{}, std::move(params), std::move(on_complete));
}

IoRequest::IoRequest(Private, Params params, CompletionHandler on_complete)
    : params_(std::move(params)) {
    state_.on_complete = std::move(on_complete);
}

IoRequest::~IoRequest() = default;

static std::string describe_request(const IoRequest& request) {
    // Built by appending: GCC 12 at -O3 misreads `"..." + std::string` as an
    // overlapping copy (-Wrestrict).
    std::string text = "request #";
    text += std::to_string(request.serial());
    text += " (";
    text += type_name(request.type());
    if (request.type() == IoType::device_control ||
        request.type() == IoType::internal_device_control) {
        text += " ";
        text += hex(request.ioctl_code());
    }
    text += ", file " + std::to_string(request.file()) + ")";
    return text;
}

bool IoRequest::complete(NTSTATUS status, ULONG_PTR information) {
    // What a completion may report: the bytes of the buffer the request
    // produces into (the read buffer, a device-control output buffer), or for
    // requests that only carry bytes down, the bytes they carried.
    const std::size_t limit =
        (params_.type == IoType::write || params_.output.empty()) && params_.type != IoType::read
            ? params_.input.size()
            : params_.output.size();
    CompletionHandler handler;
    {
        std::unique_lock lock(state_.mutex);
        if (state_.completed) {
            const NTSTATUS first = state_.status;
            lock.unlock();
            verifier::report(verifier::FindingKind::request_completed_twice,
                             describe_request(*this) + " completed again with status " +
                                 hex(static_cast<ULONG>(status)) + " after status " +
                                 hex(static_cast<ULONG>(first)),
                             params_.origin);
            return false;
        }
        if (information > limit) {
            lock.unlock();
            verifier::report(verifier::FindingKind::information_exceeds_buffer,
                             describe_request(*this) + " completed with information " +
                                 std::to_string(information) + " for a buffer of " +
                                 std::to_string(limit) + " bytes",
                             params_.origin);
            information = limit;
            lock.lock();
        }
        state_.completed = true;
        state_.status = status;
        state_.information = information;
        state_.cancel_routine = nullptr;
        handler = std::move(state_.on_complete);
        state_.on_complete = nullptr;
    }
    if (handler) {
        handler(*this);
    }
    return true;
}

bool IoRequest::is_completed() const {
    std::lock_guard lock(state_.mutex);
    return state_.completed;
}

NTSTATUS IoRequest::status() const {
    std::lock_guard lock(state_.mutex);
    return state_.status;
}

ULONG_PTR IoRequest::information() const {
    std::lock_guard lock(state_.mutex);
    return state_.information;
}

bool IoRequest::set_cancel_routine(CancelRoutine routine) {
    std::lock_guard lock(state_.mutex);
    if (state_.cancel_requested || state_.completed) {
        return false;
    }
    state_.cancel_routine = std::move(routine);
    return true;
}

bool IoRequest::clear_cancel_routine() {
    std::lock_guard lock(state_.mutex);
    if (state_.cancel_routine) {
        state_.cancel_routine = nullptr;
        return true;
    }
    // No routine: either none is set (the device still owns the completion)
    // or a cancellation took it (the routine owns it).
    return !state_.cancel_routine_taken;
}

bool IoRequest::is_cancel_requested() const {
    std::lock_guard lock(state_.mutex);
    return state_.cancel_requested;
}

bool IoRequest::cancel() {
    CancelRoutine routine;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.completed) {
            return false;
        }
        if (state_.cancel_requested) {
            return true;
        }
        state_.cancel_requested = true;
        routine = std::move(state_.cancel_routine);
        state_.cancel_routine = nullptr;
        state_.cancel_routine_taken = static_cast<bool>(routine);
    }
    if (routine) {
        // Keeps the request alive while its routine runs, even if the device
        // drops its last reference inside it.
        auto keep = shared_from_this();
        routine(*this);
    }
    return true;
}

} // namespace hidcfu::wdf
