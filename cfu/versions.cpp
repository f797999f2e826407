#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "cfu/format.h"
#include "cfu/versions.h"
#include "driver/firmware_versions.h"
#include "hid/link.h"

NTSTATUS QueryFirmwareVersions(PCFU_LINK Link, HID_REPORT_MAP ReportMap,
                               PSHARED_FIRMWARE_VERSIONS ContextVersions) {
    if (Link->Transport == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    const REPORT_SLOT* slot = &ReportMap.Slots[CfuVersionReport];
    // A report that does not fit the buffer (or has no room for its id) is
    // refused before anything is read.
    if (slot->ReportLength == 0 || slot->ReportLength > VERSION_REPORT_BUFFER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR report[VERSION_REPORT_BUFFER_SIZE];
    memset(report, 0, sizeof(report));
    report[0] = slot->ReportId;

    NTSTATUS status = GetFeatureReport(Link->Transport, report, slot->ReportLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const UCHAR* body = report + 1;
    ULONG bodyLength = (ULONG)slot->ReportLength - 1;

    if (!DecodeFirmwareVersionReport(body, bodyLength, &Link->FirmwareVersions)) {
        return status;
    }

    WriteSharedFirmwareVersions(ContextVersions, &Link->FirmwareVersions);

    PublishFirmwareVersions(Link, &Link->FirmwareVersions);

    return status;
}

VOID PublishFirmwareVersions(PCFU_LINK Link, const FIRMWARE_VERSIONS* Versions) {
    if (Versions->ComponentCount == 0) {
        return;
    }

    // No write stops the ones after it, and none is reported.
    (void)WriteDeviceRegistryULong(Link->Device, u"ProtocolRevision", Versions->ProtocolRevision);
    (void)WriteDeviceRegistryULong(Link->Device, u"FwCount", Versions->ComponentCount);

    // The names of at most 7 components always fit the buffer.
    WCHAR valueName[REGISTRY_VALUE_NAME_CCH];
    for (ULONG i = 0; i < Versions->ComponentCount; ++i) {
        (void)FormatBoundedW(valueName, REGISTRY_VALUE_NAME_CCH, u"ComponentID%02d", (int)i);
        (void)WriteDeviceRegistryULong(Link->Device, valueName, Versions->ComponentIds[i]);
        (void)FormatBoundedW(valueName, REGISTRY_VALUE_NAME_CCH, u"ComponentVersion%02d", (int)i);
        (void)WriteDeviceRegistryULong(Link->Device, valueName, Versions->ComponentVersions[i]);
    }
}

NTSTATUS WriteDeviceRegistryULong(WDFDEVICE Device, PCWSTR ValueName, ULONG Value) {
    WDFKEY key = NULL;

    // The device's hardware key, in the subkey the framework lets a driver write.
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY,
                                 KEY_READ | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    status = WdfRegistryAssignULong(key, &valueName, Value);

    if (key != NULL) {
        WdfRegistryClose(key);
    }
    return status;
}
