// The probe module's driver: a filter whose queue turns each private code
// into one call of the HID link.
#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "hid/link.h"
#include "tests/support/hid_probe/probe.h"

// Lives in the framework's context space of each device, so the link and the destinations outlast
// the single request that used them: a peek can look at what a read, already answered, left
// behind.
typedef struct _PROBE_CONTEXT {
    CFU_LINK Link;
    // One row per destination index, each as large as the longest report the probe accepts.
    // Requests name a row by number, so a test never handles a pointer into the module.
    UCHAR Destinations[PROBE_DESTINATIONS][PROBE_REPORT_MAX];
} PROBE_CONTEXT, *PPROBE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PROBE_CONTEXT, ProbeGetContext)

static EVT_WDF_DRIVER_DEVICE_ADD ProbeDeviceAdd;
// Releases whatever the link still holds when the device object goes, including after
// IOCTL_PROBE_RELEASE, so ReleaseCfuLink can be called on a link that was already released.
static EVT_WDF_OBJECT_CONTEXT_CLEANUP ProbeDeviceCleanup;
static EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ProbeDeviceControl;

// Gives the context its starting state: a fresh link for this device and every destination byte at
// PROBE_FILL. Device add calls it once, and IOCTL_PROBE_INITIALIZE calls it again after releasing
// the old link.
static VOID ProbeInitialize(PPROBE_CONTEXT Context, WDFDEVICE Device) {
    InitializeCfuLink(&Context->Link, Device);
    memset(Context->Destinations, PROBE_FILL, sizeof(Context->Destinations));
}

// Registers only the device-add callback; the module keeps no driver-wide state, as everything it
// needs sits in the device context.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

static NTSTATUS ProbeDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    // Must come before WdfDeviceCreate, which consumes DeviceInit; the filter role cannot be set
    // through it afterwards.
    WdfFdoInitSetFilter(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PROBE_CONTEXT);
    attributes.EvtCleanupCallback = ProbeDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The link is set up before the queue exists, so no control code can reach ProbeDeviceControl
    // with a link that was not initialized.
    ProbeInitialize(ProbeGetContext((WDFOBJECT)device), device);

    WDF_IO_QUEUE_CONFIG queueConfig;
    // Parallel dispatch lets a second code be presented while a read has not yet returned. With
    // sequential dispatch, a peek or release sent during a read would wait until that read was
    // completed.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = ProbeDeviceControl;
    return WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

static VOID ProbeDeviceCleanup(WDFOBJECT Object) {
    PPROBE_CONTEXT context = ProbeGetContext(Object);
    if (context != NULL) {
        ReleaseCfuLink(&context->Link);
    }
}

// Two statuses travel separately. The request's own status says whether the probe could make the
// call; the link's result goes into the output buffer under a successful request. A case therefore
// either completes the request with its bytes and returns, or sets status and breaks to the shared
// completion at the end. Doing both would complete the request twice.
static VOID ProbeDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PPROBE_CONTEXT context = ProbeGetContext((WDFOBJECT)device);
    PVOID input = NULL;
    PVOID output = NULL;
    NTSTATUS status;

    switch (IoControlCode) {
    case IOCTL_PROBE_DISCOVER: {
        status = WdfRequestRetrieveOutputBuffer(Request, sizeof(PROBE_DISCOVERY), &output, NULL);
        if (!NT_SUCCESS(status)) {
            break;
        }
        PROBE_DISCOVERY* result = (PROBE_DISCOVERY*)output;
        HID_REPORT_MAP map;
        // Discovery works on a local map filled with 0xEE, so a field it leaves unwritten comes
        // back as 0xEE instead of passing for a real zero.
        memset(&map, PROBE_FILL, sizeof(map));
        result->Status = DiscoverHidReports(&context->Link, &map);
        result->TransportPresent = context->Link.Transport != NULL;
        result->PreparsedDataPresent = context->Link.PreparsedData != NULL;
        result->Map = map;
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(PROBE_DISCOVERY));
        return;
    }
    case IOCTL_PROBE_READ: {
        status = WdfRequestRetrieveInputBuffer(Request, sizeof(PROBE_READ_REQUEST), &input, NULL);
        if (NT_SUCCESS(status)) {
            status =
                WdfRequestRetrieveOutputBuffer(Request, sizeof(PROBE_READ_RESULT), &output, NULL);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Copied out because METHOD_BUFFERED uses one system buffer for input and output: writing
        // the result would overwrite the request's fields.
        PROBE_READ_REQUEST read = *(PROBE_READ_REQUEST*)input;
        // An index equal to PROBE_DESTINATIONS is let through on purpose, as it stands for no
        // destination. Length is capped at 64, the size of a row, so a read cannot run into the
        // next one.
        if (read.Destination > PROBE_DESTINATIONS || read.Length > PROBE_REPORT_MAX) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // With 8 destinations, index 3 gives the fourth row, 8 gives NULL, and 9 was refused
        // above.
        PUCHAR destination =
            read.Destination < PROBE_DESTINATIONS ? context->Destinations[read.Destination] : NULL;
        // Without a transport there is nothing to read from, as before discovery has set one. The
        // request itself fails, so a test can tell this from a status the link returned.
        if (context->Link.Transport == NULL) {
            status = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        PROBE_READ_RESULT* result = (PROBE_READ_RESULT*)output;
        result->Status =
            ReadInputReport(context->Link.Transport, destination, read.Length, read.TimeoutMs);
        // Clears the answer first because the shared buffer still holds request bytes; a read
        // without a destination then answers zeros.
        memset(result->Destination, 0, sizeof(result->Destination));
        if (destination != NULL) {
            // Copies the whole row, not just Length bytes, so a test can check that the bytes past
            // a short report still hold the fill.
            memcpy(result->Destination, destination, PROBE_REPORT_MAX);
        }
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(PROBE_READ_RESULT));
        return;
    }
    case IOCTL_PROBE_PEEK: {
        status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &input, NULL);
        if (NT_SUCCESS(status)) {
            status =
                WdfRequestRetrieveOutputBuffer(Request, sizeof(PROBE_READ_RESULT), &output, NULL);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Read into a local before the result is written, since both pointers refer to the same
        // buffered memory.
        ULONG index = *(ULONG*)input;
        // Stricter than the read's check: there is no row to show for PROBE_DESTINATIONS, so 8 is
        // refused here.
        if (index >= PROBE_DESTINATIONS) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        PROBE_READ_RESULT* result = (PROBE_READ_RESULT*)output;
        result->Status = STATUS_SUCCESS;
        memcpy(result->Destination, context->Destinations[index], PROBE_REPORT_MAX);
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(PROBE_READ_RESULT));
        return;
    }
    case IOCTL_PROBE_SEND: {
        status = WdfRequestRetrieveInputBuffer(Request, sizeof(PROBE_SEND_REQUEST), &input, NULL);
        if (NT_SUCCESS(status)) {
            status = WdfRequestRetrieveOutputBuffer(Request, sizeof(NTSTATUS), &output, NULL);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Used in place, without a copy: the status that overwrites the start of the shared buffer
        // is stored only after SendOutputReport has returned.
        PROBE_SEND_REQUEST* send = (PROBE_SEND_REQUEST*)input;
        if (send->Length > PROBE_REPORT_MAX || context->Link.Transport == NULL) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        *(NTSTATUS*)output =
            SendOutputReport(context->Link.Transport, send->Report, send->Length, send->TimeoutMs);
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(NTSTATUS));
        return;
    }
    case IOCTL_PROBE_FEATURE: {
        status =
            WdfRequestRetrieveInputBuffer(Request, sizeof(PROBE_FEATURE_REQUEST), &input, NULL);
        if (NT_SUCCESS(status)) {
            status = WdfRequestRetrieveOutputBuffer(Request, sizeof(PROBE_FEATURE_RESULT), &output,
                                                    NULL);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        // The local copy is both the request and the buffer the link works on. Writing
        // result->Status straight into the shared buffer would otherwise land on the request's
        // Length.
        PROBE_FEATURE_REQUEST feature = *(PROBE_FEATURE_REQUEST*)input;
        if (feature.Length > PROBE_REPORT_MAX || context->Link.Transport == NULL) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        PROBE_FEATURE_RESULT* result = (PROBE_FEATURE_RESULT*)output;
        result->Status = GetFeatureReport(context->Link.Transport, feature.Buffer, feature.Length);
        // Returns all 64 bytes whatever Length was, so changes beyond the requested length would
        // show too.
        memcpy(result->Buffer, feature.Buffer, PROBE_REPORT_MAX);
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(PROBE_FEATURE_RESULT));
        return;
    }
    case IOCTL_PROBE_RELEASE:
        ReleaseCfuLink(&context->Link);
        status = STATUS_SUCCESS;
        break;
    case IOCTL_PROBE_INITIALIZE:
        // Releasing first keeps anything the old link holds from being lost when ProbeInitialize
        // sets the link up anew.
        ReleaseCfuLink(&context->Link);
        ProbeInitialize(context, device);
        status = STATUS_SUCCESS;
        break;
    case IOCTL_PROBE_REFILL:
        // Restores the fill but leaves the link alone, so a test can tell the next read's bytes
        // from earlier ones without another discovery.
        memset(context->Destinations, PROBE_FILL, sizeof(context->Destinations));
        status = STATUS_SUCCESS;
        break;
    default:
        // Unknown codes end here; although the device is a filter, they are not passed to the
        // driver below.
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Reached only by cases that broke out; they return no output bytes.
    WdfRequestCompleteWithInformation(Request, status, 0);
}
