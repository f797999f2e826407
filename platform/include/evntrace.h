// Stand-in for evntrace.h: the classic (WPP-style) provider calls the driver makes.
#pragma once

#include "guiddef.h"

typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;
#define INVALID_PROCESSTRACE_HANDLE ((TRACEHANDLE)INVALID_HANDLE_VALUE)

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 16
#define TRACE_MESSAGE_SYSTEMINFO 32

typedef enum _WMIDPREQUESTCODE {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9
} WMIDPREQUESTCODE;

// What the tracing service hands the control callback as its buffer on
// enable and disable; GetTraceLoggerHandle reads the logger from it.
typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext; // the logger handle
    LARGE_INTEGER TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                    ULONG* BufferSize, PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

HIDCFU_EXTERN_C ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                                 LPCGUID ControlGuid, ULONG GuidCount,
                                                 PTRACE_GUID_REGISTRATION TraceGuidReg,
                                                 LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                                 PTRACEHANDLE RegistrationHandle);
HIDCFU_EXTERN_C ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
HIDCFU_EXTERN_C TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
HIDCFU_EXTERN_C UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
HIDCFU_EXTERN_C ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// The variable part is a list of (PVOID data, size_t length) pairs ended by a
// null data pointer.
HIDCFU_EXTERN_C ULONG WINAPI TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                          LPCGUID MessageGuid, USHORT MessageNumber, ...);
