#include "fuzz/link_seam.h"

#include <wdf.h>

#include "fuzz/fuzz_support.h"
#include "hid/link.h"

namespace {

hidcfu::fuzz::Seam* active = nullptr;

WDFKEY const kKey = reinterpret_cast<WDFKEY>(0x4B4559);

hidcfu::fuzz::SeamDevice& device() {
    FUZZ_CHECK(active != nullptr && active->device != nullptr,
               "a report operation with no device attached");
    return *active->device;
}

PVOID SeamGetTypedContextWorker(PWDF_DRIVER_GLOBALS, WDFOBJECT Object,
                                PCWDF_OBJECT_CONTEXT_TYPE_INFO) {
    FUZZ_CHECK(Object == reinterpret_cast<WDFOBJECT>(hidcfu::fuzz::seam_device_handle()),
               "context asked of an object that is not the link's device");
    return active->context;
}

NTSTATUS SeamDeviceOpenRegistryKey(PWDF_DRIVER_GLOBALS, WDFDEVICE Device, ULONG KeyType,
                                   ACCESS_MASK Access, PWDF_OBJECT_ATTRIBUTES Attributes,
                                   WDFKEY* Key) {
    // The flag is sticky: one wrong request marks the whole run, yet the open still succeeds and
    // the driver code carries on.
    active->bad_key_use |= Device != hidcfu::fuzz::seam_device_handle() || KeyType != 0x101 ||
                           Access != 0x2001B || Attributes != nullptr;
    ++active->key_opens;
    *Key = kKey;
    return STATUS_SUCCESS;
}

NTSTATUS SeamRegistryAssignULong(PWDF_DRIVER_GLOBALS, WDFKEY Key, PCUNICODE_STRING Name,
                                 ULONG Value) {
    // Exactly one key must be open. After one open and one close, 1 is not 1 + 1, so a late write
    // sets the flag.
    active->bad_key_use |= Key != kKey || active->key_opens != active->key_closes + 1;
    // Length is in bytes, so it is divided to get units: 10 bytes make a 5-unit name.
    active->writes.push_back({std::u16string(Name->Buffer, Name->Length / sizeof(WCHAR)), Value});
    return STATUS_SUCCESS;
}

VOID SeamRegistryClose(PWDF_DRIVER_GLOBALS, WDFKEY Key) {
    active->bad_key_use |= Key != kKey;
    ++active->key_closes;
}

WDFFUNC FrameworkTable[WdfFunctionTableNumEntries] = {};

} // namespace

extern "C" {
__attribute__((visibility("hidden"))) const WDFFUNC* WdfFunctions = FrameworkTable;
__attribute__((visibility("hidden"))) PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
}

namespace hidcfu::fuzz {

// Counters and writes already in the seam are kept, so a target wanting a fresh start passes a new
// one. The seam is borrowed and must stay alive while attached.
void attach_seam(Seam* seam) {
    FrameworkTable[WdfObjectGetTypedContextWorkerTableIndex] =
        reinterpret_cast<WDFFUNC>(&SeamGetTypedContextWorker);
    FrameworkTable[WdfDeviceOpenRegistryKeyTableIndex] =
        reinterpret_cast<WDFFUNC>(&SeamDeviceOpenRegistryKey);
    FrameworkTable[WdfRegistryAssignULongTableIndex] =
        reinterpret_cast<WDFFUNC>(&SeamRegistryAssignULong);
    FrameworkTable[WdfRegistryCloseTableIndex] = reinterpret_cast<WDFFUNC>(&SeamRegistryClose);
    active = seam;
}

} // namespace hidcfu::fuzz

// ---- the report operations of hid/link.h, handed to the attached device

NTSTATUS SendOutputReport(PHID_TRANSPORT, const UCHAR* Report, ULONG Length, ULONG TimeoutMs) {
    return device().send_output(Report, Length, TimeoutMs);
}

NTSTATUS ReadInputReport(PHID_TRANSPORT, PUCHAR Destination, ULONG Length, ULONG TimeoutMs) {
    return device().read_input(Destination, Length, TimeoutMs);
}

NTSTATUS GetFeatureReport(PHID_TRANSPORT, PUCHAR Buffer, ULONG Length) {
    return device().get_feature(Buffer, Length);
}

// In place of the platform's clock, which does not move with the target's time.
extern "C" ULONGLONG WINAPI GetTickCount64(void) {
    return device().now_ms();
}
