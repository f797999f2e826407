#include <hidclass.h>
#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "hid/link.h"

// Framework time-outs are relative when negative, in 100-nanosecond units.
static LONGLONG RelativeTimeoutFromMilliseconds(ULONG TimeoutMs) {
    return -((LONGLONG)TimeoutMs * 10000);
}

NTSTATUS SendOutputReport(PHID_TRANSPORT Transport, const UCHAR* Report, ULONG Length,
                          ULONG TimeoutMs) {
    // The caller's bytes are sent in place.
    WDF_MEMORY_DESCRIPTOR input;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, (PVOID)Report, Length);

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (TimeoutMs != 0) {
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, RelativeTimeoutFromMilliseconds(TimeoutMs));
    }

    return WdfIoTargetSendIoctlSynchronously(Transport->IoTarget, NULL, IOCTL_HID_SET_OUTPUT_REPORT,
                                             &input, NULL, &options, NULL);
}

// Returns once the completion of the read in flight has let go of the
// transport. The event wait is the quick way; when it fails (or a stale
// signal ends it early) the flag still holds the read until the completion's
// last act, so a cancelled request can never write into a destination its
// caller has taken back.
static VOID WaitForReadFinished(PHID_TRANSPORT Transport) {
    (void)WaitForSingleObject(Transport->ReadFinishedEvent, INFINITE);
    while (__atomic_load_n(&Transport->ReadInFlight, __ATOMIC_ACQUIRE) != 0) {
        Sleep(1);
    }
}

// Waits, for at most TimeoutMs in all, until the completion of the read in
// flight signals that it delivered. A signal that finds nothing delivered was
// left by an earlier read whose consuming wait failed: taken as this read's,
// it would end the wait with no report and leave the read without its
// time-out, so the wait goes on for the time that is left.
static DWORD WaitForReadDelivered(PHID_TRANSPORT Transport, ULONG TimeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + TimeoutMs;
    ULONG remaining = TimeoutMs;
    for (;;) {
        DWORD wait = WaitForSingleObject(Transport->ReadCompleteEvent, remaining);
        if (wait != WAIT_OBJECT_0 ||
            __atomic_load_n(&Transport->ReadDelivered, __ATOMIC_ACQUIRE) != 0) {
            return wait;
        }
        if (TimeoutMs != INFINITE) {
            const ULONGLONG now = GetTickCount64();
            remaining = (now < deadline) ? (ULONG)(deadline - now) : 0;
        }
    }
}

NTSTATUS ReadInputReport(PHID_TRANSPORT Transport, PUCHAR Destination, ULONG Length,
                         ULONG TimeoutMs) {
    NTSTATUS status;
    WDFREQUEST request = NULL;
    WDFMEMORY memory = NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    DWORD wait;

    // Without a way to learn when a cancelled read is done, a read could not
    // give up safely; it is not started at all.
    if (Transport->ReadFinishedEvent == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Transport->IoTarget, &request);
    if (!NT_SUCCESS(status)) {
        request = NULL;
        goto Done;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)request;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, HID_POOL_TAG, Length, &memory, NULL);
    if (!NT_SUCCESS(status)) {
        memory = NULL;
        goto Done;
    }

    Transport->ReadDestination = Destination;

    status = WdfIoTargetFormatRequestForRead(Transport->IoTarget, request, memory, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    WdfRequestSetCompletionRoutine(request, ReadInputReportCompletion, Transport);

    __atomic_store_n(&Transport->ReadDelivered, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&Transport->ReadInFlight, 1, __ATOMIC_RELEASE);
    if (!WdfRequestSend(request, Transport->IoTarget, WDF_NO_SEND_OPTIONS)) {
        // A request the framework did not send never completes.
        __atomic_store_n(&Transport->ReadInFlight, 0, __ATOMIC_RELEASE);
        status = WdfRequestGetStatus(request);
        if (NT_SUCCESS(status)) {
            status = STATUS_INVALID_DEVICE_STATE;
        }
        goto Done;
    }

    wait = WaitForReadDelivered(Transport, TimeoutMs);
    if (wait == WAIT_OBJECT_0) {
        status = STATUS_SUCCESS;
        // The completion has copied the report; its last act follows at once.
        WaitForReadFinished(Transport);
    } else {
        // Nothing of this request may write into the destination or signal
        // the transport once the read returns.
        (void)WdfRequestCancelSentRequest(request);
        WaitForReadFinished(Transport);
        // A report that completed at the very moment of the time-out left a
        // signal that the next read must not wake on.
        WaitForSingleObject(Transport->ReadCompleteEvent, 0);
        status = (wait == WAIT_FAILED) ? (NTSTATUS)WAIT_FAILED : STATUS_INVALID_DEVICE_STATE;
    }

Done:
    if (memory != NULL) {
        WdfObjectDelete((WDFOBJECT)memory);
    }
    if (request != NULL) {
        WdfObjectDelete((WDFOBJECT)request);
    }
    return status;
}

VOID ReadInputReportCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                               PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Target);

    PHID_TRANSPORT transport = (PHID_TRANSPORT)Context;

    // A failed or foreign completion copies nothing and wakes no one: the
    // waiting read sees it only as its time-out.
    if (NT_SUCCESS(Params->IoStatus.Status) && Params->Type == WdfRequestTypeRead) {
        size_t capacity = 0;
        PVOID buffer = WdfMemoryGetBuffer(Params->Parameters.Read.Buffer, &capacity);
        size_t length = Params->Parameters.Read.Length;
        if (length > capacity) {
            length = capacity;
        }
        if (transport->ReadDestination != NULL && buffer != NULL && length != 0) {
            memcpy(transport->ReadDestination, buffer, length);
        }
        __atomic_store_n(&transport->ReadDelivered, 1, __ATOMIC_RELEASE);
        SetEvent(transport->ReadCompleteEvent);
    }

    // The handle is taken first: once the flag is clear the read may return
    // and its worker release the transport.
    HANDLE finished = transport->ReadFinishedEvent;
    __atomic_store_n(&transport->ReadInFlight, 0, __ATOMIC_RELEASE);
    SetEvent(finished);
}

NTSTATUS GetFeatureReport(PHID_TRANSPORT Transport, PUCHAR Buffer, ULONG Length) {
    // A feature report has at least its report id byte.
    if (Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    WDFMEMORY memory;
    PVOID reportBuffer;
    NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, HID_POOL_TAG,
                                      Length, &memory, &reportBuffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    memset(reportBuffer, 0, Length);
    ((PUCHAR)reportBuffer)[0] = Buffer[0];

    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, reportBuffer, Length);

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(
        &options, RelativeTimeoutFromMilliseconds(FEATURE_REPORT_TIMEOUT_MS));

    status = WdfIoTargetSendIoctlSynchronously(Transport->IoTarget, NULL, IOCTL_HID_GET_FEATURE,
                                               NULL, &output, &options, NULL);
    if (NT_SUCCESS(status)) {
        // Bytes the device did not fill arrive as 0.
        memcpy(Buffer, reportBuffer, Length);
    }

    WdfObjectDelete((WDFOBJECT)memory);
    return status;
}
