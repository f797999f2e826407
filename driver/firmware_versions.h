// What an application reads from the driver: the device interface it opens,
// the one private device-control code, and the 40-byte firmware-version
// record that code returns.
#pragma once

#include <guiddef.h>
#include <hidclass.h>
#include <windows.h>

#include <cstddef>

// {5F81699B-5F6C-45F5-9A10-36D9ADD4A3B3}
DEFINE_GUID(FIRMWARE_UPDATE_INTERFACE_GUID, 0x5F81699B, 0x5F6C, 0x45F5, 0x9A, 0x10, 0x36, 0xD9,
            0xAD, 0xD4, 0xA3, 0xB3);

#define IOCTL_GET_FIRMWARE_VERSIONS                                                                \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x10D, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_GET_FIRMWARE_VERSIONS == 0x220434, "private code as applications know it");

#define FIRMWARE_COMPONENT_MAX 7

// Entries at and past ComponentCount are zero.
typedef struct _FIRMWARE_VERSIONS {
    UCHAR ComponentCount;
    UCHAR ComponentIds[FIRMWARE_COMPONENT_MAX];
    ULONG ComponentVersions[FIRMWARE_COMPONENT_MAX]; // little-endian
    UCHAR ProtocolRevision;                          // 0 to 15
    UCHAR Reserved[3];
} FIRMWARE_VERSIONS, *PFIRMWARE_VERSIONS;

#define FIRMWARE_VERSIONS_SIZE 40

static_assert(sizeof(FIRMWARE_VERSIONS) == FIRMWARE_VERSIONS_SIZE, "record applications receive");
static_assert(offsetof(FIRMWARE_VERSIONS, ComponentCount) == 0, "record applications receive");
static_assert(offsetof(FIRMWARE_VERSIONS, ComponentIds) == 1, "record applications receive");
static_assert(offsetof(FIRMWARE_VERSIONS, ComponentVersions) == 8, "record applications receive");
static_assert(offsetof(FIRMWARE_VERSIONS, ProtocolRevision) == 36, "record applications receive");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver's records are little-endian");

#define FIRMWARE_VERSIONS_WORDS (FIRMWARE_VERSIONS_SIZE / sizeof(ULONG))

// The device's last firmware versions as the worker publishes them and the
// I/O queue reads them on other threads. The worker rewrites the record once
// per arrival; a reader must see it whole, old or new, and must never hold the
// worker up. So the record is guarded by a sequence counter: odd while a write
// is in progress, advanced by two for each write; a reader copies the words
// and tries again if the counter moved or was odd.
typedef struct _SHARED_FIRMWARE_VERSIONS {
    union {
        FIRMWARE_VERSIONS Record;
        ULONG Words[FIRMWARE_VERSIONS_WORDS];
    };
    ULONG Sequence;
} SHARED_FIRMWARE_VERSIONS, *PSHARED_FIRMWARE_VERSIONS;

// Only the worker writes.
VOID WriteSharedFirmwareVersions(PSHARED_FIRMWARE_VERSIONS Shared,
                                 const FIRMWARE_VERSIONS* Versions);
// Any thread reads.
VOID ReadSharedFirmwareVersions(const SHARED_FIRMWARE_VERSIONS* Shared,
                                PFIRMWARE_VERSIONS Versions);
