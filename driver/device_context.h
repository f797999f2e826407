// The per-device record: the framework allocates it zero-filled with the
// device and frees it after the device's cleanup has returned.
#pragma once

#include <wdf.h>
#include <windows.h>

#include "driver/firmware_versions.h"

#define IMAGE_DIRECTORY_CCH 256
// The registry read stores at most this many characters, so the directory
// always ends inside its array.
#define IMAGE_DIRECTORY_READ_CCH 128
#define IMAGE_SLOT_COUNT 3

// The worker's events, in the order of its wait: the first signalled one wins.
typedef enum _WORKER_EVENT {
    StopEvent = 0,
    UpdateEvent = 1,
    InitializeEvent = 2,
    WorkerEventCount = 3
} WORKER_EVENT;

typedef struct _DEVICE_CONTEXT {
    WDFDEVICE Device;
    HANDLE WorkerThread;
    WCHAR ImageDirectory[IMAGE_DIRECTORY_CCH];
    PUCHAR PackageItems;
    SHARED_FIRMWARE_VERSIONS FirmwareVersions;
    USHORT ProductId;
    USHORT VendorId;
    ULONG Ready;
    PUCHAR OfferBuffers[IMAGE_SLOT_COUNT];
    PUCHAR PayloadBuffers[IMAGE_SLOT_COUNT];
    ULONG OfferSizes[IMAGE_SLOT_COUNT];
    ULONG PayloadSizes[IMAGE_SLOT_COUNT];
    HANDLE Events[WorkerEventCount];
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

// The id the image package selects its set by: vendor in the high half.
inline ULONG DeviceContextDeviceId(const DEVICE_CONTEXT* Context) {
    return ((ULONG)Context->VendorId << 16) | Context->ProductId;
}
