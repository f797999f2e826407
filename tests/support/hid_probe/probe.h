// A test driver module over the driver's own HID link: it keeps one CFU_LINK
// per device and runs discovery and each report exchange when a test asks
// through a private device-control code from above, so a test sees the exact
// status, report map and destination bytes of every call while the real
// framework host and HID class driver run beneath it. Shared by the module
// (C-style) and the tests.
#pragma once

#include <hidclass.h>
#include <windows.h>

#include "hid/link.h"

#define PROBE_CTL(function) CTL_CODE(0x8000u, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PROBE_DISCOVER PROBE_CTL(0x900)
#define IOCTL_PROBE_READ PROBE_CTL(0x901)
#define IOCTL_PROBE_PEEK PROBE_CTL(0x902)
#define IOCTL_PROBE_SEND PROBE_CTL(0x903)
#define IOCTL_PROBE_FEATURE PROBE_CTL(0x904)
#define IOCTL_PROBE_RELEASE PROBE_CTL(0x905)
#define IOCTL_PROBE_INITIALIZE PROBE_CTL(0x906)
#define IOCTL_PROBE_REFILL PROBE_CTL(0x907)

#define PROBE_REPORT_MAX 64
#define PROBE_DESTINATIONS 8

typedef struct _PROBE_DISCOVERY {
    NTSTATUS Status;
    ULONG TransportPresent;
    ULONG PreparsedDataPresent; // after the call: must be 0
    HID_REPORT_MAP Map;         // the map as discovery left it, from all-0xEE
} PROBE_DISCOVERY;

typedef struct _PROBE_READ_REQUEST {
    ULONG Destination; // index of the destination, or PROBE_DESTINATIONS for none
    ULONG Length;
    ULONG TimeoutMs;
} PROBE_READ_REQUEST;

// What one destination holds: answered by IOCTL_PROBE_READ for the read's
// destination after the read returned, and by IOCTL_PROBE_PEEK at any time.
typedef struct _PROBE_READ_RESULT {
    NTSTATUS Status;
    UCHAR Destination[PROBE_REPORT_MAX];
} PROBE_READ_RESULT;

typedef struct _PROBE_SEND_REQUEST {
    ULONG TimeoutMs;
    ULONG Length;
    UCHAR Report[PROBE_REPORT_MAX];
} PROBE_SEND_REQUEST;

typedef struct _PROBE_FEATURE_REQUEST {
    ULONG Length;
    UCHAR Buffer[PROBE_REPORT_MAX];
} PROBE_FEATURE_REQUEST;

typedef struct _PROBE_FEATURE_RESULT {
    NTSTATUS Status;
    UCHAR Buffer[PROBE_REPORT_MAX];
} PROBE_FEATURE_RESULT;

// Every destination starts, and is refilled by IOCTL_PROBE_INITIALIZE and
// IOCTL_PROBE_REFILL, with this byte, so a byte a read wrote shows.
#define PROBE_FILL 0xEE
