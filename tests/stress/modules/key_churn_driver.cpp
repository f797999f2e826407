// A driver module for one race of the framework host, not the product: from
// device add until its cleanup, a thread of the device opens and closes the
// device's key as fast as it can, so that the removal's deletion of the
// device's objects meets the driver's own closes at every step of them.
// Everything it opens it closes; the host must not book any of it as left.
#include <wdf.h>
#include <windows.h>

typedef struct _CHURN_CONTEXT {
    WDFDEVICE Device;
    HANDLE Thread;
    LONG Stop; // set by the cleanup, read by the thread
} CHURN_CONTEXT, *PCHURN_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CHURN_CONTEXT, ChurnGetContext)

EVT_WDF_DRIVER_DEVICE_ADD ChurnDeviceAdd;

static DWORD WINAPI ChurnThread(LPVOID Parameter) {
    PCHURN_CONTEXT context = (PCHURN_CONTEXT)Parameter;
    while (__atomic_load_n(&context->Stop, __ATOMIC_ACQUIRE) == 0) {
        WDFKEY key = NULL;
        NTSTATUS status = WdfDeviceOpenRegistryKey(context->Device, PLUGPLAY_REGKEY_DEVICE,
                                                   KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
        if (NT_SUCCESS(status)) {
            WdfRegistryClose(key);
        }
    }
    return 0;
}

static VOID ChurnDeviceCleanup(WDFOBJECT Device) {
    PCHURN_CONTEXT context = ChurnGetContext(Device);
    if (context->Thread != NULL) {
        __atomic_store_n(&context->Stop, 1, __ATOMIC_RELEASE);
        WaitForSingleObject(context->Thread, INFINITE);
        CloseHandle(context->Thread);
        context->Thread = NULL;
    }
}

NTSTATUS ChurnDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    WdfFdoInitSetFilter(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CHURN_CONTEXT);
    attributes.EvtCleanupCallback = ChurnDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCHURN_CONTEXT context = ChurnGetContext((WDFOBJECT)device);
    context->Device = device;
    context->Thread = CreateThread(NULL, 0, ChurnThread, context, 0, NULL);
    return context->Thread != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ChurnDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}
