/*
 * Answers the private version code from the device context and sends other device-control requests
 * to the driver below. Each request ends once, either completed here or handed over by a
 * successful send. The queue dispatches in parallel, so these functions can run for several
 * requests at once; they only read the context.
 */
#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "driver/device_context.h"
#include "driver/driver.h"
#include "driver/firmware_versions.h"
#include "trace/trace.h"

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                        size_t InputBufferLength, ULONG IoControlCode) {
    TraceEvent(TRACE_DEVICE_CONTROL);

    WDFDEVICE device = WdfIoQueueGetDevice(Queue);

    if (IoControlCode == IOCTL_GET_FIRMWARE_VERSIONS) {
        HandleGetFirmwareVersions(Queue, Request, OutputBufferLength, InputBufferLength);
    } else {
        ForwardRequest(Request, WdfDeviceGetIoTarget(device));
    }
}

VOID ForwardRequest(WDFREQUEST Request, WDFIOTARGET Target) {
    // Sent down with the parameters it came with; the driver below completes
    // it and no completion routine of ours runs.
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);

    // On false the request was not handed over and must be completed here, or its sender would
    // keep waiting. After a successful send it must not be touched.
    if (!WdfRequestSend(Request, Target, &options)) {
        NTSTATUS status = WdfRequestGetStatus(Request);
        TraceEventStatus(TRACE_FORWARD_SEND_REFUSED, status);
        WdfRequestComplete(Request, status);
    }
}

VOID HandleGetFirmwareVersions(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                               size_t InputBufferLength) {
    PDEVICE_CONTEXT context = DeviceGetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));

    TraceEvent(TRACE_GET_FIRMWARE_VERSIONS);

    // Equal, non-zero lengths pass here whatever their size: 20 and 20 then fail the 40-byte
    // minimum below, 64 and 64 succeed with 40 bytes returned.
    if (OutputBufferLength != InputBufferLength || InputBufferLength == 0) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_PARAMETER, 0);
        return;
    }

    PVOID inputBuffer;
    // The input's content is never used; this call only enforces its minimum size.
    NTSTATUS status =
        WdfRequestRetrieveInputBuffer(Request, FIRMWARE_VERSIONS_SIZE, &inputBuffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    PVOID outputBuffer;
    status = WdfRequestRetrieveOutputBuffer(Request, FIRMWARE_VERSIONS_SIZE, &outputBuffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    // A whole record, from before or after the worker's write, never a mix.
    FIRMWARE_VERSIONS versions;
    ReadSharedFirmwareVersions(&context->FirmwareVersions, &versions);
    // With METHOD_BUFFERED both buffers are the same system memory, so this overwrites the input.
    memcpy(outputBuffer, &versions, FIRMWARE_VERSIONS_SIZE);

    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, FIRMWARE_VERSIONS_SIZE);
}
