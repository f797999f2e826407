#include <windows.h>

#include <cstring>

#include "cfu/versions.h"
#include "driver/firmware_versions.h"

static ULONG ReadUlongLittleEndian(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

BOOLEAN DecodeFirmwareVersionReport(const UCHAR* Body, ULONG BodyLength,
                                    PFIRMWARE_VERSIONS Versions) {
    memset(Versions, 0, sizeof(*Versions));

    // Header bytes that the body does not hold read as 0, which no accepted
    // revision is.
    UCHAR reportedCount = (BodyLength > 0) ? Body[0] : 0;
    UCHAR revisionByte = (BodyLength > 3) ? Body[3] : 0;

    // The record holds 7 components, and an entry that the body cuts short
    // is not a component the device reported; so only whole entries within
    // the first 7 are decoded, and the count says how many.
    ULONG wholeEntries = (BodyLength >= VERSION_REPORT_HEADER_SIZE)
                             ? (BodyLength - VERSION_REPORT_HEADER_SIZE) / VERSION_REPORT_ENTRY_SIZE
                             : 0;
    ULONG count = reportedCount;
    if (count > FIRMWARE_COMPONENT_MAX) {
        count = FIRMWARE_COMPONENT_MAX;
    }
    if (count > wholeEntries) {
        count = wholeEntries;
    }

    Versions->ComponentCount = (UCHAR)count;
    Versions->ProtocolRevision = revisionByte & 0x0F;

    if (Versions->ProtocolRevision != 2 && Versions->ProtocolRevision != 4) {
        return FALSE;
    }

    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* entry = Body + VERSION_REPORT_HEADER_SIZE + VERSION_REPORT_ENTRY_SIZE * i;
        Versions->ComponentVersions[i] = ReadUlongLittleEndian(entry);
        Versions->ComponentIds[i] = entry[5];
    }
    return TRUE;
}
