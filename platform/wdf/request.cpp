// Requests: those a queue presents to the driver (from above) and those the
// driver creates, how they are sent down, how they come back (completion
// routines run once, on the thread that completes the request) and how they
// are completed.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/wdf/host_impl.h"
#include "platform/wdf/verifier.h"
#include "platform/win32/faults.h"

namespace hidcfu::wdf {

using verifier::FindingKind;

namespace {

std::atomic<FileId> g_next_file{1};

void misuse(const std::string& what, const char* op) {
    verifier::report(FindingKind::misuse, what, op);
}

WDF_REQUEST_TYPE request_type_of(IoType type) {
    switch (type) {
    case IoType::read:
        return WdfRequestTypeRead;
    case IoType::write:
        return WdfRequestTypeWrite;
    case IoType::device_control:
        return WdfRequestTypeDeviceControl;
    case IoType::internal_device_control:
        return WdfRequestTypeDeviceControlInternal;
    }
    return WdfRequestTypeOther;
}

// What a completion may report for a request from above: the bytes of the
// buffer it produces into, or for a write the bytes it carried.
std::size_t information_limit(const AboveIo& above) {
    return above.type == IoType::write ? above.input.size() : above.output.size();
}

// A request from above as it goes down unchanged: its kind, code, buffers,
// the open it came in on and where it came from.
IoRequest::Params passed_on(AboveIo& above) {
    IoRequest::Params params;
    params.type = above.type;
    params.ioctl_code = above.ioctl_code;
    params.input = above.input;
    params.output = above.output;
    params.file = above.file;
    params.origin = above.origin;
    return params;
}

// Completes a request a queue presented: the sender gets status and
// information, and the handle is gone for the driver.
void complete_request(Host::Impl* host, WDFREQUEST handle, NTSTATUS status, ULONG_PTR information,
                      const char* op) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (const HandleTable::Lookup dead = host->handles.look_up(value);
        dead.state == HandleTable::State::deleted && dead.tombstone.completed_request) {
        verifier::report(FindingKind::request_completed_twice,
                         Host::Impl::describe(value, dead.tombstone) +
                             " completed again with status " +
                             std::to_string(static_cast<ULONG>(status)),
                         op);
        return;
    }
    auto request = host->find_as<FxRequest>(handle, ObjectKind::request, op);
    if (request == nullptr) {
        return;
    }
    std::shared_ptr<AboveIo> above;
    std::string what;
    {
        std::lock_guard lock(*request->lock);
        what = host->describe(*request);
        if (!request->above) {
            misuse(what + " was created by the driver; it is deleted, not completed", op);
            return;
        }
        if (request->in_flight && !request->in_flight->is_completed()) {
            misuse(what + " completed while it is still sent down", op);
            return;
        }
        above = request->above;
        // A presented request shares its device's lock.
        if (auto device = request->record.lock()) {
            device->owned_requests.erase(value);
        }
    }
    if (information > information_limit(*above)) {
        verifier::report(FindingKind::information_exceeds_buffer,
                         what + " completed with information " + std::to_string(information) +
                             " for a buffer of " + std::to_string(information_limit(*above)) +
                             " bytes",
                         op);
        information = information_limit(*above);
    }
    host->release_queue(value);
    host->retire(value, true);
    Host::Impl::finish_above(*above, status, information);
}

// The deadline of an asynchronous send, under a lock of its own as a
// synchronous send's wait is.
struct SendTimer {
    std::mutex mutex;
    platform::WaitList waiters; // guarded by mutex, as what follows
    bool done = false;          // the request came back
    bool expired = false;       // the deadline passed first
};

// Runs once a request sent without "forget" comes back, on the thread that
// completed it, as the framework runs completion routines: in the send itself
// when the driver below completes at once, on the device's thread when an
// input report completes a pending read. A framework thread in between would
// cost every exchange two more thread hand-offs, each a wake-up.
void sent_request_returned(Host::Impl* host, std::uintptr_t handle,
                           const std::shared_ptr<IoRequest>& io, bool timed_out) {
    const NTSTATUS status = timed_out ? STATUS_IO_TIMEOUT : io->status();
    const ULONG_PTR information = io->information();
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT context = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
    params.Size = sizeof(params);
    params.IoStatus.Status = status;
    params.IoStatus.Information = information;
    std::uintptr_t target = 0;
    bool from_above = false;
    const auto found = host->handles.live(handle);
    if (found == nullptr) {
        return; // deleted while sent; reported when it was deleted
    }
    {
        std::lock_guard lock(*found->lock);
        auto& request = static_cast<FxRequest&>(*found);
        if (request.in_flight != io) {
            return;
        }
        request.in_flight = nullptr;
        request.status = status;
        request.information = information;
        routine = request.routine;
        context = request.routine_context;
        target = request.sent_target;
        from_above = static_cast<bool>(request.above);
        params.Type = request_type_of(io->type());
        if (io->type() == IoType::read) {
            params.Parameters.Read.Buffer = reinterpret_cast<WDFMEMORY>(request.read_memory_handle);
            params.Parameters.Read.Length = information;
            params.Parameters.Read.Offset = request.read_offset;
        } else if (io->type() == IoType::write) {
            params.Parameters.Write.Length = information;
        } else {
            params.Parameters.Ioctl.IoControlCode = io->ioctl_code();
            params.Parameters.Ioctl.Output.Length = information;
        }
    }
    if (routine != nullptr) {
        routine(reinterpret_cast<WDFREQUEST>(handle), reinterpret_cast<WDFIOTARGET>(target),
                &params, context);
    } else if (from_above) {
        // Without a routine of its own the driver leaves the completion to
        // the framework.
        complete_request(host, reinterpret_cast<WDFREQUEST>(handle), status,
                         timed_out ? 0 : information, "WdfRequestSend");
    }
}

} // namespace

FileId next_file_id() {
    return g_next_file.fetch_add(1);
}

std::optional<platform::Nanos> deadline_of(const WDF_REQUEST_SEND_OPTIONS* options) {
    if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 ||
        options->Timeout == 0) {
        return std::nullopt;
    }
    if (options->Timeout < 0) {
        return platform::now() + (-options->Timeout) * 100;
    }
    return options->Timeout * 100;
}

bool wait_sent(const std::shared_ptr<IoRequest>& io, SyncWait& wait,
               std::optional<platform::Nanos> deadline) {
    bool timed_out = false;
    auto state = platform::lock_state(wait.mutex);
    while (!wait.done) {
        if (!platform::block(state, wait.waiters, deadline) && !wait.done && deadline) {
            deadline.reset();
            state.unlock();
            // False when it completed at the very moment: then it did not time out.
            timed_out = io->cancel();
            state.lock();
        }
    }
    return timed_out;
}

void Host::Impl::finish_above(AboveIo& above, NTSTATUS status, ULONG_PTR information) {
    auto world = platform::lock_world();
    if (above.done) {
        return;
    }
    above.done = true;
    above.status = status;
    above.information = information;
    above.waiters.wake_all();
}

void Host::Impl::present_locked(const std::shared_ptr<DeviceRecord>& device, const FxQueue& queue,
                                std::uintptr_t request, const std::shared_ptr<AboveIo>& above) {
    // Counted while the device cannot be marked for removal, so a removal
    // always sees this callback.
    {
        auto world = platform::lock_world();
        ++device->dispatching;
    }
    const WDF_IO_QUEUE_CONFIG config = queue.config;
    threads.post([device, config, queue_handle = queue.handle, handle = request, above] {
        auto q = reinterpret_cast<WDFQUEUE>(queue_handle);
        auto r = reinterpret_cast<WDFREQUEST>(handle);
        // The queue's callback for this kind of request, or its default one.
        const auto present = [&](auto callback, auto... parameters) {
            if (callback != nullptr) {
                callback(q, r, parameters...);
            } else {
                config.EvtIoDefault(q, r);
            }
        };
        switch (above->type) {
        case IoType::device_control:
            present(config.EvtIoDeviceControl, above->output.size(), above->input.size(),
                    above->ioctl_code);
            break;
        case IoType::internal_device_control:
            present(config.EvtIoInternalDeviceControl, above->output.size(), above->input.size(),
                    above->ioctl_code);
            break;
        case IoType::read:
            present(config.EvtIoRead, above->output.size());
            break;
        case IoType::write:
            present(config.EvtIoWrite, above->input.size());
            break;
        }
        auto world = platform::lock_world();
        --device->dispatching;
        device->dispatch_done.wake_all();
    });
}

void Host::Impl::release_queue(std::uintptr_t request) {
    auto found = handles.live(request);
    if (found == nullptr) {
        return;
    }
    // A presented request, its queue and its device share the device's lock.
    std::lock_guard lock(*found->lock);
    auto queue_found = handles.live(static_cast<FxRequest&>(*found).queue);
    if (queue_found == nullptr) {
        return;
    }
    auto& queue = static_cast<FxQueue&>(*queue_found);
    if (queue.config.DispatchType != WdfIoQueueDispatchSequential) {
        return;
    }
    queue.busy = false;
    const std::shared_ptr<DeviceRecord> device = device_of(queue);
    // A device on its way out presents nothing more; its removal purges
    // what waits.
    if (device == nullptr || device->removing) {
        return;
    }
    while (!queue.waiting.empty()) {
        const std::uintptr_t next = queue.waiting.front();
        queue.waiting.pop_front();
        auto owned = device->owned_requests.find(next);
        if (owned == device->owned_requests.end()) {
            continue;
        }
        queue.busy = true;
        present_locked(device, queue, next, owned->second);
        return;
    }
}

IoResult Host::Impl::send_above(const std::shared_ptr<DeviceRecord>& device,
                                std::shared_ptr<AboveIo> above) {
    WDF_IO_QUEUE_CONFIG config{};
    bool have_queue = false;
    bool filter = false;
    std::uintptr_t queue = 0;
    {
        std::lock_guard lock(*device->lock);
        if (!device->started || device->removing) {
            return IoResult{STATUS_DELETE_PENDING, 0, {}};
        }
        if (auto found = handles.live(device->default_queue); found != nullptr) {
            config = static_cast<FxQueue&>(*found).config;
            have_queue = true;
            queue = device->default_queue;
        }
        filter = device->filter;
    }

    const auto handler_for = [&]() -> bool {
        if (!have_queue) {
            return false;
        }
        switch (above->type) {
        case IoType::device_control:
            return config.EvtIoDeviceControl != nullptr || config.EvtIoDefault != nullptr;
        case IoType::internal_device_control:
            return config.EvtIoInternalDeviceControl != nullptr || config.EvtIoDefault != nullptr;
        case IoType::read:
            return config.EvtIoRead != nullptr || config.EvtIoDefault != nullptr;
        case IoType::write:
            return config.EvtIoWrite != nullptr || config.EvtIoDefault != nullptr;
        }
        return false;
    };

    if (handler_for()) {
        auto request = std::make_shared<FxRequest>();
        request->above = above;
        request->device = device->object;
        request->record = device;
        if (!NT_SUCCESS(insert(request, 0, nullptr, {device->lock, device->handle_range}))) {
            return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0, {}};
        }
        {
            std::lock_guard lock(*device->lock);
            if (device->removing) {
                handles.retire(request->handle,
                               tombstone_saying(ObjectKind::request, false, "request"));
                return IoResult{STATUS_DELETE_PENDING, 0, {}};
            }
            device->owned_requests[request->handle] = above;
            request->queue = queue;
            const auto presenting_queue = handles.live(queue);
            if (presenting_queue == nullptr) {
                // The queue went with a deletion of its device meanwhile.
                device->owned_requests.erase(request->handle);
                handles.retire(request->handle,
                               tombstone_saying(ObjectKind::request, false, "request"));
                return IoResult{STATUS_DELETE_PENDING, 0, {}};
            }
            auto& presenting = static_cast<FxQueue&>(*presenting_queue);
            if (presenting.config.DispatchType == WdfIoQueueDispatchSequential) {
                if (presenting.busy) {
                    presenting.waiting.push_back(request->handle);
                } else {
                    presenting.busy = true;
                    present_locked(device, presenting, request->handle, above);
                }
            } else {
                present_locked(device, presenting, request->handle, above);
            }
        }
    } else if (filter) {
        // A filter passes on what it has no handler for, unchanged.
        IoRequest::Params params = passed_on(*above);
        params.serial = ++device->requests_sent;
        auto io = IoRequest::create(std::move(params), [above](IoRequest& done) {
            finish_above(*above, done.status(), done.information());
        });
        device->setup.lower->dispatch(io);
    } else {
        finish_above(*above, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    auto world = platform::lock_world();
    while (!above->done) {
        platform::block(world, above->waiters, std::nullopt);
    }
    IoResult result{above->status, above->information, {}};
    world.unlock();
    const std::size_t produced = std::min<std::size_t>(result.information, above->output.size());
    if (above->type != IoType::write) {
        result.bytes.assign(above->output.begin(), above->output.begin() + produced);
        result.output = above->output;
    }
    return result;
}

// ---- the request operations of the function table ----------------------------

NTSTATUS FxRequestCreate(PWDF_DRIVER_GLOBALS globals, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFIOTARGET target, WDFREQUEST* request_out) {
    constexpr const char* op = "WdfRequestCreate";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (request_out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *request_out = nullptr;
    std::shared_ptr<FxIoTarget> for_target;
    if (target != nullptr) {
        for_target = host->find_as<FxIoTarget>(target, ObjectKind::io_target, op);
        if (for_target == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
    }
    if (platform::faults::should_fail(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto request = std::make_shared<FxRequest>();
    const std::uintptr_t parent = host->driver_object();
    // A request made for a target is its device's, though it hangs off the
    // driver: its every use then takes that device's lock alone.
    NTSTATUS status =
        host->insert(request, parent, attributes,
                     for_target != nullptr
                         ? ObjectHome{for_target->lock, HandleTable::range_of(for_target->handle)}
                         : ObjectHome{});
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *request_out = reinterpret_cast<WDFREQUEST>(request->handle);
    return STATUS_SUCCESS;
}

VOID FxRequestSetCompletionRoutine(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle,
                                   PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context) {
    constexpr const char* op = "WdfRequestSetCompletionRoutine";
    auto [host, request, lookup] =
        host_and_object<FxRequest>(globals, handle, ObjectKind::request, op);
    if (!NT_SUCCESS(lookup)) {
        return;
    }
    std::lock_guard lock(*request->lock);
    request->routine = routine;
    request->routine_context = context;
}

namespace {

// What a send hands the driver below, and what must outlive it there: the
// request from above it carries on, or the memory a formatted read fills.
struct SendPlan {
    IoRequest::Params params;
    std::shared_ptr<AboveIo> above;
    std::shared_ptr<FxMemory> memory;
};

// Whether the request may go to this target as asked, and what goes down.
// On a refusal the request's status says why.
bool plan_send(Host::Impl* host, FxRequest& request, const FxIoTarget& target,
               const std::shared_ptr<DeviceRecord>& device, bool forget, bool synchronous,
               const char* op, SendPlan& plan) {
    // Built before the lock, from what never changes: every send carries it.
    std::string origin;
    if (device != nullptr) {
        origin = std::string(op) + " on " + host->describe_device(*device);
    }
    bool target_open = false;
    FileId target_file = 0;
    {
        std::lock_guard lock(*target.lock);
        target_open = target.open;
        target_file = target.file;
    }
    std::lock_guard lock(*request.lock);
    // Only a misuse names the request.
    const auto what = [&] { return host->describe(request); };
    if (request.in_flight && !request.in_flight->is_completed()) {
        misuse(what() + " sent again while it is still sent", op);
        request.status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    if (device == nullptr || !target_open) {
        request.status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    if (forget && !request.above) {
        misuse(what() + ": only a request a queue presented can be sent and forgotten", op);
        request.status = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (forget && synchronous) {
        request.status = STATUS_INVALID_PARAMETER;
        return false;
    }
    plan.above = request.above;
    if (plan.above) {
        plan.params = passed_on(*plan.above);
        // Sent to the device's own target a request keeps the open it came
        // in on; sent to a local target it goes on that target's.
        if (!target.is_default) {
            plan.params.file = target_file;
        }
    } else if (request.formatted && request.read_memory) {
        plan.memory = request.read_memory;
        plan.params.type = IoType::read;
        plan.params.output = std::span<std::uint8_t>(
            plan.memory->buffer->data() + request.read_offset, request.read_length);
        plan.params.file = target_file;
    } else {
        request.status = STATUS_INVALID_DEVICE_REQUEST;
        return false;
    }
    plan.params.origin = std::move(origin);
    if (device != nullptr) {
        plan.params.serial = ++device->requests_sent;
    }
    return true;
}

// Sent and forgotten, the request belongs to the driver below: the driver's
// handle is gone at once, and the completion goes straight back up.
BOOLEAN send_and_forget(Host::Impl* host, const FxRequest& request,
                        const std::shared_ptr<DeviceRecord>& device, SendPlan plan) {
    {
        // Only its presenting device owns it, under the lock they share.
        std::lock_guard lock(*request.lock);
        if (auto owner = request.record.lock()) {
            owner->owned_requests.erase(request.handle);
        }
    }
    host->release_queue(request.handle);
    host->retire(request.handle, false,
                 "WDFREQUEST #" + std::to_string(request.serial) + " (sent and forgotten)");
    auto io = IoRequest::create(std::move(plan.params), [above = plan.above](IoRequest& done) {
        Host::Impl::finish_above(*above, done.status(), done.information());
    });
    device->setup.lower->dispatch(io);
    return TRUE;
}

// A framework thread watches the deadline of an asynchronous send and
// cancels it; the routine then sees STATUS_IO_TIMEOUT.
void watch_deadline(Host::Impl* host, const std::shared_ptr<SendTimer>& timer,
                    const std::shared_ptr<IoRequest>& io, std::optional<platform::Nanos> deadline) {
    host->threads.post([timer, io, deadline] {
        auto state = platform::lock_state(timer->mutex);
        while (!timer->done) {
            if (!platform::block(state, timer->waiters, deadline) && !timer->done) {
                timer->expired = true;
                state.unlock();
                io->cancel();
                return;
            }
        }
    });
}

// A synchronous send is over when it returns: the request keeps the status
// and information it came back with, or the time-out.
void wait_synchronous(FxRequest& request, const std::shared_ptr<IoRequest>& io, SyncWait& wait,
                      const WDF_REQUEST_SEND_OPTIONS* options) {
    const bool timed_out = wait_sent(io, wait, deadline_of(options));
    const NTSTATUS status = timed_out ? STATUS_IO_TIMEOUT : io->status();
    const ULONG_PTR information = timed_out ? 0 : io->information();
    std::lock_guard lock(*request.lock);
    if (request.in_flight == io) {
        request.in_flight = nullptr;
        request.status = status;
        request.information = information;
    }
}

// A send the driver keeps its request for: synchronous, or asynchronous with
// its completion routine run where the request completes.
BOOLEAN send_kept(Host::Impl* host, FxRequest& request, const FxIoTarget& target,
                  const std::shared_ptr<DeviceRecord>& device, SendPlan plan,
                  const WDF_REQUEST_SEND_OPTIONS* options, bool synchronous) {
    std::shared_ptr<SyncWait> wait = synchronous ? std::make_shared<SyncWait>() : nullptr;
    const std::uintptr_t value = request.handle;
    const auto deadline = deadline_of(options);
    std::shared_ptr<SendTimer> timer =
        !synchronous && deadline ? std::make_shared<SendTimer>() : nullptr;
    if (!synchronous) {
        auto state = platform::lock_state(device->returns.mutex);
        ++device->returns.count;
    }
    auto io =
        IoRequest::create(std::move(plan.params), [host, value, wait, timer, above = plan.above,
                                                   memory = plan.memory, device](IoRequest& done) {
            if (wait) {
                auto state = platform::lock_state(wait->mutex);
                wait->done = true;
                wait->waiters.wake_all();
                return;
            }
            bool timed_out = false;
            if (timer) {
                auto state = platform::lock_state(timer->mutex);
                timer->done = true;
                timed_out = timer->expired;
                timer->waiters.wake_all();
            }
            timed_out = timed_out && done.status() == STATUS_CANCELLED;
            sent_request_returned(host, value, done.shared_from_this(), timed_out);
            auto state = platform::lock_state(device->returns.mutex);
            --device->returns.count;
            device->returns.done.wake_all();
        });
    {
        std::lock_guard lock(*request.lock);
        request.in_flight = io;
        request.sent_target = target.handle;
        request.status = STATUS_PENDING;
        request.information = 0;
    }
    device->setup.lower->dispatch(io);
    if (timer) {
        watch_deadline(host, timer, io, deadline);
    }
    if (synchronous) {
        wait_synchronous(request, io, *wait, options);
    }
    return TRUE;
}

} // namespace

BOOLEAN FxRequestSend(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle, WDFIOTARGET target_handle,
                      PWDF_REQUEST_SEND_OPTIONS options) {
    constexpr const char* op = "WdfRequestSend";
    // Named, not bound in place: the lambda below captures the host and the request.
    auto found = host_and_object<FxRequest>(globals, handle, ObjectKind::request, op);
    if (!NT_SUCCESS(found.status)) {
        return FALSE;
    }
    auto* host = found.host;
    auto request = found.object;
    const auto refuse = [&](NTSTATUS status) {
        std::lock_guard lock(*request->lock);
        request->status = status;
        return FALSE;
    };
    auto target = host->find_as<FxIoTarget>(target_handle, ObjectKind::io_target, op);
    if (target == nullptr) {
        return refuse(STATUS_INVALID_HANDLE);
    }
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        return refuse(STATUS_INVALID_PARAMETER);
    }
    const ULONG flags = options != nullptr ? options->Flags : 0;
    const bool forget = (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0;
    const bool synchronous = (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    auto device = host->device_of(*target);

    SendPlan plan;
    if (!plan_send(host, *request, *target, device, forget, synchronous, op, plan)) {
        return FALSE;
    }
    if (platform::faults::should_fail(op)) {
        return refuse(STATUS_INSUFFICIENT_RESOURCES);
    }
    host->note_send(*device, op, plan.params.type, plan.params.ioctl_code, options);

    if (forget) {
        return send_and_forget(host, *request, device, std::move(plan));
    }
    return send_kept(host, *request, *target, device, std::move(plan), options, synchronous);
}

BOOLEAN FxRequestCancelSentRequest(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle) {
    constexpr const char* op = "WdfRequestCancelSentRequest";
    auto [host, request, lookup] =
        host_and_object<FxRequest>(globals, handle, ObjectKind::request, op);
    if (!NT_SUCCESS(lookup)) {
        return FALSE;
    }
    std::shared_ptr<IoRequest> io;
    {
        std::lock_guard lock(*request->lock);
        io = request->in_flight;
    }
    return io != nullptr && io->cancel() ? TRUE : FALSE;
}

NTSTATUS FxRequestGetStatus(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle) {
    constexpr const char* op = "WdfRequestGetStatus";
    auto [host, request, lookup] =
        host_and_object<FxRequest>(globals, handle, ObjectKind::request, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    std::lock_guard lock(*request->lock);
    return request->status;
}

VOID FxRequestComplete(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle, NTSTATUS status) {
    constexpr const char* op = "WdfRequestComplete";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return;
    }
    complete_request(host, handle, status, 0, op);
}

VOID FxRequestCompleteWithInformation(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle,
                                      NTSTATUS status, ULONG_PTR information) {
    constexpr const char* op = "WdfRequestCompleteWithInformation";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return;
    }
    complete_request(host, handle, status, information, op);
}

namespace {

NTSTATUS retrieve_buffer(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle, size_t minimum,
                         PVOID* buffer, size_t* length, bool output, const char* op) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    auto [host, request, lookup] =
        host_and_object<FxRequest>(globals, handle, ObjectKind::request, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(*request->lock);
    if (!request->above) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    AboveIo& above = *request->above;
    // A read carries no input, a write no output.
    if ((output && above.type == IoType::write) || (!output && above.type == IoType::read)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto& bytes = output ? above.output : above.input;
    if (bytes.empty() || bytes.size() < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = bytes.data();
    if (length != nullptr) {
        *length = bytes.size();
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FxRequestRetrieveInputBuffer(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle,
                                      size_t minimum, PVOID* buffer, size_t* length) {
    return retrieve_buffer(globals, handle, minimum, buffer, length, false,
                           "WdfRequestRetrieveInputBuffer");
}

NTSTATUS FxRequestRetrieveOutputBuffer(PWDF_DRIVER_GLOBALS globals, WDFREQUEST handle,
                                       size_t minimum, PVOID* buffer, size_t* length) {
    return retrieve_buffer(globals, handle, minimum, buffer, length, true,
                           "WdfRequestRetrieveOutputBuffer");
}

} // namespace hidcfu::wdf
