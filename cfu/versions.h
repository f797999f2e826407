// The firmware-version query: reads the version feature report, decodes it,
// hands the record to the I/O queue through the device context and publishes
// it under the device's registry key.
#pragma once

#include <wdf.h>
#include <windows.h>

#include "driver/firmware_versions.h"
#include "hid/link.h"

// The report is read into a buffer of this many bytes, report id included.
#define VERSION_REPORT_BUFFER_SIZE 80
// Body: a 4-byte header, then one 8-byte entry per component.
#define VERSION_REPORT_HEADER_SIZE 4
#define VERSION_REPORT_ENTRY_SIZE 8
#define REGISTRY_VALUE_NAME_CCH 256

// Decodes a version report body into Versions (zero-filled first) and says
// whether its protocol revision is one this driver accepts (2 or 4). Decodes
// at most 7 components, and only entries that lie whole inside the body;
// ComponentCount tells how many were decoded. Pure: tools call it too.
BOOLEAN DecodeFirmwareVersionReport(const UCHAR* Body, ULONG BodyLength,
                                    PFIRMWARE_VERSIONS Versions);

NTSTATUS QueryFirmwareVersions(PCFU_LINK Link, HID_REPORT_MAP ReportMap,
                               PSHARED_FIRMWARE_VERSIONS ContextVersions);
VOID PublishFirmwareVersions(PCFU_LINK Link, const FIRMWARE_VERSIONS* Versions);
NTSTATUS WriteDeviceRegistryULong(WDFDEVICE Device, PCWSTR ValueName, ULONG Value);
