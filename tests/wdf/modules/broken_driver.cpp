// A deliberately faulty driver module for the framework host's tests: it
// completes every ordinary request twice, completes one code with more
// information than its buffer holds, keeps another code for ever, deletes
// objects that are not its to delete, leaks a memory object with each device
// and one with the driver, and at driver entry leaks a heap block, an event
// handle and a thread that is still running at unload. The verifier must name
// each of these faults.
#include <wdf.h>
#include <windows.h>

#include <cstdlib>

#include "tests/wdf/modules/test_codes.h"

// Never freed.
void* BrokenLeakedBlock;

// Outlives the module's unload by a while, then ends on its own.
static DWORD WINAPI LingeringThread(LPVOID Parameter) {
    UNREFERENCED_PARAMETER(Parameter);
    Sleep(TEST_LINGER_MS);
    return 0;
}

EVT_WDF_DRIVER_DEVICE_ADD BrokenDeviceAdd;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL BrokenIoDeviceControl;

NTSTATUS BrokenDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    WdfFdoInitSetFilter(DeviceInit);

    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = BrokenIoDeviceControl;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Never deleted: one goes with the device, one stays with the driver.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)device;
    WDFMEMORY memory;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x6b61656cu, 32, &memory, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, 0x6b61656cu, 48, &memory, NULL);
}

VOID BrokenIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                           size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(InputBufferLength);
    switch (IoControlCode) {
    case TEST_IOCTL_OVERSTATE:
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, OutputBufferLength + 4);
        return;
    case TEST_IOCTL_KEEP:
        return;
    case TEST_IOCTL_DELETE_FRAMEWORK_OBJECTS:
        // Neither goes away: the device is the framework's and a presented
        // request is completed, not deleted.
        WdfObjectDelete((WDFOBJECT)WdfIoQueueGetDevice(Queue));
        WdfObjectDelete((WDFOBJECT)Request);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    default:
        WdfRequestComplete(Request, STATUS_SUCCESS);
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    BrokenLeakedBlock = malloc(24);
    (void)CreateEventW(NULL, FALSE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, LingeringThread, NULL, 0, NULL);
    if (thread != NULL) {
        CloseHandle(thread);
    }

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, BrokenDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}
