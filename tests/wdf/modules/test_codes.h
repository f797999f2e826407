// What the framework host tests and their test driver modules agree on: the
// device-control codes the modules answer and the records they return.
#pragma once

#include <windows.h>

// {0C7A49E2-5D0B-4E6F-9C43-2B1D8E6A7F10}
#define TEST_INTERFACE_GUID_INIT                                                                   \
    {                                                                                              \
        0x0c7a49e2, 0x5d0b, 0x4e6f, {                                                              \
            0x9c, 0x43, 0x2b, 0x1d, 0x8e, 0x6a, 0x7f, 0x10                                         \
        }                                                                                          \
    }

// Copies the input into the output; information is the input's length.
#define TEST_IOCTL_ECHO 0x00220004u
// Returns TEST_STATE.
#define TEST_IOCTL_STATE 0x00220008u
// Input TEST_SYNC_ARGS; sends ArgsCode to the local target synchronously and
// returns TEST_SYNC_RESULT.
#define TEST_IOCTL_SYNC 0x0022000Cu
// Reads from the local target into the output through a request of the
// driver's own, completed by its completion routine; an input of one LONG
// sends it with that time-out in milliseconds.
#define TEST_IOCTL_READ 0x00220010u
// Cancels the read TEST_IOCTL_READ left pending.
#define TEST_IOCTL_CANCEL_READ 0x00220014u
// Calls framework operations with bad handles; returns TEST_MISUSE_RESULT.
#define TEST_IOCTL_MISUSE 0x00220018u
// Broken module: completed with more information than its output holds.
#define TEST_IOCTL_OVERSTATE 0x0022001Cu
// Broken module: kept and never completed.
#define TEST_IOCTL_KEEP 0x00220020u
// Broken module: deletes its device and the request, then completes it.
#define TEST_IOCTL_DELETE_FRAMEWORK_OBJECTS 0x00220024u
// Broken module: how long the thread it leaves behind runs on.
#define TEST_LINGER_MS 10000

// The greeting the good module reads at device add: hardware key, subkey
// "Test", value "Greeting", into a string of TEST_GREETING_BYTES bytes.
#define TEST_GREETING_BYTES 16

typedef struct _TEST_STATE {
    ULONG ContextWasZero;
    ULONG QueueDeviceMatches;
    NTSTATUS GreetingStatus;
    ULONG GreetingBytes;  // the length the query reported
    ULONG GreetingCopied; // the counted string's length after the query
    WCHAR Greeting[TEST_GREETING_BYTES / 2];
} TEST_STATE;

typedef struct _TEST_SYNC_ARGS {
    ULONG Code;
    LONG TimeoutMs; // 0: none
} TEST_SYNC_ARGS;

typedef struct _TEST_SYNC_RESULT {
    NTSTATUS Status;
    ULONG BytesReturned;
    UCHAR Bytes[8];
} TEST_SYNC_RESULT;

typedef struct _TEST_MISUSE_RESULT {
    NTSTATUS NullDeviceTarget;     // WdfIoTargetCreate on a null device
    NTSTATUS DeletedMemoryRequest; // WdfIoTargetFormatRequestForRead with deleted memory
    NTSTATUS MemoryAsKey;          // WdfRegistryAssignULong on a memory handle
    NTSTATUS ShortInputBuffer;     // WdfRequestRetrieveInputBuffer, minimum above the length
    ULONG DeletedBufferIsNull;     // WdfMemoryGetBuffer on a deleted memory object
    NTSTATUS ZeroSizeMemory;       // WdfMemoryCreate of 0 bytes
    NTSTATUS HugeMemory;           // WdfMemoryCreate of more than the machine has
    // Offsets into a 4-byte memory object: [0] offset 5 (past the end), [1]
    // offset 2 with length 3 (runs past the end), [2] offset 1 with length 3
    // (ends at the end), with WdfIoTargetFormatRequestForRead and as the
    // output of WdfIoTargetSendIoctlSynchronously (only the refusals: the
    // fitting one would be sent).
    NTSTATUS ReadWindow[3];
    NTSTATUS IoctlWindow[2];
} TEST_MISUSE_RESULT;
