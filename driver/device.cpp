#include <wdf.h>
#include <windows.h>

#include <cstdlib>

#include "cfu/image.h"
#include "driver/device_context.h"
#include "driver/driver.h"
#include "driver/firmware_versions.h"
#include "trace/trace.h"
#include "worker/worker.h"

NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);

    TraceEvent(TRACE_DEVICE_ADD_BEGIN);

    // A filter: every request the driver does not handle goes on to the driver below.
    WdfFdoInitSetFilter(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;

    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEventStatus(TRACE_DEVICE_CREATE_FAILED, status);
        return status;
    }

    PDEVICE_CONTEXT context = DeviceGetContext((WDFOBJECT)device);
    context->Device = device;

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.PowerManaged = WdfUseDefault;
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;

    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEventStatus(TRACE_QUEUE_CREATE_FAILED, status);
        return status;
    }

    // Without the interface the device still filters; only the private code has no way in.
    NTSTATUS interfaceStatus =
        WdfDeviceCreateDeviceInterface(device, &FIRMWARE_UPDATE_INTERFACE_GUID, NULL);
    if (!NT_SUCCESS(interfaceStatus)) {
        TraceEventStatus(TRACE_INTERFACE_CREATE_FAILED, interfaceStatus);
    }

    ResetDeviceContext(context);

    status = ReadImageDirectory(device, context->ImageDirectory);
    if (!NT_SUCCESS(status)) {
        TraceEventStatus(TRACE_DIRECTORY_READ_FAILED, status);
        return status;
    }

    TraceEventText(TRACE_DIRECTORY_READ, context->ImageDirectory);

    // The worker waits on all three events, so a device without one of them
    // cannot run; it fails like a device whose thread cannot be created.
    // Whatever was created is closed by the cleanup.
    BOOLEAN eventsCreated = TRUE;
    for (ULONG i = 0; i < WorkerEventCount; ++i) {
        context->Events[i] = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (context->Events[i] == NULL) {
            eventsCreated = FALSE;
            break;
        }
    }

    if (!eventsCreated) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        HANDLE thread = CreateThread(NULL, 0, UpdateWorkerThread, context, 0, NULL);
        if (thread == NULL) {
            TraceEvent(TRACE_THREAD_NOT_CREATED);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            context->WorkerThread = thread;
            if (context->Events[InitializeEvent] != NULL) {
                SetEvent(context->Events[InitializeEvent]);
            }
        }
    }

    TraceEventStatus(TRACE_DEVICE_ADD_END, status);
    return status;
}

VOID EvtDeviceContextCleanup(WDFOBJECT Object) {
    TraceEvent(TRACE_CLEANUP_BEGIN);

    PDEVICE_CONTEXT context = (Object != NULL) ? DeviceGetContext(Object) : NULL;
    if (context != NULL) {
        // The worker reads the slots and the package items while it runs, so
        // it is stopped and joined before anything is freed.
        if (context->WorkerThread != NULL) {
            if (context->Events[StopEvent] != NULL) {
                SetEvent(context->Events[StopEvent]);
            }
            // Nothing may be freed while the worker runs: when the wait
            // itself fails, the thread's exit code still tells when it ends.
            if (WaitForSingleObject(context->WorkerThread, INFINITE) != WAIT_OBJECT_0) {
                DWORD exitCode = STILL_ACTIVE;
                while (GetExitCodeThread(context->WorkerThread, &exitCode) &&
                       exitCode == STILL_ACTIVE) {
                    Sleep(1);
                }
            }
            CloseHandle(context->WorkerThread);
            context->WorkerThread = NULL;
        }

        for (UCHAR i = 0; i < IMAGE_SLOT_COUNT; ++i) {
            FreeImageSlot(context, i);
        }

        if (context->PackageItems != NULL) {
            free(context->PackageItems);
            context->PackageItems = NULL;
        }

        // Only now that no worker can wait on them.
        for (ULONG i = 0; i < WorkerEventCount; ++i) {
            if (context->Events[i] != NULL) {
                CloseHandle(context->Events[i]);
                context->Events[i] = NULL;
            }
        }
    }

    TraceEvent(TRACE_CLEANUP_END);
}

VOID ResetDeviceContext(PDEVICE_CONTEXT Context) {
    if (Context == NULL) {
        return;
    }
    Context->WorkerThread = NULL;
    Context->PackageItems = NULL;
    for (ULONG i = 0; i < IMAGE_SLOT_COUNT; ++i) {
        Context->OfferBuffers[i] = NULL;
        Context->PayloadBuffers[i] = NULL;
        Context->OfferSizes[i] = 0;
        Context->PayloadSizes[i] = 0;
    }
    for (ULONG i = 0; i < WorkerEventCount; ++i) {
        Context->Events[i] = NULL;
    }
    for (ULONG i = 0; i < IMAGE_DIRECTORY_READ_CCH; ++i) {
        Context->ImageDirectory[i] = 0;
    }
    Context->ProductId = 0;
    Context->VendorId = 0;
    Context->Ready = 0;
}

NTSTATUS ReadImageDirectory(WDFDEVICE Device, PWCHAR ImageDirectory) {
    WDFKEY deviceKey = NULL;
    WDFKEY cfuKey = NULL;

    NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                               WDF_NO_OBJECT_ATTRIBUTES, &deviceKey);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING subkeyName;
        RtlInitUnicodeString(&subkeyName, u"CFU");
        status =
            WdfRegistryOpenKey(deviceKey, &subkeyName, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &cfuKey);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, u"Path");
        // At most 128 characters, so the zeroed rest of the array terminates the text.
        UNICODE_STRING directory;
        directory.Buffer = ImageDirectory;
        directory.Length = 0;
        directory.MaximumLength = IMAGE_DIRECTORY_READ_CCH * sizeof(WCHAR);
        status = WdfRegistryQueryUnicodeString(cfuKey, &valueName, NULL, &directory);
    }

    if (cfuKey != NULL) {
        WdfRegistryClose(cfuKey);
    }
    if (deviceKey != NULL) {
        WdfRegistryClose(deviceKey);
    }
    return status;
}
