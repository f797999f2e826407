// The driver's trace provider: numbered WPP-style messages sent with
// TraceMessage once a logger has enabled the provider. Nothing in the driver
// depends on tracing; every trace point is fire and forget.
//
// The event table below is also what a trace decoder needs: the number, the
// flag and level that gate it, how its argument bytes are laid out, and a
// short text for a person reading the trace.
#pragma once

#include <evntrace.h>
#include <guiddef.h>
#include <windows.h>

// {13E471D9-036A-40CA-A7D9-CF867320E07B}
DEFINE_GUID(DRIVER_TRACE_CONTROL_GUID, 0x13E471D9, 0x036A, 0x40CA, 0xA7, 0xD9, 0xCF, 0x86, 0x73,
            0x20, 0xE0, 0x7B);
// {0CB2D90A-B333-9223-7302-A95E7E0E8F66}: carried by every message.
DEFINE_GUID(DRIVER_TRACE_MESSAGE_GUID, 0x0CB2D90A, 0xB333, 0x9223, 0x73, 0x02, 0xA9, 0x5E, 0x7E,
            0x0E, 0x8F, 0x66);

#define TRACE_FLAG_DRIVER 0x1u
#define TRACE_FLAG_DEVICE 0x4u

// Sequence, GUID, timestamp and system information with every message.
#define TRACE_MESSAGE_FLAGS                                                                        \
    (TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |                       \
     TRACE_MESSAGE_SYSTEMINFO)

typedef enum _TRACE_EVENT {
    TRACE_DRIVER_ENTRY = 10,
    TRACE_OFFER_NOT_OPENED = 11,
    TRACE_OFFER_NO_MEMORY = 12,
    TRACE_OFFER_NOT_COPIED = 13,
    TRACE_PAYLOAD_NOT_OPENED = 14,
    TRACE_PAYLOAD_NO_MEMORY = 15,
    TRACE_PAYLOAD_NOT_COPIED = 16,
    TRACE_SLOT_NOT_LOADED = 17,
    TRACE_WORKER_START = 18,
    TRACE_WORKER_NO_CONTEXT = 19,
    TRACE_WORKER_UPDATE_EVENT = 20,
    TRACE_WORKER_DISCOVERY_FAILED = 21,
    TRACE_WORKER_NO_SLOT_LOADED = 22,
    TRACE_WORKER_STOP_EVENT = 23,
    TRACE_FORWARD_SEND_REFUSED = 24,
    TRACE_DEVICE_CONTROL = 25,
    TRACE_DEVICE_ADD_BEGIN = 26,
    TRACE_DEVICE_CREATE_FAILED = 27,
    TRACE_QUEUE_CREATE_FAILED = 28,
    TRACE_INTERFACE_CREATE_FAILED = 29,
    TRACE_DIRECTORY_READ_FAILED = 30,
    TRACE_DIRECTORY_READ = 31,
    TRACE_THREAD_NOT_CREATED = 32,
    TRACE_DEVICE_ADD_END = 33,
    TRACE_CLEANUP_BEGIN = 36,
    TRACE_CLEANUP_END = 37,
    TRACE_GET_FIRMWARE_VERSIONS = 38,
} TRACE_EVENT;

// How the argument bytes of a message are laid out: a 32-bit value as its 4
// bytes, a text as UTF-16 with its terminator ("NULL" for a missing text).
typedef enum _TRACE_ARGUMENTS {
    TraceArgumentsNone,
    TraceArgumentsStatus,     // status (32-bit)
    TraceArgumentsSlot,       // slot (32-bit)
    TraceArgumentsSlotStatus, // slot (32-bit), then status (32-bit)
    TraceArgumentsText,       // UTF-16 text with terminator
} TRACE_ARGUMENTS;

typedef struct _TRACE_EVENT_DESCRIPTION {
    USHORT Number;
    ULONG Flag;         // TRACE_FLAG_DRIVER or TRACE_FLAG_DEVICE
    BOOLEAN NeedsLevel; // FALSE: the flag alone enables the event
    TRACE_ARGUMENTS Arguments;
    const char* Text;
} TRACE_EVENT_DESCRIPTION;

// The messages are sent only at this level or above.
#define TRACE_EVENT_LEVEL TRACE_LEVEL_INFORMATION

extern const TRACE_EVENT_DESCRIPTION TraceEventDescriptions[];
extern const ULONG TraceEventDescriptionCount;

// The description of an event number, or NULL for a number the driver never sends.
const TRACE_EVENT_DESCRIPTION* FindTraceEventDescription(USHORT Number);

// Registers the provider; called by DriverEntry before anything else. The
// provider is never unregistered: it lives as long as the module.
VOID RegisterTraceProvider(VOID);

// Whether a logger has the event's flag (and, where needed, its level) enabled.
BOOLEAN TraceEventEnabled(USHORT Event);

// Trace points, one per argument layout.
VOID TraceEvent(USHORT Event);
VOID TraceEventStatus(USHORT Event, NTSTATUS Status);
VOID TraceEventSlot(USHORT Event, ULONG Slot);
VOID TraceEventSlotStatus(USHORT Event, ULONG Slot, NTSTATUS Status);
VOID TraceEventText(USHORT Event, PCWSTR Text);
