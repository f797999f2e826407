// The entry stub linked into every driver module: it checks that the host
// offers the framework the module was built for, takes the host's function
// table and driver globals, and only then lets driver code run.
#include <cstring>

#include "platform/fxstub/bind.h"

extern "C" {
__attribute__((visibility("hidden"))) const WDFFUNC* WdfFunctions = nullptr;
__attribute__((visibility("hidden"))) PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;

__attribute__((visibility("default"))) NTSTATUS
FxDriverEntryUm(PVOID LoaderInterface, PVOID Context, PVOID DriverObject, PVOID RegistryPath);
}

namespace {

using hidcfu::fxstub::BindInfo;

// Says why a bind record is refused; STATUS_SUCCESS when it is acceptable.
// Nothing of the driver may run against a framework it was not built for, so
// every refusal happens before the globals are touched.
NTSTATUS check_bind_info(const BindInfo* bind) {
    if (bind == nullptr || bind->Size < sizeof(BindInfo)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (bind->ComponentName == nullptr ||
        std::strcmp(bind->ComponentName, hidcfu::fxstub::kFrameworkComponent) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (bind->Major != hidcfu::fxstub::kFrameworkMajor ||
        bind->Minor != hidcfu::fxstub::kFrameworkMinor) {
        return STATUS_NOT_SUPPORTED;
    }
    if (bind->FunctionTable == nullptr || bind->FunctionCount < WdfFunctionTableNumEntries) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (bind->DriverGlobals == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                    PVOID RegistryPath) {
    (void)Context;
    const auto* bind = static_cast<const BindInfo*>(LoaderInterface);
    NTSTATUS status = check_bind_info(bind);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfFunctions = bind->FunctionTable;
    WdfDriverGlobals = bind->DriverGlobals;
    return DriverEntry(static_cast<PDRIVER_OBJECT>(DriverObject),
                       static_cast<PCUNICODE_STRING>(RegistryPath));
}
