// The tracing service stand-in: provider registrations, logger sessions and
// TraceMessage.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <evntrace.h>

#include "platform/etw/session.h"
#include "platform/etw/trace_file.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"

namespace hidcfu::etw {

struct Session::State {
    // Guarded by the service mutex.
    std::vector<TraceEvent> events;
    std::uint32_t next_sequence = 1;
    // Guarded by the world lock; woken on every event that arrives.
    platform::WaitList arrived;
};

namespace {

// Tags in the top 16 bits keep the two kinds of handle apart, so one passed
// where the other belongs is simply unknown, and neither is ever 0 or
// INVALID_PROCESSTRACE_HANDLE.
constexpr TRACEHANDLE kLoggerTag = TRACEHANDLE{0x4C47} << 48;       // "LG"
constexpr TRACEHANDLE kRegistrationTag = TRACEHANDLE{0x5247} << 48; // "RG"
constexpr TRACEHANDLE kTagMask = TRACEHANDLE{0xFFFF} << 48;

struct Registration {
    TRACEHANDLE handle;
    GUID control;
    WMIDPREQUEST callback;
    PVOID context;
};

struct Enablement {
    TRACEHANDLE logger;
    GUID provider;
    UCHAR level;
    ULONG flags;
    std::shared_ptr<Session::State> session;
};

struct ControlCall {
    WMIDPREQUEST callback;
    PVOID context;
    WMIDPREQUESTCODE code;
    WNODE_HEADER header;
};

// Set on the service's own threads: a control operation started from a
// control callback would wait for the operation that is waiting for it.
thread_local bool on_service_thread = false;

class Service {
public:
    // Guards everything below but the control turn. Never held while blocking,
    // calling out or reading the clock; taken after the world lock, never before.
    std::mutex mutex;
    std::vector<Registration> registrations;
    std::vector<Enablement> enablements; // the live ones, at most one per control GUID
    std::uint64_t registrations_issued = 0;
    std::uint64_t loggers_issued = 0;

    // Guarded by the world lock.
    bool control_busy = false;
    platform::WaitList control_freed;

    const Enablement* live(TRACEHANDLE logger) const {
        for (const auto& e : enablements) {
            if (e.logger == logger) {
                return &e;
            }
        }
        return nullptr;
    }

    // The enablements of a session that is going away end; caller holds mutex.
    void drop_session_locked(const std::shared_ptr<Session::State>& session) {
        std::erase_if(enablements, [&](const Enablement& e) { return e.session == session; });
    }

    bool issued_logger(TRACEHANDLE handle) const {
        const TRACEHANDLE serial = handle & ~kTagMask;
        return (handle & kTagMask) == kLoggerTag && serial >= 1 && serial <= loggers_issued;
    }

    TRACEHANDLE new_logger() { return kLoggerTag | ++loggers_issued; }
    TRACEHANDLE new_registration() { return kRegistrationTag | ++registrations_issued; }

    // Calls for every registration of `control`, with `logger` in the header.
    std::vector<ControlCall> calls_for(const GUID& control, WMIDPREQUESTCODE code,
                                       TRACEHANDLE logger, platform::Nanos stamp) const {
        std::vector<ControlCall> calls;
        for (const auto& r : registrations) {
            if (IsEqualGUID(r.control, control)) {
                calls.push_back(make_call(r, code, logger, stamp));
            }
        }
        return calls;
    }

    // `stamp` is read before the mutex is taken: the clock takes the world
    // lock, which ranks above this mutex.
    static ControlCall make_call(const Registration& r, WMIDPREQUESTCODE code, TRACEHANDLE logger,
                                 platform::Nanos stamp) {
        ControlCall call{r.callback, r.context, code, {}};
        call.header.BufferSize = sizeof(WNODE_HEADER);
        call.header.HistoricalContext = logger;
        call.header.TimeStamp.QuadPart = stamp / 100; // 100 ns units, as Windows keeps time
        call.header.Guid = r.control;
        return call;
    }
};

// Immortal on purpose: providers may trace from threads that outlive static
// destruction at process exit, and must never find the service torn down.
Service& service() {
    static Service& instance = *new Service();
    return instance;
}

// One control operation at a time, so callbacks see enables and disables in
// the order they were made. Waits through the clock, so a waiting thread
// counts as idle in virtual time.
class ControlTurn {
public:
    ControlTurn() {
        auto world = platform::lock_world();
        while (service().control_busy) {
            platform::block(world, service().control_freed, std::nullopt);
        }
        service().control_busy = true;
    }
    ~ControlTurn() {
        auto world = platform::lock_world();
        service().control_busy = false;
        service().control_freed.wake_all();
    }
    ControlTurn(const ControlTurn&) = delete;
    ControlTurn& operator=(const ControlTurn&) = delete;
};

// A tracing-service thread for one control operation. It is started before
// the operation changes anything, so a failure to start leaves nothing half
// done; it then runs the operation's callbacks and the operation waits for it.
class ServiceThread {
public:
    ServiceThread() {
        thread_ = platform::spawn_thread([this] { serve(); });
    }
    ~ServiceThread() {
        if (!handed_) {
            hand({});
        }
        // Through the clock like every other join of a platform thread: the
        // joiner counts as blocked until the service thread's body is done.
        platform::join_thread(thread_);
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Runs the callbacks on the service thread and returns once they all ran.
    void run(std::vector<ControlCall> calls) {
        hand(std::move(calls));
        auto world = platform::lock_world();
        while (!done_) {
            platform::block(world, finished_, std::nullopt);
        }
    }

private:
    void hand(std::vector<ControlCall> calls) {
        auto world = platform::lock_world();
        calls_ = std::move(calls);
        handed_ = true;
        handed_list_.wake_all();
    }

    void serve() {
        on_service_thread = true;
        {
            auto world = platform::lock_world();
            while (!handed_) {
                platform::block(world, handed_list_, std::nullopt);
            }
        }
        for (auto& call : calls_) {
            ULONG size = sizeof(WNODE_HEADER);
            call.callback(call.code, call.context, &size, &call.header);
        }
        auto world = platform::lock_world();
        done_ = true;
        finished_.wake_all();
    }

    // Guarded by the world lock until handed, then owned by the thread.
    std::vector<ControlCall> calls_;
    bool handed_ = false;
    bool done_ = false;
    platform::WaitList handed_list_;
    platform::WaitList finished_;
    std::thread thread_;
};

void refuse_from_callback(const char* operation) {
    if (on_service_thread) {
        throw std::logic_error(std::string("tracing: ") + operation +
                               " refused: called from a control callback, which runs inside "
                               "another control operation");
    }
}

std::uint32_t current_thread_id() {
    return static_cast<std::uint32_t>(gettid());
}

} // namespace

std::vector<std::uint8_t> TraceEvent::data() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& argument : arguments) {
        bytes.insert(bytes.end(), argument.begin(), argument.end());
    }
    return bytes;
}

bool operator==(const TraceEvent& a, const TraceEvent& b) {
    return IsEqualGUID(a.provider, b.provider) && IsEqualGUID(a.message_guid, b.message_guid) &&
           a.number == b.number && a.message_flags == b.message_flags && a.sequence == b.sequence &&
           a.timestamp == b.timestamp && a.system == b.system && a.arguments == b.arguments;
}

Session::Session() : state_(std::make_shared<State>()) {}

Session::~Session() {
    if (on_service_thread) {
        // No callbacks can run from here; just stop receiving.
        std::lock_guard lock(service().mutex);
        service().drop_session_locked(state_);
        return;
    }
    try {
        ControlTurn turn;
        ServiceThread thread;
        std::vector<ControlCall> calls;
        const auto stamp = platform::now();
        {
            std::lock_guard lock(service().mutex);
            auto& live = service().enablements;
            for (const auto& e : live) {
                if (e.session == state_) {
                    auto more =
                        service().calls_for(e.provider, WMI_DISABLE_EVENTS, e.logger, stamp);
                    calls.insert(calls.end(), more.begin(), more.end());
                }
            }
            service().drop_session_locked(state_);
        }
        thread.run(std::move(calls));
    } catch (...) {
        // Without a service thread the providers cannot be told; at least stop
        // their handles from reaching a session that is gone.
        std::lock_guard lock(service().mutex);
        service().drop_session_locked(state_);
    }
}

TRACEHANDLE Session::enable(const GUID& provider, UCHAR level, ULONG flags) {
    refuse_from_callback("enable");
    ControlTurn turn;
    ServiceThread thread;
    TRACEHANDLE logger = 0;
    std::vector<ControlCall> calls;
    const auto stamp = platform::now();
    {
        std::lock_guard lock(service().mutex);
        logger = service().new_logger();
        // The newest enable takes the GUID over from whichever session held it.
        auto& live = service().enablements;
        std::erase_if(live, [&](const Enablement& e) { return IsEqualGUID(e.provider, provider); });
        live.push_back({logger, provider, level, flags, state_});
        calls = service().calls_for(provider, WMI_ENABLE_EVENTS, logger, stamp);
    }
    thread.run(std::move(calls));
    return logger;
}

void Session::disable(const GUID& provider) {
    refuse_from_callback("disable");
    ControlTurn turn;
    ServiceThread thread;
    std::vector<ControlCall> calls;
    const auto stamp = platform::now();
    {
        std::lock_guard lock(service().mutex);
        auto& live = service().enablements;
        auto held = std::find_if(live.begin(), live.end(), [&](const Enablement& e) {
            return e.session == state_ && IsEqualGUID(e.provider, provider);
        });
        if (held == live.end()) {
            return;
        }
        calls = service().calls_for(provider, WMI_DISABLE_EVENTS, held->logger, stamp);
        live.erase(held);
    }
    thread.run(std::move(calls));
}

TRACEHANDLE Session::logger(const GUID& provider) const {
    std::lock_guard lock(service().mutex);
    for (const auto& e : service().enablements) {
        if (e.session == state_ && IsEqualGUID(e.provider, provider)) {
            return e.logger;
        }
    }
    return 0;
}

std::vector<TraceEvent> Session::events() const {
    std::lock_guard lock(service().mutex);
    return state_->events;
}

std::size_t Session::event_count() const {
    std::lock_guard lock(service().mutex);
    return state_->events.size();
}

bool Session::wait_for_events(std::size_t count, std::optional<platform::Nanos> timeout) {
    std::optional<platform::Nanos> deadline;
    if (timeout) {
        deadline = platform::now() + *timeout;
    }
    auto world = platform::lock_world();
    for (;;) {
        {
            std::lock_guard lock(service().mutex);
            if (state_->events.size() >= count) {
                return true;
            }
        }
        if (!platform::block(world, state_->arrived, deadline)) {
            std::lock_guard lock(service().mutex);
            return state_->events.size() >= count;
        }
    }
}

void Session::save(const std::filesystem::path& file) const {
    const auto snapshot = events();
    write_trace_file(file, snapshot);
}

std::size_t forget_registrations(const void* begin, const void* end) {
    refuse_from_callback("forget_registrations");
    ControlTurn turn; // waits out a callback that may be running in the module
    const auto low = reinterpret_cast<std::uintptr_t>(begin);
    const auto high = reinterpret_cast<std::uintptr_t>(end);
    std::lock_guard lock(service().mutex);
    return std::erase_if(service().registrations, [&](const Registration& r) {
        const auto at = reinterpret_cast<std::uintptr_t>(r.callback);
        return at >= low && at < high;
    });
}

std::size_t forget_registrations() {
    refuse_from_callback("forget_registrations");
    ControlTurn turn;
    std::lock_guard lock(service().mutex);
    const std::size_t dropped = service().registrations.size();
    service().registrations.clear();
    return dropped;
}

std::vector<GUID> registered_providers() {
    std::lock_guard lock(service().mutex);
    std::vector<GUID> guids;
    for (const auto& r : service().registrations) {
        guids.push_back(r.control);
    }
    return guids;
}

} // namespace hidcfu::etw

using hidcfu::etw::ControlCall;
using hidcfu::etw::ControlTurn;
using hidcfu::etw::Enablement;
using hidcfu::etw::on_service_thread;
using hidcfu::etw::Registration;
using hidcfu::etw::service;
using hidcfu::etw::ServiceThread;

extern "C" ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                            LPCGUID ControlGuid, ULONG GuidCount,
                                            PTRACE_GUID_REGISTRATION TraceGuidReg,
                                            LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                            PTRACEHANDLE RegistrationHandle) {
    (void)MofImagePath; // classic MOF descriptions are not kept
    (void)MofResourceName;
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        (GuidCount > 0 && TraceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < GuidCount; ++i) {
        if (TraceGuidReg[i].Guid == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (on_service_thread) {
        return ERROR_ACCESS_DENIED;
    }
    try {
        if (hidcfu::platform::faults::should_fail("RegisterTraceGuidsW")) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        ControlTurn turn;
        ServiceThread thread;
        std::vector<ControlCall> calls;
        const auto stamp = hidcfu::platform::now();
        {
            std::lock_guard lock(service().mutex);
            Registration registration{service().new_registration(), *ControlGuid, RequestAddress,
                                      RequestContext};
            service().registrations.push_back(registration);
            *RegistrationHandle = registration.handle;
            for (ULONG i = 0; i < GuidCount; ++i) {
                TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(registration.handle + i);
            }
            // A session that enabled this GUID before the provider came up
            // enables it now, before the provider's first chance to trace.
            for (const auto& e : service().enablements) {
                if (IsEqualGUID(e.provider, *ControlGuid)) {
                    calls.push_back(
                        service().make_call(registration, WMI_ENABLE_EVENTS, e.logger, stamp));
                }
            }
        }
        thread.run(std::move(calls));
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_NO_SYSTEM_RESOURCES; // no service thread could be started
    }
}

extern "C" ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    if (on_service_thread) {
        return ERROR_ACCESS_DENIED;
    }
    try {
        ControlTurn turn; // a callback of this registration may be running
        std::lock_guard lock(service().mutex);
        const auto dropped = std::erase_if(service().registrations, [&](const Registration& r) {
            return r.handle == RegistrationHandle;
        });
        return dropped > 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

extern "C" TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
    if (Buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    // The size comes first and decides whether the rest may be read at all.
    ULONG buffer_size = 0;
    std::memcpy(&buffer_size, Buffer, sizeof buffer_size);
    if (buffer_size < sizeof(WNODE_HEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    WNODE_HEADER header;
    std::memcpy(&header, Buffer, sizeof header);
    bool issued = false;
    {
        std::lock_guard lock(service().mutex);
        // A disable callback reads the handle that is just being retired, so
        // any handle ever issued is taken here; the level and flag queries and
        // TraceMessage are the ones that insist on a live one.
        issued = service().issued_logger(header.HistoricalContext);
    }
    if (!issued) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    SetLastError(ERROR_SUCCESS);
    return header.HistoricalContext;
}

namespace {

// One setting of the live enablement a logger handle names, with the last
// error set; 0 and ERROR_INVALID_HANDLE for a handle that names none.
template <class T> T enable_setting(TRACEHANDLE logger, T Enablement::*setting) {
    std::optional<T> value;
    {
        std::lock_guard lock(service().mutex);
        if (const auto* e = service().live(logger)) {
            value = e->*setting;
        }
    }
    SetLastError(value ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return value.value_or(0);
}

} // namespace

extern "C" UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
    return enable_setting(TraceHandle, &Enablement::level);
}

extern "C" ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
    return enable_setting(TraceHandle, &Enablement::flags);
}

extern "C" ULONG WINAPI TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                     LPCGUID MessageGuid, USHORT MessageNumber, ...) {
    if (MessageGuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        hidcfu::etw::TraceEvent event;
        event.message_guid = *MessageGuid;
        event.number = MessageNumber;
        event.message_flags = MessageFlags;

        va_list args;
        // The message number is a USHORT because the system's signature says
        // so. Clang warns that the language leaves va_start after a promoted
        // parameter undefined; on the ABIs we build for the named arguments
        // sit in their own registers and va_start only marks where the
        // unnamed ones begin, so the list is read correctly.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
        va_start(args, MessageNumber);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        std::size_t total = 0;
        bool too_large = false;
        for (;;) {
            const void* data = va_arg(args, PVOID);
            if (data == nullptr) {
                break;
            }
            const std::size_t length = va_arg(args, size_t);
            if (length > hidcfu::etw::kMaxMessageBytes - total) {
                too_large = true;
                break;
            }
            total += length;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            event.arguments.emplace_back(bytes, bytes + length);
        }
        va_end(args);
        if (too_large) {
            return ERROR_MORE_DATA;
        }

        if (MessageFlags & TRACE_MESSAGE_TIMESTAMP) {
            event.timestamp = hidcfu::platform::now();
        }
        if (MessageFlags & TRACE_MESSAGE_SYSTEMINFO) {
            event.system = hidcfu::etw::SystemInfo{static_cast<std::uint32_t>(getpid()),
                                                   hidcfu::etw::current_thread_id()};
        }
        if (hidcfu::platform::faults::should_fail("TraceMessage")) {
            return ERROR_NOT_ENOUGH_MEMORY; // the session had no free buffer
        }

        std::shared_ptr<hidcfu::etw::Session::State> session;
        {
            std::lock_guard lock(service().mutex);
            const auto* e = service().live(LoggerHandle);
            if (e == nullptr) {
                return ERROR_INVALID_HANDLE;
            }
            session = e->session;
            event.provider = e->provider;
            if (MessageFlags & TRACE_MESSAGE_SEQUENCE) {
                event.sequence = session->next_sequence++;
            }
            session->events.push_back(std::move(event));
        }
        auto world = hidcfu::platform::lock_world();
        session->arrived.wake_all();
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_PARAMETER;
    }
}
