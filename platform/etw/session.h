// Logger sessions of the tracing stand-in: what a tracing controller and the
// tracing service would do around a classic provider.
//
// A provider registers with RegisterTraceGuidsW and a control callback. A
// Session enables the provider's control GUID with a level and flags; the
// service then calls the provider's callback (WMI_ENABLE_EVENTS, and
// WMI_DISABLE_EVENTS when the session lets go) on a thread of its own, never
// on the caller's, and hands it a WNODE_HEADER whose HistoricalContext is the
// logger handle of this enablement. The provider sends with TraceMessage on
// that handle and the session captures every event it receives.
//
// Each enablement gets a fresh logger handle: the handle stands for
// (session, provider, level, flags), so GetTraceEnableLevel and
// GetTraceEnableFlags answer from it alone, and a handle that was disabled or
// superseded stops working instead of quietly reaching the wrong session.
//
// A control GUID is enabled by at most one session at a time. The newest
// enable wins: the provider is called again with the new handle, and the
// session it was taken from no longer receives its events (nor gives it back
// when that session ends). Disabling a GUID that another session has since
// taken over is a no-op.
//
// Control operations (register, unregister, enable, disable, forget) are
// serialised, and each one returns only after every callback it caused has
// run, so a test sees the provider's state settled as soon as the call
// returns. A control callback must not itself register, unregister, enable or
// disable; such calls made from a callback are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <evntrace.h>

#include "platform/win32/clock.h"

namespace hidcfu::etw {

// Who sent an event, captured when the message asks for system information.
struct SystemInfo {
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0; // the kernel's id of the sending thread
    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// One message as the session received it.
struct TraceEvent {
    GUID provider{};     // control GUID of the enablement the logger handle stood for
    GUID message_guid{}; // as passed to TraceMessage
    std::uint16_t number = 0;
    std::uint32_t message_flags = 0;
    // Present when the message flags ask for them (TRACE_MESSAGE_SEQUENCE,
    // TRACE_MESSAGE_TIMESTAMP, TRACE_MESSAGE_SYSTEMINFO). Sequence numbers count
    // the session's events that asked for one, from 1; timestamps are platform
    // clock time.
    std::optional<std::uint32_t> sequence;
    std::optional<platform::Nanos> timestamp;
    std::optional<SystemInfo> system;
    // The (pointer, length) pairs of the call, one blob each, in order.
    std::vector<std::vector<std::uint8_t>> arguments;

    // Every argument's bytes back to back, as a decoder of the message reads them.
    std::vector<std::uint8_t> data() const;

    friend bool operator==(const TraceEvent& a, const TraceEvent& b);
};

// The most argument bytes one message may carry; a larger message is refused
// with ERROR_MORE_DATA, as a full trace buffer would refuse it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

class Session {
public:
    Session();
    // Disables every provider this session still holds.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Enables (or re-enables with a new level and flags) a control GUID for
    // this session and returns the new logger handle. Every provider
    // registered for the GUID has run its callback when this returns; a
    // provider that registers later is enabled at its registration.
    TRACEHANDLE enable(const GUID& provider, UCHAR level, ULONG flags);
    // Lets go of a control GUID: its providers run their callbacks with
    // WMI_DISABLE_EVENTS and the logger handle stops working. No-op when this
    // session does not hold the GUID (never enabled it, or lost it to a newer
    // enable).
    void disable(const GUID& provider);
    // The live logger handle of this session for a GUID, or 0 when it holds none.
    TRACEHANDLE logger(const GUID& provider) const;

    // A snapshot of every event received so far, in arrival order.
    std::vector<TraceEvent> events() const;
    std::size_t event_count() const;
    // Blocks in platform time until at least `count` events have arrived or
    // `timeout` has passed (nullopt: no limit). True when the count was reached.
    bool wait_for_events(std::size_t count, std::optional<platform::Nanos> timeout);

    // Writes the events received so far as a hidcfu trace file (trace_file.h).
    void save(const std::filesystem::path& file) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Drops every registration whose control callback lies in [begin, end), the
// code range of a module being unloaded, so that no later enable or disable
// calls into code that is gone. Enablements stay: a provider that registers
// again (the module loaded anew) is enabled at registration as usual. Returns
// how many registrations were dropped.
std::size_t forget_registrations(const void* begin, const void* end);
// Drops every registration.
std::size_t forget_registrations();

// Control GUIDs of every live registration, one entry per registration.
std::vector<GUID> registered_providers();

} // namespace hidcfu::etw
