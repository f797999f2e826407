// The HID class driver. Its state sits behind one mutex of its own, taken
// briefly and never held across a device call, a request completion or a
// wait; the only lock taken inside it is a request's own, by the request
// calls that hand cancellation over. What threads wait on (the queue of
// device calls, where the device-call thread blocks, and the end of reads a
// cancel routine took) sits behind a second lock of the driver's own, the
// wait lock, taken alone: the two never nest, and no other device's class
// driver or any other part of the platform shares either.
#include "platform/hid/class_driver.h"

#include <hidclass.h>
#include <ntstatus.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/hid/descriptor_parser.h"
#include "platform/hid/preparsed_data.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"

namespace hidcfu::hid {

namespace {

using wdf::FileId;
using wdf::IoRequest;
using wdf::IoType;
using Bytes = std::vector<std::uint8_t>;

// One read kept pending. `finished` (guarded by the wait lock) turns true
// once a cancel routine that took the read has completed it, so that close
// and stop can wait for reads they could no longer complete themselves.
struct ReadTicket {
    std::shared_ptr<IoRequest> request;
    bool finished = false;
};
using Ticket = std::shared_ptr<ReadTicket>;

struct OpenState {
    ULONG capacity = kDefaultInputBuffers;
    std::deque<Bytes> reports; // oldest first
    std::deque<Ticket> reads;  // oldest first; each has its cancel routine set
    // Reads a cancel routine has taken and not yet finished.
    std::vector<Ticket> cancelling;
};

// One feature read or output report on its way to the device. The device
// works on `report`, a copy of our own, so a request cancelled while the
// device is busy leaves the sender's buffers alone from the moment it
// completes.
struct DeviceCall {
    enum class Kind { feature, output };
    std::shared_ptr<IoRequest> request;
    Kind kind = Kind::feature;
    Bytes report; // as the buffers above carry it: id byte first
    bool uses_report_ids = false;
    bool cancelled = false; // wait lock
    // An output report the device has already taken in place while its bus
    // carries it until `done_at`: the device-call thread only ends the send
    // then, with the status the device gave.
    std::optional<platform::Nanos> done_at;
    NTSTATUS taken_status = STATUS_SUCCESS;
};
using Call = std::shared_ptr<DeviceCall>;

// The report as the device sees it: a device without report ids neither
// sends nor expects the id byte.
std::span<std::uint8_t> wire_of(DeviceCall& call) {
    const std::span<std::uint8_t> whole(call.report);
    return call.uses_report_ids ? whole : whole.subspan(1);
}

NTSTATUS perform(Minidriver& device, DeviceCall& call) {
    const std::span<std::uint8_t> wire = wire_of(call);
    if (call.kind == DeviceCall::Kind::feature) {
        const std::uint8_t id = call.report[0];
        const NTSTATUS status = device.get_feature(wire);
        call.report[0] = id;
        return status;
    }
    return device.set_output_report(wire);
}

void complete_with_report(IoRequest& request, const Bytes& report) {
    const std::size_t count = std::min(report.size(), request.output().size());
    if (count != 0) {
        std::memcpy(request.output().data(), report.data(), count);
    }
    request.complete(STATUS_SUCCESS, count);
}

} // namespace

struct ClassDriver::Shared final : InputReportSink,
                                   std::enable_shared_from_this<ClassDriver::Shared> {
    // Held for the whole of a start or a stop, so the two never interleave.
    std::mutex lifecycle;
    mutable std::mutex mutex;
    bool started = false;
    std::string start_error;
    Bytes preparsed;
    TopLevelCollection collection;
    bool uses_report_ids = false;
    std::size_t input_length = 0; // longest input report as a read returns it
    HID_COLLECTION_INFORMATION information{};
    std::map<FileId, OpenState> opens;
    ClassDriverStatistics statistics;
    // The wait lock, over `read_finished`, the tickets' `finished` and the
    // device calls below.
    std::mutex wait_mutex;
    platform::WaitList read_finished;

    // Device calls, taken one at a time by the device-call thread, so that
    // a sender's time-out can cancel a request the device is slow to end.
    // Guarded by the wait lock; the thread itself by `lifecycle`.
    std::deque<Call> calls;
    bool calls_stopping = false;
    // A device call is under way, on the device-call thread or on the
    // thread of the sender that performs it in place.
    bool call_in_progress = false;
    platform::WaitList calls_changed;
    std::thread call_thread;

    // The length of a report as the buffers above carry it (id byte
    // counted), or nullopt when the collection declares no such report.
    std::optional<std::size_t> wire_length(ReportType type, std::uint8_t id) const {
        if (!uses_report_ids && id != 0) {
            return std::nullopt;
        }
        const ReportInfo* report = collection.find_report(type, id);
        if (report == nullptr) {
            return std::nullopt;
        }
        return std::size_t{report->byte_length}; // the parser counts the id byte
    }

    void input_report(std::span<const std::uint8_t> report) override;
    bool awaited() const override {
        std::lock_guard lock(mutex);
        return std::any_of(opens.begin(), opens.end(),
                           [](const auto& entry) { return !entry.second.reads.empty(); });
    }

    // Puts `report` in front of the oldest deliverable read of `open`, or
    // into its queue, moved there when `last` (nothing needs it after).
    // Returns the read to complete with it, if any.
    Ticket deliver_locked(OpenState& open, Bytes& report, bool last) {
        while (!open.reads.empty()) {
            Ticket ticket = std::move(open.reads.front());
            open.reads.pop_front();
            if (ticket->request->clear_cancel_routine()) {
                ++statistics.completed_reads;
                return ticket;
            }
            // A cancellation has it; its routine completes it, and the
            // report goes to the next read or the queue instead.
            open.cancelling.push_back(std::move(ticket));
        }
        if (open.reports.size() >= open.capacity) {
            open.reports.pop_front();
            ++statistics.overflowed_reports;
        }
        if (last) {
            open.reports.push_back(std::move(report));
        } else {
            open.reports.push_back(report);
        }
        return nullptr;
    }

    // Ends reads taken out of their open (close, stop): each is completed
    // with STATUS_CANCELLED here unless a cancel routine already has it;
    // returns once those routines have finished too. Call with no lock held.
    void finish_reads(std::vector<Ticket> reads, std::vector<Ticket> cancelling) {
        for (Ticket& ticket : reads) {
            if (ticket->request->clear_cancel_routine()) {
                ticket->request->complete(STATUS_CANCELLED, 0);
            } else {
                cancelling.push_back(std::move(ticket));
            }
        }
        auto waits = platform::lock_state(wait_mutex);
        for (const Ticket& ticket : cancelling) {
            while (!ticket->finished) {
                platform::block(waits, read_finished, std::nullopt);
            }
        }
    }

    IoRequest::CancelRoutine cancel_routine(FileId file, Ticket ticket);

    void run_calls(const std::shared_ptr<Minidriver>& device);
    // `handed_over`: a call its sender began in place and the device took
    // (none can be queued meanwhile); it goes first, and the device counts
    // as busy until it is queued.
    void queue_call(Call call, bool handed_over = false);
    // Performs an output report on the calling thread when the device takes
    // reports at once and nothing else is queued or under way; false, with
    // nothing done, when the call must be queued instead.
    bool perform_in_place(Minidriver& device, const std::shared_ptr<IoRequest>& request,
                          std::span<const std::uint8_t> report, bool uses_report_ids);
    // Ends a performed call's request with the device's answer, unless a
    // cancellation already ended it.
    static void finish_call(DeviceCall& call, NTSTATUS status, bool cancellable);
    // Ends the device-call thread: queued calls end cancelled, the call in
    // progress ends with the device's answer. Call with no lock held.
    void stop_calls();
};

void ClassDriver::Shared::run_calls(const std::shared_ptr<Minidriver>& device) {
    auto waits = platform::lock_state(wait_mutex);
    for (;;) {
        while ((calls.empty() || call_in_progress) && !calls_stopping) {
            platform::block(waits, calls_changed, std::nullopt);
        }
        if (calls_stopping) {
            return;
        }
        Call call = std::move(calls.front());
        calls.pop_front();
        call_in_progress = true;
        NTSTATUS status = call->taken_status;
        if (call->done_at) {
            // Taken already; the bus holds it, and the next call, until
            // its transfer ends (or the device goes).
            while (!calls_stopping && platform::now() < *call->done_at) {
                platform::block(waits, calls_changed, *call->done_at, platform::Deadline::wake_up);
            }
            waits.unlock();
        } else {
            waits.unlock();
            status = perform(*device, *call);
        }
        waits.lock();
        call_in_progress = false;
        calls_changed.wake_all();
        waits.unlock();
        finish_call(*call, status, true);
        waits.lock();
    }
}

void ClassDriver::Shared::finish_call(DeviceCall& call, NTSTATUS status, bool cancellable) {
    IoRequest& request = *call.request;
    // A cancellation that came meanwhile has completed the request: the
    // answer has nowhere to go.
    if (cancellable && !request.clear_cancel_routine()) {
        return;
    }
    if (!NT_SUCCESS(status)) {
        request.complete(status, 0);
    } else if (call.kind == DeviceCall::Kind::feature) {
        std::memcpy(request.output().data(), call.report.data(), call.report.size());
        request.complete(STATUS_SUCCESS, call.report.size());
    } else {
        request.complete(STATUS_SUCCESS, call.report.size());
    }
}

bool ClassDriver::Shared::perform_in_place(Minidriver& device,
                                           const std::shared_ptr<IoRequest>& request,
                                           std::span<const std::uint8_t> report, bool report_ids) {
    // A send cancelled before it got here is ended by the queue's path.
    if (!device.takes_output_reports_at_once() || request->is_cancel_requested()) {
        return false;
    }
    {
        auto waits = platform::lock_state(wait_mutex);
        if (calls_stopping || call_in_progress || !calls.empty()) {
            return false; // behind the calls already waiting, in order
        }
        call_in_progress = true;
    }
    // No cancel routine: the only thread that could time the send out is
    // the one performing it, and the device takes no time to answer. The
    // device reads the sender's own buffer, which the sender keeps until the
    // request completes, so nothing is copied.
    const auto taken = device.take_output_report(report_ids ? report : report.subspan(1));
    if (taken.done_at && *taken.done_at > platform::now()) {
        // The bus still carries it: the device-call thread ends the send
        // when the transfer does, and until then a time-out may end it.
        auto call = std::make_shared<DeviceCall>();
        call->request = request;
        call->kind = DeviceCall::Kind::output;
        call->report.assign(report.begin(), report.end());
        call->uses_report_ids = report_ids;
        call->done_at = taken.done_at;
        call->taken_status = taken.status;
        queue_call(std::move(call), true);
        return true;
    }
    {
        auto waits = platform::lock_state(wait_mutex);
        call_in_progress = false;
        // Only a call queued behind this one, or a stop, waits for it to
        // end; the idle device-call thread is left asleep, or every
        // exchange would pay its wake-up.
        if (!calls.empty() || calls_stopping) {
            calls_changed.wake_all();
        }
    }
    if (NT_SUCCESS(taken.status)) {
        request->complete(STATUS_SUCCESS, report.size());
    } else {
        request->complete(taken.status, 0);
    }
    return true;
}

void ClassDriver::Shared::queue_call(Call call, bool handed_over) {
    IoRequest& request = *call->request;
    // A call its sender hands over keeps the device busy until it is in the
    // queue, so that no other send overtakes it in place meanwhile.
    auto hand_over_locked = [this, handed_over] {
        if (handed_over) {
            call_in_progress = false;
            calls_changed.wake_all();
        }
    };
    std::weak_ptr<Shared> weak = weak_from_this();
    const bool armed = request.set_cancel_routine([weak, call](IoRequest& cancelled) {
        if (std::shared_ptr<Shared> shared = weak.lock()) {
            auto waits = platform::lock_state(shared->wait_mutex);
            call->cancelled = true;
            std::erase(shared->calls, call);
        }
        cancelled.complete(STATUS_CANCELLED, 0);
    });
    if (!armed) {
        {
            auto waits = platform::lock_state(wait_mutex);
            hand_over_locked();
        }
        request.complete(STATUS_CANCELLED, 0);
        return;
    }
    {
        auto waits = platform::lock_state(wait_mutex);
        hand_over_locked();
        if (call->cancelled) {
            return; // its routine ends it
        }
        if (!calls_stopping) {
            if (handed_over) {
                calls.push_front(call);
            } else {
                calls.push_back(call);
            }
            calls_changed.wake_all();
            return;
        }
    }
    // The device left between the checks and the queue.
    if (request.clear_cancel_routine()) {
        request.complete(STATUS_DEVICE_NOT_CONNECTED, 0);
    }
}

void ClassDriver::Shared::stop_calls() {
    std::deque<Call> queued;
    {
        auto waits = platform::lock_state(wait_mutex);
        calls_stopping = true;
        queued.swap(calls);
        calls_changed.wake_all();
        // A call a sender performs in place finishes with the device's
        // answer, as one on the device-call thread does.
        while (call_in_progress) {
            platform::block(waits, calls_changed, std::nullopt);
        }
    }
    for (const Call& call : queued) {
        if (call->request->clear_cancel_routine()) {
            call->request->complete(STATUS_CANCELLED, 0);
        }
    }
    if (!call_thread.joinable()) {
        return;
    }
    if (call_thread.get_id() == std::this_thread::get_id()) {
        call_thread.detach(); // stopped from a completion on that very thread
    } else {
        platform::join_thread(call_thread);
    }
}

void ClassDriver::Shared::input_report(std::span<const std::uint8_t> report) {
    const bool lost = platform::faults::should_fail("HidClass.InputReport");
    Bytes copy;
    std::vector<Ticket> deliveries;
    {
        std::lock_guard lock(mutex);
        ++statistics.input_reports;
        if (!started || lost || report.empty() || input_length == 0) {
            ++statistics.discarded_reports;
            return;
        }
        if (uses_report_ids) {
            // An id the collection does not declare as input would reach no
            // reader that could interpret it; it goes nowhere.
            const auto length = wire_length(ReportType::input, report[0]);
            if (!length) {
                ++statistics.discarded_reports;
                return;
            }
            copy.assign(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(report.size(), *length)));
        } else {
            const std::size_t data = std::min(report.size(), input_length - 1);
            copy.reserve(data + 1);
            copy.push_back(0);
            copy.insert(copy.end(), report.begin(),
                        report.begin() + static_cast<std::ptrdiff_t>(data));
        }
        for (auto at = opens.begin(); at != opens.end(); ++at) {
            // The last open to queue the report takes the copy itself when
            // no read is left to complete with it.
            const bool last = std::next(at) == opens.end() && deliveries.empty();
            if (Ticket ticket = deliver_locked(at->second, copy, last)) {
                deliveries.push_back(std::move(ticket));
            }
        }
    }
    for (const Ticket& ticket : deliveries) {
        complete_with_report(*ticket->request, copy);
    }
}

IoRequest::CancelRoutine ClassDriver::Shared::cancel_routine(FileId file, Ticket ticket) {
    // Held weakly: a cancel routine must not keep the driver's state alive,
    // and the driver finishes every read before its state can go.
    std::weak_ptr<Shared> weak = weak_from_this();
    return [weak, file, ticket](IoRequest& request) {
        std::shared_ptr<Shared> shared = weak.lock();
        if (shared) {
            std::lock_guard lock(shared->mutex);
            auto open = shared->opens.find(file);
            if (open != shared->opens.end()) {
                auto& reads = open->second.reads;
                auto at = std::find(reads.begin(), reads.end(), ticket);
                if (at != reads.end()) {
                    reads.erase(at);
                    open->second.cancelling.push_back(ticket);
                }
            }
        }
        request.complete(STATUS_CANCELLED, 0);
        if (!shared) {
            return;
        }
        {
            auto waits = platform::lock_state(shared->wait_mutex);
            ticket->finished = true;
            shared->read_finished.wake_all();
        }
        std::lock_guard lock(shared->mutex);
        auto open = shared->opens.find(file);
        if (open != shared->opens.end()) {
            std::erase(open->second.cancelling, ticket);
        }
    };
}

// ---------------------------------------------------------------------------
// Life cycle

ClassDriver::ClassDriver(std::shared_ptr<Minidriver> device, std::size_t collection)
    : device_(std::move(device)), collection_(collection), shared_(std::make_shared<Shared>()) {}

ClassDriver::~ClassDriver() {
    stop();
}

NTSTATUS ClassDriver::start() {
    std::lock_guard life(shared_->lifecycle);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (!device_) {
        std::lock_guard lock(shared_->mutex);
        shared_->start_error = "no device below the class driver";
        return STATUS_NO_SUCH_DEVICE;
    }
    if (platform::faults::should_fail("HidClass.Start")) {
        std::lock_guard lock(shared_->mutex);
        shared_->start_error = "the preparsed data could not be allocated (injected fault)";
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const Bytes descriptor = device_->report_descriptor();
    ParseResult parsed = parse_report_descriptor(descriptor);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        std::lock_guard lock(shared_->mutex);
        shared_->start_error = "report descriptor refused: " + error->message;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    ParsedDescriptor& result = std::get<ParsedDescriptor>(parsed);
    if (collection_ >= result.collections.size()) {
        std::lock_guard lock(shared_->mutex);
        shared_->start_error =
            "report descriptor declares " + std::to_string(result.collections.size()) +
            " top-level collection(s), none with index " + std::to_string(collection_);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    TopLevelCollection& collection = result.collections[collection_];
    Bytes preparsed = build_preparsed_data(collection, result.uses_report_ids);
    const DeviceAttributes attributes = device_->attributes();
    {
        auto waits = platform::lock_state(shared_->wait_mutex);
        shared_->calls_stopping = false; // device calls are taken from now on
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->uses_report_ids = result.uses_report_ids;
        // The id byte is counted, 0 in front when the descriptor uses no ids:
        // the length HidP_GetCaps gives for the same preparsed data.
        shared_->input_length = collection.byte_length(ReportType::input);
        shared_->collection = std::move(collection);
        shared_->information = HID_COLLECTION_INFORMATION{};
        shared_->information.DescriptorSize = static_cast<ULONG>(preparsed.size());
        shared_->information.Polled = FALSE;
        shared_->information.VendorID = attributes.vendor_id;
        shared_->information.ProductID = attributes.product_id;
        shared_->information.VersionNumber = attributes.version_number;
        shared_->preparsed = std::move(preparsed);
        shared_->start_error.clear();
        shared_->started = true;
    }
    shared_->call_thread =
        platform::spawn_thread([shared = shared_, device = device_] { shared->run_calls(device); });
    device_->attach(shared_.get());
    return STATUS_SUCCESS;
}

void ClassDriver::stop() {
    std::lock_guard life(shared_->lifecycle);
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->started) {
            return;
        }
        shared_->started = false;
    }
    // Outside the lock: a detach waits for a delivery under way, and that
    // delivery needs the lock.
    device_->attach(nullptr);
    shared_->stop_calls();
    std::vector<Ticket> reads;
    std::vector<Ticket> cancelling;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& [file, open] : shared_->opens) {
            open.reports.clear();
            reads.insert(reads.end(), open.reads.begin(), open.reads.end());
            open.reads.clear();
            cancelling.insert(cancelling.end(), open.cancelling.begin(), open.cancelling.end());
        }
        shared_->preparsed.clear();
    }
    shared_->finish_reads(std::move(reads), std::move(cancelling));
}

bool ClassDriver::started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

std::string ClassDriver::start_error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->start_error;
}

// ---------------------------------------------------------------------------
// Opens

NTSTATUS ClassDriver::open(wdf::FileId file) {
    if (file == 0) {
        return STATUS_INVALID_HANDLE;
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->started) {
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (shared_->opens.contains(file)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (platform::faults::should_fail("HidClass.Open")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(shared_->mutex);
    if (!shared_->started) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!shared_->opens.try_emplace(file).second) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

void ClassDriver::close(wdf::FileId file) {
    std::vector<Ticket> reads;
    std::vector<Ticket> cancelling;
    {
        std::lock_guard lock(shared_->mutex);
        auto open = shared_->opens.find(file);
        if (open == shared_->opens.end()) {
            return;
        }
        reads.assign(open->second.reads.begin(), open->second.reads.end());
        cancelling = std::move(open->second.cancelling);
        shared_->opens.erase(open);
    }
    shared_->finish_reads(std::move(reads), std::move(cancelling));
}

// ---------------------------------------------------------------------------
// Requests

namespace {

using Shared = ClassDriver::Shared;

// What a report request needs to know, read under the lock and used
// without it while the device works.
struct ReportTarget {
    NTSTATUS status = STATUS_SUCCESS;
    std::size_t length = 0; // id byte counted
    bool uses_report_ids = false;
};

// Looks up the report that byte 0 of `bytes` names.
ReportTarget target_of(Shared& shared, ReportType type, std::span<const std::uint8_t> bytes) {
    ReportTarget target;
    std::lock_guard lock(shared.mutex);
    if (!shared.started) {
        target.status = STATUS_DEVICE_NOT_CONNECTED;
        return target;
    }
    if (bytes.empty()) {
        target.status = STATUS_INVALID_BUFFER_SIZE;
        return target;
    }
    const auto length = shared.wire_length(type, bytes[0]);
    if (!length) {
        target.status = STATUS_INVALID_PARAMETER;
        return target;
    }
    target.length = *length;
    target.uses_report_ids = shared.uses_report_ids;
    return target;
}

void refuse(IoRequest& request, NTSTATUS status) {
    request.complete(status, 0);
}

// A write, or an output report set through its control code.
void send_output(Shared& shared, Minidriver& device, const std::shared_ptr<IoRequest>& request,
                 std::string_view site) {
    const std::span<const std::uint8_t> bytes = request->input();
    const ReportTarget target = target_of(shared, ReportType::output, bytes);
    if (!NT_SUCCESS(target.status)) {
        return refuse(*request, target.status);
    }
    if (bytes.size() != target.length) {
        return refuse(*request, STATUS_INVALID_BUFFER_SIZE);
    }
    if (platform::faults::should_fail(site)) {
        return refuse(*request, STATUS_UNSUCCESSFUL);
    }
    if (shared.perform_in_place(device, request, bytes, target.uses_report_ids)) {
        return;
    }
    auto call = std::make_shared<DeviceCall>();
    call->request = request;
    call->kind = DeviceCall::Kind::output;
    call->report.assign(bytes.begin(), bytes.end());
    call->uses_report_ids = target.uses_report_ids;
    shared.queue_call(std::move(call));
}

void get_collection_information(Shared& shared, IoRequest& r) {
    HID_COLLECTION_INFORMATION information{};
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.started) {
            return refuse(r, STATUS_DEVICE_NOT_CONNECTED);
        }
        information = shared.information;
    }
    if (r.output().size() < sizeof information) {
        return refuse(r, STATUS_INVALID_BUFFER_SIZE);
    }
    if (platform::faults::should_fail("HidClass.GetCollectionInformation")) {
        return refuse(r, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(r.output().data(), &information, sizeof information);
    r.complete(STATUS_SUCCESS, sizeof information);
}

void get_collection_descriptor(Shared& shared, IoRequest& r) {
    Bytes preparsed;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.started) {
            return refuse(r, STATUS_DEVICE_NOT_CONNECTED);
        }
        if (r.output().size() < shared.preparsed.size()) {
            return refuse(r, STATUS_INVALID_BUFFER_SIZE);
        }
        preparsed = shared.preparsed;
    }
    if (platform::faults::should_fail("HidClass.GetCollectionDescriptor")) {
        return refuse(r, STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memcpy(r.output().data(), preparsed.data(), preparsed.size());
    r.complete(STATUS_SUCCESS, preparsed.size());
}

void get_feature(Shared& shared, const std::shared_ptr<IoRequest>& request) {
    IoRequest& r = *request;
    const ReportTarget target = target_of(shared, ReportType::feature, r.output());
    if (!NT_SUCCESS(target.status)) {
        return refuse(r, target.status);
    }
    if (r.output().size() < target.length) {
        return refuse(r, STATUS_INVALID_BUFFER_SIZE);
    }
    if (platform::faults::should_fail("HidClass.GetFeature")) {
        return refuse(r, STATUS_UNSUCCESSFUL);
    }
    auto call = std::make_shared<DeviceCall>();
    call->request = request;
    call->kind = DeviceCall::Kind::feature;
    call->report.assign(target.length, 0);
    call->report[0] = r.output()[0];
    call->uses_report_ids = target.uses_report_ids;
    shared.queue_call(std::move(call));
}

} // namespace

void ClassDriver::dispatch(std::shared_ptr<wdf::IoRequest> request) {
    if (!request) {
        return; // nothing to complete
    }
    IoRequest& r = *request;
    if (r.type() == IoType::write) {
        return send_output(*shared_, *device_, request, "HidClass.Write");
    }
    if (r.type() == IoType::read) {
        return read(std::move(request));
    }
    if (r.type() != IoType::device_control) {
        return refuse(r, STATUS_INVALID_DEVICE_REQUEST);
    }

    switch (r.ioctl_code()) {
    case IOCTL_HID_GET_COLLECTION_INFORMATION:
        return get_collection_information(*shared_, r);
    case IOCTL_HID_GET_COLLECTION_DESCRIPTOR:
        return get_collection_descriptor(*shared_, r);
    case IOCTL_HID_GET_FEATURE:
        return get_feature(*shared_, request);
    case IOCTL_HID_SET_OUTPUT_REPORT:
        return send_output(*shared_, *device_, request, "HidClass.SetOutputReport");
    case IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS:
    case IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS:
    case IOCTL_HID_FLUSH_QUEUE:
        return queue_control(std::move(request));
    case IOCTL_HID_SET_FEATURE:
    case IOCTL_HID_GET_INPUT_REPORT:
        // Known HID requests the device below has no way to carry.
        return refuse(r, STATUS_NOT_SUPPORTED);
    default:
        return refuse(r, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void ClassDriver::read(std::shared_ptr<wdf::IoRequest> request) {
    // An answer the device has ready goes into the queues first, so that
    // this read finds it there instead of waiting for the device's thread.
    device_->deliver_due_reports();
    NTSTATUS failure = STATUS_SUCCESS;
    Bytes report;
    bool cancelled = false;
    bool pending = false;
    {
        std::lock_guard lock(shared_->mutex);
        auto open = shared_->opens.find(request->file());
        if (!shared_->started) {
            failure = STATUS_DEVICE_NOT_CONNECTED;
        } else if (open == shared_->opens.end()) {
            failure = STATUS_INVALID_HANDLE;
        } else if (shared_->input_length == 0) {
            failure = STATUS_INVALID_DEVICE_REQUEST; // the collection sends nothing
        } else if (request->output().size() < shared_->input_length) {
            // Checked before any report is taken, so a short buffer loses none.
            failure = STATUS_INVALID_BUFFER_SIZE;
        } else if (platform::faults::should_fail("HidClass.Read")) {
            failure = STATUS_INSUFFICIENT_RESOURCES;
        } else if (!open->second.reports.empty()) {
            report = std::move(open->second.reports.front());
            open->second.reports.pop_front();
            ++shared_->statistics.completed_reads;
        } else {
            auto ticket = std::make_shared<ReadTicket>();
            ticket->request = request;
            // Set under the lock, before the read is visible to a delivery,
            // so that a delivery always finds the routine in place.
            if (request->set_cancel_routine(shared_->cancel_routine(request->file(), ticket))) {
                open->second.reads.push_back(std::move(ticket));
                pending = true;
            } else {
                cancelled = true; // cancellation was asked for before it arrived
            }
        }
    }
    if (pending) {
        // A report that fell due meanwhile, or that the device's thread was
        // still busy before, completes the read here rather than on that
        // thread: a device may leave a report that no read waited for to the
        // next read.
        device_->deliver_due_reports();
        return;
    }
    if (!NT_SUCCESS(failure)) {
        request->complete(failure, 0);
    } else if (cancelled) {
        request->complete(STATUS_CANCELLED, 0);
    } else {
        complete_with_report(*request, report);
    }
}

void ClassDriver::queue_control(std::shared_ptr<wdf::IoRequest> request) {
    IoRequest& r = *request;
    const ULONG code = r.ioctl_code();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    {
        std::lock_guard lock(shared_->mutex);
        auto open = shared_->opens.find(r.file());
        if (!shared_->started) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (open == shared_->opens.end()) {
            status = STATUS_INVALID_HANDLE;
        } else if (code == IOCTL_HID_FLUSH_QUEUE) {
            // Buffered reports only: reads still waiting keep waiting.
            open->second.reports.clear();
        } else if (code == IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS) {
            if (r.output().size() < sizeof(ULONG)) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                const ULONG capacity = open->second.capacity;
                std::memcpy(r.output().data(), &capacity, sizeof capacity);
                information = sizeof capacity;
            }
        } else {
            ULONG capacity = 0;
            if (r.input().size() != sizeof capacity) {
                status = STATUS_INVALID_BUFFER_SIZE;
            } else {
                std::memcpy(&capacity, r.input().data(), sizeof capacity);
                if (capacity < kMinInputBuffers || capacity > kMaxInputBuffers) {
                    status = STATUS_INVALID_PARAMETER;
                } else if (platform::faults::should_fail("HidClass.SetNumInputBuffers")) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    OpenState& state = open->second;
                    state.capacity = capacity;
                    // A smaller queue keeps the newest reports.
                    while (state.reports.size() > capacity) {
                        state.reports.pop_front();
                        ++shared_->statistics.overflowed_reports;
                    }
                }
            }
        }
    }
    r.complete(status, information);
}

// ---------------------------------------------------------------------------
// Observation

std::vector<std::uint8_t> ClassDriver::preparsed_data() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->preparsed;
}

HID_COLLECTION_INFORMATION ClassDriver::collection_information() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->information;
}

std::vector<wdf::FileId> ClassDriver::open_files() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<wdf::FileId> files;
    for (const auto& entry : shared_->opens) {
        files.push_back(entry.first);
    }
    return files;
}

std::optional<std::size_t> ClassDriver::buffered_reports(wdf::FileId file) const {
    std::lock_guard lock(shared_->mutex);
    auto open = shared_->opens.find(file);
    if (open == shared_->opens.end()) {
        return std::nullopt;
    }
    return open->second.reports.size();
}

std::optional<std::size_t> ClassDriver::pending_reads(wdf::FileId file) const {
    std::lock_guard lock(shared_->mutex);
    auto open = shared_->opens.find(file);
    if (open == shared_->opens.end()) {
        return std::nullopt;
    }
    return open->second.reads.size();
}

ClassDriverStatistics ClassDriver::statistics() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->statistics;
}

} // namespace hidcfu::hid
