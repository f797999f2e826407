// The driver's face to the framework: the callbacks it registers and the
// steps of device add and request dispatch.
#pragma once

#include <wdf.h>
#include <windows.h>

#include "driver/device_context.h"

// device.cpp
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;
VOID ResetDeviceContext(PDEVICE_CONTEXT Context);
NTSTATUS ReadImageDirectory(WDFDEVICE Device, PWCHAR ImageDirectory);

// queue.cpp
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
VOID ForwardRequest(WDFREQUEST Request, WDFIOTARGET Target);
VOID HandleGetFirmwareVersions(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength);
