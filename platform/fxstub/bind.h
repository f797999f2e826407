// The record a framework host hands the entry stub of a driver module when it
// binds it: which framework it offers, its function table and the driver
// globals the module passes first on every call. The host and the stub are
// built from this one definition, so they cannot disagree about its shape.
#pragma once

#include <wdf.h>

namespace hidcfu::fxstub {

// The framework component and version every driver module of this project is
// built against.
inline constexpr char kFrameworkComponent[] = "WUDFx02000";
inline constexpr ULONG kFrameworkMajor = 2;
inline constexpr ULONG kFrameworkMinor = 0;

struct BindInfo {
    ULONG Size; // sizeof(BindInfo)
    const char* ComponentName;
    ULONG Major;
    ULONG Minor;
    ULONG FunctionCount; // entries in FunctionTable
    const WDFFUNC* FunctionTable;
    PWDF_DRIVER_GLOBALS DriverGlobals;
};

// The one export of a driver module. LoaderInterface points at the BindInfo;
// Context is reserved (the host passes null); DriverObject and RegistryPath
// reach DriverEntry unchanged.
using FxDriverEntryUmFn = NTSTATUS (*)(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                       PVOID RegistryPath);
inline constexpr char kEntrySymbol[] = "FxDriverEntryUm";

} // namespace hidcfu::fxstub
