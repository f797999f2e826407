#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "cfu/image.h"
#include "cfu/package.h"
#include "cfu/transaction.h"
#include "cfu/versions.h"
#include "driver/device_context.h"
#include "hid/link.h"
#include "trace/trace.h"
#include "worker/worker.h"

static VOID RunUpdateBranch(PDEVICE_CONTEXT Context, PCFU_LINK Link,
                            const HID_REPORT_MAP* ReportMap) {
    TraceEvent(TRACE_WORKER_UPDATE_EVENT);

    if (Context->Ready != 0) {
        (void)RunUpdateTransaction(Link, *ReportMap);
    }
}

static VOID RunInitializeBranch(PDEVICE_CONTEXT Context, PCFU_LINK Link,
                                PHID_REPORT_MAP ReportMap) {
    NTSTATUS status = DiscoverHidReports(Link, ReportMap);
    if (!NT_SUCCESS(status)) {
        TraceEventStatus(TRACE_WORKER_DISCOVERY_FAILED, status);
        return;
    }

    // Before the package load, which picks the image set by these ids.
    Context->VendorId = ReportMap->VendorID;
    Context->ProductId = ReportMap->ProductID;

    // A device that does not answer still gets its images offered.
    (void)QueryFirmwareVersions(Link, *ReportMap, &Context->FirmwareVersions);

    LoadImagePackage(Context);

    status = LoadImageSlots(Context);
    if (!NT_SUCCESS(status)) {
        TraceEventStatus(TRACE_WORKER_NO_SLOT_LOADED, status);
        return;
    }

    Context->Ready = 1;
    if (Context->Events[UpdateEvent] != NULL) {
        SetEvent(Context->Events[UpdateEvent]);
    }
}

DWORD WINAPI UpdateWorkerThread(LPVOID Parameter) {
    PDEVICE_CONTEXT context = (PDEVICE_CONTEXT)Parameter;
    CFU_LINK link;
    HID_REPORT_MAP reportMap;
    HANDLE waitHandles[WorkerEventCount];

    memset(&reportMap, 0, sizeof(reportMap));
    TraceEvent(TRACE_WORKER_START);

    if (context == NULL) {
        TraceEvent(TRACE_WORKER_NO_CONTEXT);
        return 0;
    }

    InitializeCfuLink(&link, context->Device);

    for (ULONG i = 0; i < WorkerEventCount; ++i) {
        waitHandles[i] = context->Events[i];
    }

    Sleep(WORKER_START_DELAY_MS);

    // The wait reports the first signalled handle in handle order, so a stop
    // always wins over a pending update or initialise.
    for (;;) {
        DWORD wait =
            WaitForMultipleObjectsEx(WorkerEventCount, waitHandles, FALSE, INFINITE, FALSE);
        if (wait == WAIT_OBJECT_0 + StopEvent) {
            TraceEvent(TRACE_WORKER_STOP_EVENT);
            break;
        }
        if (wait == WAIT_OBJECT_0 + UpdateEvent) {
            RunUpdateBranch(context, &link, &reportMap);
        } else if (wait == WAIT_OBJECT_0 + InitializeEvent) {
            RunInitializeBranch(context, &link, &reportMap);
        } else {
            // A wait that failed once fails again; rather than spin, the
            // worker ends. The cleanup still joins it through the thread handle.
            break;
        }
    }

    ReleaseCfuLink(&link);
    return 0;
}
