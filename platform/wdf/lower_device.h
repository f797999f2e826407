// What the framework host sees of the driver below the filter in a device
// stack (the HID class driver, or a test stand-in): a receiver of I/O requests
// with per-open identities.
//
// The host builds one stack per device: the filter on top, one LowerDevice
// under it. Every request that leaves the filter (forwarded from its queue,
// sent to its default target or to a local target it opened) and every
// request the filter's queue does not handle arrives here as an IoRequest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <windows.h>

namespace hidcfu::wdf {

enum class IoType { read, write, device_control, internal_device_control };

// One open of the device stack. The class driver keeps state per open (an
// input report queue per handle): the filter's local target opened by file,
// the default target the filter forwards on, and each application open are
// different opens with different ids. Id 0 is never handed out.
using FileId = std::uint64_t;

// One request travelling down the stack. The sender owns the buffers and
// keeps them alive until the request completes; the lower device may keep the
// request (for example a pending read) and complete it later from any
// platform thread.
class IoRequest : public std::enable_shared_from_this<IoRequest> {
public:
    struct Params {
        IoType type = IoType::device_control;
        ULONG ioctl_code = 0; // device-control requests only
        std::span<const std::uint8_t> input;
        std::span<std::uint8_t> output; // read buffer for reads
        FileId file = 0;
        // Who sent it, for verifier findings ("WdfIoTargetSendIoctlSynchronously
        // on device 'HID\\...'"); free text.
        std::string origin;
        // Its number among the requests its sender sent (the framework host
        // counts each device's), naming it in verifier findings with its file.
        std::uint64_t serial = 0;
    };
    // Runs once, on the completing thread, after status and information are
    // set and without any platform lock held. The host uses it to wake a
    // synchronous sender or to run the driver's completion routine, there and
    // then; lower-device tests can use it to observe completion.
    using CompletionHandler = std::function<void(IoRequest&)>;
    // Runs at most once, on the thread that asks for cancellation, without
    // any platform lock held. It must complete the request (normally with
    // STATUS_CANCELLED), now or soon.
    using CancelRoutine = std::function<void(IoRequest&)>;

    static std::shared_ptr<IoRequest> create(Params params, CompletionHandler on_complete = {});

    IoRequest(const IoRequest&) = delete;
    IoRequest& operator=(const IoRequest&) = delete;
    ~IoRequest();

    IoType type() const { return params_.type; }
    ULONG ioctl_code() const { return params_.ioctl_code; }
    std::span<const std::uint8_t> input() const { return params_.input; }
    std::span<std::uint8_t> output() const { return params_.output; }
    FileId file() const { return params_.file; }
    std::uint64_t serial() const { return params_.serial; }

    // Completes the request with a status and the number of bytes it produced.
    // Exactly once: a second completion changes nothing and is a verifier
    // finding; information larger than the request's buffer is one as well.
    // Returns whether this call completed the request.
    bool complete(NTSTATUS status, ULONG_PTR information = 0);
    bool is_completed() const;
    NTSTATUS status() const;       // STATUS_PENDING until completed
    ULONG_PTR information() const; // 0 until completed

    // Cancellation, in the usual hand-over: a device that keeps a request
    // pending sets a cancel routine; before it completes the request itself
    // it clears the routine again.
    //   set_cancel_routine: false when cancellation was already asked for
    //     (the routine is not kept; the device completes with STATUS_CANCELLED).
    //   clear_cancel_routine: false when the routine has already been taken by
    //     a cancellation; the routine then completes the request and the
    //     device must not.
    bool set_cancel_routine(CancelRoutine routine);
    bool clear_cancel_routine();
    bool is_cancel_requested() const;
    // Asks for cancellation (the host does this for WdfRequestCancelSentRequest
    // and time-outs). Runs the cancel routine if one is set. Returns false when
    // the request had already completed.
    bool cancel();

private:
    // Only create() makes one; the tag lets it do so in a single allocation
    // with its shared count.
    struct Private {};

public:
    IoRequest(Private, Params params, CompletionHandler on_complete);

private:
    // Guarded by its own lock, which nothing is ever taken under.
    struct State {
        mutable std::mutex mutex;
        bool completed = false;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
        bool cancel_requested = false;
        bool cancel_routine_taken = false;
        CancelRoutine cancel_routine;
        CompletionHandler on_complete;
    };

    Params params_;
    State state_;
};

class LowerDevice {
public:
    virtual ~LowerDevice() = default;
    // A new open of the stack. A failure status refuses it (the target open or
    // the application open then fails with it).
    virtual NTSTATUS open(FileId file) = 0;
    // The open goes away. Every request of that open still pending must be
    // completed (normally STATUS_CANCELLED) before close returns, so that no
    // request outlives the handle it came in on. The host closes every open
    // it made before a device leaves.
    virtual void close(FileId file) = 0;
    // Called on the sender's thread. The device completes the request inline
    // or keeps it and completes it later.
    virtual void dispatch(std::shared_ptr<IoRequest> request) = 0;
};

} // namespace hidcfu::wdf
