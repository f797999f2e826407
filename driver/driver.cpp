#include <wdf.h>

#include "driver/driver.h"
#include "trace/trace.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    // Tracing first, so the driver entry event is the first one a logger can see.
    RegisterTraceProvider();
    TraceEvent(TRACE_DRIVER_ENTRY);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);

    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}
