// The image package "ZKCFUDAT.DAT": image sets for several kinds of device in
// one file. The loader picks the one set meant for a device by its vendor and
// product ids, validates the set's item list and keeps only that list.
//
// The same reader serves the driver (over the file it opened) and tools (over
// a file held in memory); a tool learns where and why a package was refused
// from the load report.
#pragma once

#include <windows.h>

#include "cfu/image.h"
#include "driver/device_context.h"

#define PACKAGE_FILE_NAME u"ZKCFUDAT.DAT"
// The bytes "MDKZ" in file order.
#define PACKAGE_MAGIC 0x5A4B444Du

// Every integer of the file is unsigned 32-bit little-endian.
typedef struct _PACKAGE_HEADER {
    ULONG Magic;
    ULONG TotalLength; // at least the header and both tables; checked against nothing else
    ULONG DeviceCount;
    ULONG SetCount;
} PACKAGE_HEADER;

typedef struct _PACKAGE_DEVICE_ENTRY {
    ULONG LowId; // 0: matches every device
    ULONG HighId;
    UCHAR Reserved1[12];
    ULONG SetIndex;
    UCHAR Reserved2[4];
} PACKAGE_DEVICE_ENTRY;

typedef struct _PACKAGE_SET_ENTRY {
    ULONG DataOffset;
    ULONG Reserved1;
    ULONG DataLength;
    UCHAR Reserved2[16];
} PACKAGE_SET_ENTRY;

#define PACKAGE_ITEM_NAME_CCH 16
// The 16th code unit of a name always counts as its terminator.
#define PACKAGE_ITEM_NAME_MAX 15

typedef struct _PACKAGE_ITEM_HEAD {
    WCHAR Name[PACKAGE_ITEM_NAME_CCH]; // without ".dat"
    ULONG Length;                      // of the data that follows; 0 ends the list
} PACKAGE_ITEM_HEAD;

#define PACKAGE_HEADER_SIZE 16
#define PACKAGE_DEVICE_ENTRY_SIZE 28
#define PACKAGE_SET_ENTRY_SIZE 28
#define PACKAGE_ITEM_HEAD_SIZE 36
static_assert(sizeof(PACKAGE_HEADER) == PACKAGE_HEADER_SIZE, "file layout");
static_assert(sizeof(PACKAGE_DEVICE_ENTRY) == PACKAGE_DEVICE_ENTRY_SIZE, "file layout");
static_assert(sizeof(PACKAGE_SET_ENTRY) == PACKAGE_SET_ENTRY_SIZE, "file layout");
static_assert(sizeof(PACKAGE_ITEM_HEAD) == PACKAGE_ITEM_HEAD_SIZE, "file layout");

// The loaded item list is the set's data followed by one zeroed item head, so
// a head that begins exactly at the end of the data reads as the end.
#define PACKAGE_ITEMS_TRAILER_SIZE PACKAGE_ITEM_HEAD_SIZE

// Where a load stopped, in the order the load takes its steps.
typedef enum _PACKAGE_LOAD_STEP {
    PackageLoadOpenFile,         // the file could not be opened or read
    PackageLoadReadHeader,       // the file is shorter than the header
    PackageLoadCheckMagic,       // Magic is not PACKAGE_MAGIC
    PackageLoadCheckTotalLength, // TotalLength below the header and both tables
    PackageLoadAllocateDeviceTable,
    PackageLoadReadDeviceTable, // the device table passes the end of the file
    PackageLoadMatchDevice,     // no device entry matches the device id
    PackageLoadCheckSetIndex,   // the matching entry's SetIndex is not below SetCount
    PackageLoadReadSetEntry,    // the set entry passes the end of the file
    PackageLoadAllocateItems,
    PackageLoadReadSetData,   // the set's data passes the end of the file
    PackageLoadValidateItems, // the item list is empty or an item passes the set's data
    PackageLoadDone,          // loaded
} PACKAGE_LOAD_STEP;

typedef struct _PACKAGE_LOAD_REPORT {
    PACKAGE_LOAD_STEP Step; // the step that ended the load, PackageLoadDone when loaded
    // What that step looked at: the file offset it read (for the item list,
    // the offset of the refused head within the set's data), the value it
    // refused and what the value was held against.
    ULONGLONG Offset;
    ULONGLONG Value;
    ULONGLONG Limit;
    // What the load found on the way, each valid once the load got that far.
    PACKAGE_HEADER Header;
    ULONG DeviceEntryIndex;
    PACKAGE_DEVICE_ENTRY DeviceEntry;
    PACKAGE_SET_ENTRY SetEntry;
    ULONG ItemCount; // items of an accepted list
} PACKAGE_LOAD_REPORT, *PPACKAGE_LOAD_REPORT;

// A short text for each step, for messages: "<text> (offset, value, limit)".
const char* PackageLoadStepText(PACKAGE_LOAD_STEP Step);

// The load itself over an open reader, from the header to the validated item
// list. On success *PackageItems is a heap block of DataLength + 36 bytes
// (free it with FreePackageItems); on failure it is NULL and nothing stays
// allocated. Returns STATUS_SUCCESS or STATUS_UNSUCCESSFUL.
NTSTATUS ReadImagePackage(PIMAGE_READER Reader, ULONG DeviceId, PUCHAR* PackageItems,
                          PPACKAGE_LOAD_REPORT Report);

// The same load over a package file held in memory, for tools. PackageItems
// may be NULL when only the verdict is wanted.
NTSTATUS CheckImagePackage(const UCHAR* File, ULONG FileSize, ULONG DeviceId, PUCHAR* PackageItems,
                           PPACKAGE_LOAD_REPORT Report);
VOID FreePackageItems(PUCHAR PackageItems);

// The driver's load: reads the package from the image directory and keeps the
// chosen set in Context->PackageItems. Fails silently.
VOID LoadImagePackage(PDEVICE_CONTEXT Context);

// One item of a loaded (validated) list, as the lookup sees it.
typedef struct _PACKAGE_ITEM_VIEW {
    WCHAR Name[PACKAGE_ITEM_NAME_CCH]; // at most 15 characters, terminated
    const UCHAR* Data;
    ULONG Length;
    ULONG Offset; // of the item's head within the list
} PACKAGE_ITEM_VIEW, *PPACKAGE_ITEM_VIEW;

// Gives the item whose head lies at *Offset and moves *Offset to the next
// head; FALSE at the end of the list. Start with *Offset = 0.
BOOLEAN WalkPackageItems(const UCHAR* PackageItems, PULONG Offset, PPACKAGE_ITEM_VIEW Item);

// The item whose name plus ".dat" equals Name, ignoring case; the first of
// several with the same name.
BOOLEAN FindPackageItem(const UCHAR* PackageItems, PCWSTR Name, const UCHAR** Data, PULONG Length);
