/*
 * Sends the driver's events to Event Tracing for Windows and holds the table that describes them.
 * Registration installs a control callback, which publishes the logger handle, level and flags
 * when a session enables the provider and clears them when it stops. Each send function first asks
 * TraceLoggerFor whether its event is wanted, then passes its arguments to TraceMessage. Until a
 * session enables the provider the handle is zero and the send functions return early.
 */
#include "trace/trace.h"

#include <cstddef>

// Each row gives the event number, the flag that enables it, whether the level is checked too, the
// argument layout and the display text. The layout has to agree with the function used to send the
// event: the senders do not check it, and `hidcfu trace show` falls back to raw bytes when the
// sizes differ. Numbers should be unique, since a lookup returns the first match.
const TRACE_EVENT_DESCRIPTION TraceEventDescriptions[] = {
    {TRACE_DRIVER_ENTRY, TRACE_FLAG_DRIVER, TRUE, TraceArgumentsNone, "driver entry"},
    {TRACE_OFFER_NOT_OPENED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus,
     "offer image not opened"},
    {TRACE_OFFER_NO_MEMORY, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlot,
     "no memory for offer image"},
    {TRACE_OFFER_NOT_COPIED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus,
     "offer image not copied"},
    {TRACE_PAYLOAD_NOT_OPENED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus,
     "payload image not opened"},
    {TRACE_PAYLOAD_NO_MEMORY, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlot,
     "no memory for payload image"},
    {TRACE_PAYLOAD_NOT_COPIED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus,
     "payload image not copied"},
    {TRACE_SLOT_NOT_LOADED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus,
     "image slot not loaded"},
    {TRACE_WORKER_START, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone, "update worker started"},
    {TRACE_WORKER_NO_CONTEXT, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone,
     "update worker has no device context"},
    {TRACE_WORKER_UPDATE_EVENT, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone,
     "update event: running update"},
    {TRACE_WORKER_DISCOVERY_FAILED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "HID report discovery failed"},
    {TRACE_WORKER_NO_SLOT_LOADED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "no image slot loaded; no update"},
    {TRACE_WORKER_STOP_EVENT, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone,
     "stop event: update worker ends"},
    {TRACE_FORWARD_SEND_REFUSED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "forwarding to lower driver refused"},
    {TRACE_DEVICE_CONTROL, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone, "device-control request"},
    {TRACE_DEVICE_ADD_BEGIN, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone, "device add begins"},
    {TRACE_DEVICE_CREATE_FAILED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "device not created"},
    {TRACE_QUEUE_CREATE_FAILED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "I/O queue not created"},
    {TRACE_INTERFACE_CREATE_FAILED, TRACE_FLAG_DEVICE, FALSE, TraceArgumentsStatus,
     "device interface not registered"},
    {TRACE_DIRECTORY_READ_FAILED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus,
     "image directory not read"},
    {TRACE_DIRECTORY_READ, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsText, "image directory"},
    {TRACE_THREAD_NOT_CREATED, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone,
     "update worker thread not created"},
    {TRACE_DEVICE_ADD_END, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus, "device add ends"},
    {TRACE_CLEANUP_BEGIN, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone, "device cleanup begins"},
    {TRACE_CLEANUP_END, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone, "device cleanup ends"},
    {TRACE_GET_FIRMWARE_VERSIONS, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone,
     "firmware versions requested"},
};

// Computed from the array, so a new row is included in lookups without another edit.
const ULONG TraceEventDescriptionCount =
    sizeof(TraceEventDescriptions) / sizeof(TraceEventDescriptions[0]);

// What the enabling logger asked for. The control callback runs on a thread
// of the tracing service while trace points run everywhere else, so every
// access is atomic; a trace point that races a disable at worst sends one
// message to a handle that no longer works, which TraceMessage refuses.
static TRACEHANDLE TraceLogger;
static UCHAR TraceLevel;
static ULONG TraceFlags;

static TRACEHANDLE TraceRegistration;

// ETW calls this when a session enables or disables the provider. It only stores the new settings;
// trace points pick them up at their next check.
static ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                         ULONG* BufferSize, PVOID Buffer) {
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(BufferSize);

    switch (RequestCode) {
    case WMI_ENABLE_EVENTS: {
        // For an enable request, Buffer holds the header from which the logger handle is read;
        // level and flags are then queried through that handle.
        TRACEHANDLE logger = GetTraceLoggerHandle(Buffer);
        UCHAR level = GetTraceEnableLevel(logger);
        ULONG flags = GetTraceEnableFlags(logger);
        // The handle goes last, so a trace point that sees it also sees its level and flags.
        __atomic_store_n(&TraceLevel, level, __ATOMIC_RELAXED);
        __atomic_store_n(&TraceFlags, flags, __ATOMIC_RELAXED);
        __atomic_store_n(&TraceLogger, logger, __ATOMIC_RELEASE);
        break;
    }
    case WMI_DISABLE_EVENTS:
        // The reverse of enabling: the handle is cleared first, so trace points that see the zero
        // stop without looking at the flags or level.
        __atomic_store_n(&TraceLogger, (TRACEHANDLE)0, __ATOMIC_RELEASE);
        __atomic_store_n(&TraceFlags, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&TraceLevel, (UCHAR)0, __ATOMIC_RELAXED);
        break;
    default:
        break;
    }
    return ERROR_SUCCESS;
}

// Linear search, returning NULL for a number not in the table. The sending side uses it to gate
// events and the trace decoder uses it to name them.
const TRACE_EVENT_DESCRIPTION* FindTraceEventDescription(USHORT Number) {
    for (ULONG i = 0; i < TraceEventDescriptionCount; ++i) {
        if (TraceEventDescriptions[i].Number == Number) {
            return &TraceEventDescriptions[i];
        }
    }
    return NULL;
}

// Until this has run the callback cannot be called, so events sent earlier are dropped.
VOID RegisterTraceProvider(VOID) {
    TRACE_GUID_REGISTRATION registration;
    registration.Guid = &DRIVER_TRACE_CONTROL_GUID;
    registration.RegHandle = NULL;

    // A provider that cannot register simply never sends; nothing else depends on it.
    (void)RegisterTraceGuidsW(TraceControlCallback, NULL, &DRIVER_TRACE_CONTROL_GUID, 1,
                              &registration, NULL, NULL, &TraceRegistration);
}

// The logger to send an event to, or 0 when the event is not enabled. The
// event table decides which flag and whether the level gate an event, so a
// decoder reading the table and the driver sending by it cannot disagree.
static TRACEHANDLE TraceLoggerFor(USHORT Event) {
    const TRACE_EVENT_DESCRIPTION* description = FindTraceEventDescription(Event);
    // An event without a table row is never sent, so a new event needs its row first.
    if (description == NULL) {
        return 0;
    }
    // Acquire pairs with the release store in the callback: a non-zero handle seen here brings the
    // level and flags stored before it.
    TRACEHANDLE logger = __atomic_load_n(&TraceLogger, __ATOMIC_ACQUIRE);
    if (logger == 0) {
        return 0;
    }
    // One shared bit is enough; a session that enabled none of the event's flags does not get it.
    if ((__atomic_load_n(&TraceFlags, __ATOMIC_RELAXED) & description->Flag) == 0) {
        return 0;
    }
    // Rows with NeedsLevel FALSE, such as TRACE_INTERFACE_CREATE_FAILED, skip this test and depend
    // on the flag alone.
    if (description->NeedsLevel &&
        __atomic_load_n(&TraceLevel, __ATOMIC_RELAXED) < TRACE_EVENT_LEVEL) {
        return 0;
    }
    return logger;
}

// Lets a caller skip preparing arguments for an event nobody listens to. The answer can change
// before the send, which checks again itself.
BOOLEAN TraceEventEnabled(USHORT Event) {
    return TraceLoggerFor(Event) != 0 ? TRUE : FALSE;
}

// TraceMessage takes its arguments as pairs of pointer and size, ended by a NULL pointer. With no
// arguments the NULL comes at once, and it is cast because a variadic call does not convert it to
// a pointer.
VOID TraceEvent(USHORT Event) {
    TRACEHANDLE logger = TraceLoggerFor(Event);
    if (logger == 0) {
        return;
    }
    (void)TraceMessage(logger, TRACE_MESSAGE_FLAGS, &DRIVER_TRACE_MESSAGE_GUID, Event, (PVOID)NULL);
}

// Sends the status as the event's only argument, for rows marked TraceArgumentsStatus.
VOID TraceEventStatus(USHORT Event, NTSTATUS Status) {
    TRACEHANDLE logger = TraceLoggerFor(Event);
    if (logger == 0) {
        return;
    }
    (void)TraceMessage(logger, TRACE_MESSAGE_FLAGS, &DRIVER_TRACE_MESSAGE_GUID, Event,
                       (PVOID)&Status, sizeof(Status), (PVOID)NULL);
}

VOID TraceEventSlot(USHORT Event, ULONG Slot) {
    TRACEHANDLE logger = TraceLoggerFor(Event);
    if (logger == 0) {
        return;
    }
    (void)TraceMessage(logger, TRACE_MESSAGE_FLAGS, &DRIVER_TRACE_MESSAGE_GUID, Event, (PVOID)&Slot,
                       sizeof(Slot), (PVOID)NULL);
}

// The two pairs are written back to back, slot first, which makes the eight bytes the decoder
// splits at offset 4.
VOID TraceEventSlotStatus(USHORT Event, ULONG Slot, NTSTATUS Status) {
    TRACEHANDLE logger = TraceLoggerFor(Event);
    if (logger == 0) {
        return;
    }
    (void)TraceMessage(logger, TRACE_MESSAGE_FLAGS, &DRIVER_TRACE_MESSAGE_GUID, Event, (PVOID)&Slot,
                       sizeof(Slot), (PVOID)&Status, sizeof(Status), (PVOID)NULL);
}

VOID TraceEventText(USHORT Event, PCWSTR Text) {
    TRACEHANDLE logger = TraceLoggerFor(Event);
    if (logger == 0) {
        return;
    }
    // A null Text is sent as the visible word NULL, so the event still has the text layout and the
    // loop below has something to read.
    static const WCHAR MissingText[] = u"NULL";
    PCWSTR text = (Text != NULL) ? Text : MissingText;
    // Counts the units before the terminator, which Text must have. The size sent includes it,
    // since the decoder rejects text without one: three characters make (3 + 1) * 2 = 8 bytes.
    size_t units = 0;
    while (text[units] != 0) {
        ++units;
    }
    (void)TraceMessage(logger, TRACE_MESSAGE_FLAGS, &DRIVER_TRACE_MESSAGE_GUID, Event, (PVOID)text,
                       (units + 1) * sizeof(WCHAR), (PVOID)NULL);
}
