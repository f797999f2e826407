#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cfu/format.h"
#include "cfu/image.h"
#include "cfu/package.h"
#include "driver/device_context.h"

// "<name>.dat": at most 15 + 4 characters and the terminator.
#define PACKAGE_CANDIDATE_CCH 20

const char* PackageLoadStepText(PACKAGE_LOAD_STEP Step) {
    switch (Step) {
    case PackageLoadOpenFile:
        return "package file not opened";
    case PackageLoadReadHeader:
        return "file shorter than the package header";
    case PackageLoadCheckMagic:
        return "Magic is not \"MDKZ\"";
    case PackageLoadCheckTotalLength:
        return "TotalLength smaller than the header and both tables";
    case PackageLoadAllocateDeviceTable:
        return "no memory for the device table";
    case PackageLoadReadDeviceTable:
        return "device table passes the end of the file";
    case PackageLoadMatchDevice:
        return "no device entry matches the device id";
    case PackageLoadCheckSetIndex:
        return "SetIndex of the matching device entry is not below SetCount";
    case PackageLoadReadSetEntry:
        return "set entry passes the end of the file";
    case PackageLoadAllocateItems:
        return "no memory for the item list";
    case PackageLoadReadSetData:
        return "set data passes the end of the file";
    case PackageLoadValidateItems:
        return "item list is empty or an item passes the end of the set data";
    case PackageLoadDone:
        return "loaded";
    }
    return "unknown step";
}

static VOID ReportStep(PPACKAGE_LOAD_REPORT Report, PACKAGE_LOAD_STEP Step, ULONGLONG Offset,
                       ULONGLONG Value, ULONGLONG Limit) {
    Report->Step = Step;
    Report->Offset = Offset;
    Report->Value = Value;
    Report->Limit = Limit;
}

static ULONG ReadItemLength(const UCHAR* PackageItems, ULONGLONG Offset) {
    ULONG length;
    // Heads lie wherever the data before them ends, so unaligned.
    memcpy(&length, PackageItems + Offset + offsetof(PACKAGE_ITEM_HEAD, Length), sizeof(length));
    return length;
}

// Every head reached begins at or before DataLength, so each head read lies
// inside the block, and every accepted item's data lies inside the set's data.
static BOOLEAN ValidatePackageItems(const UCHAR* PackageItems, ULONG DataLength,
                                    PPACKAGE_LOAD_REPORT Report) {
    ULONGLONG offset = 0;
    ULONG length = ReadItemLength(PackageItems, offset);
    ReportStep(Report, PackageLoadValidateItems, offset, length, DataLength);
    if (length == 0) {
        return FALSE;
    }
    for (;;) {
        length = ReadItemLength(PackageItems, offset);
        if (length == 0) {
            return TRUE;
        }
        ReportStep(Report, PackageLoadValidateItems, offset, length, DataLength);
        if (offset + PACKAGE_ITEM_HEAD_SIZE + length > DataLength) {
            return FALSE;
        }
        offset += PACKAGE_ITEM_HEAD_SIZE + (ULONGLONG)length;
        ++Report->ItemCount;
    }
}

NTSTATUS ReadImagePackage(PIMAGE_READER Reader, ULONG DeviceId, PUCHAR* PackageItems,
                          PPACKAGE_LOAD_REPORT Report) {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    PACKAGE_LOAD_REPORT unreported;
    PACKAGE_DEVICE_ENTRY* deviceTable = NULL;
    PUCHAR items = NULL;
    ULONGLONG tablesLength;
    ULONGLONG deviceTableLength;
    ULONGLONG setEntryOffset;
    ULONGLONG itemsLength;
    ULONG match;

    if (Report == NULL) {
        Report = &unreported;
    }
    memset(Report, 0, sizeof(*Report));
    *PackageItems = NULL;

    ReportStep(Report, PackageLoadReadHeader, 0, Reader->Size, PACKAGE_HEADER_SIZE);
    if (!NT_SUCCESS(ReadImageBytes(Reader, &Report->Header, PACKAGE_HEADER_SIZE))) {
        goto Done;
    }
    ReportStep(Report, PackageLoadCheckMagic, offsetof(PACKAGE_HEADER, Magic), Report->Header.Magic,
               PACKAGE_MAGIC);
    if (Report->Header.Magic != PACKAGE_MAGIC) {
        goto Done;
    }
    // In 64 bits, so that huge counts cannot wrap below TotalLength.
    tablesLength =
        PACKAGE_HEADER_SIZE + PACKAGE_DEVICE_ENTRY_SIZE *
                                  ((ULONGLONG)Report->Header.DeviceCount + Report->Header.SetCount);
    ReportStep(Report, PackageLoadCheckTotalLength, offsetof(PACKAGE_HEADER, TotalLength),
               Report->Header.TotalLength, tablesLength);
    if (Report->Header.TotalLength < tablesLength) {
        goto Done;
    }

    // Both tables fit in TotalLength, so every offset below fits in 32 bits.
    deviceTableLength = (ULONGLONG)PACKAGE_DEVICE_ENTRY_SIZE * Report->Header.DeviceCount;
    // A table that passes the end of the file cannot be read; a few bytes of
    // file must not make the load ask the heap for gigabytes first.
    ReportStep(Report, PackageLoadReadDeviceTable, PACKAGE_HEADER_SIZE, deviceTableLength,
               Reader->Size);
    if (PACKAGE_HEADER_SIZE + deviceTableLength > Reader->Size) {
        goto Done;
    }
    ReportStep(Report, PackageLoadAllocateDeviceTable, PACKAGE_HEADER_SIZE, deviceTableLength, 0);
    deviceTable = (PACKAGE_DEVICE_ENTRY*)AllocateImageBlock((SIZE_T)deviceTableLength);
    if (deviceTable == NULL) {
        goto Done;
    }
    ReportStep(Report, PackageLoadReadDeviceTable, PACKAGE_HEADER_SIZE, deviceTableLength,
               Reader->Size);
    if (!NT_SUCCESS(ReadImageBytes(Reader, deviceTable, (ULONG)deviceTableLength))) {
        goto Done;
    }

    // The first matching entry decides; later entries are never consulted.
    ReportStep(Report, PackageLoadMatchDevice, PACKAGE_HEADER_SIZE, DeviceId,
               Report->Header.DeviceCount);
    for (match = 0; match < Report->Header.DeviceCount; ++match) {
        const PACKAGE_DEVICE_ENTRY* entry = &deviceTable[match];
        if (entry->LowId == 0 || (entry->LowId <= DeviceId && DeviceId <= entry->HighId)) {
            break;
        }
    }
    if (match == Report->Header.DeviceCount) {
        goto Done;
    }
    Report->DeviceEntryIndex = match;
    Report->DeviceEntry = deviceTable[match];

    // An index equal to SetCount would name the bytes after the set table,
    // which are no set entry.
    ReportStep(Report, PackageLoadCheckSetIndex,
               PACKAGE_HEADER_SIZE + (ULONGLONG)PACKAGE_DEVICE_ENTRY_SIZE * match +
                   offsetof(PACKAGE_DEVICE_ENTRY, SetIndex),
               Report->DeviceEntry.SetIndex, Report->Header.SetCount);
    if (Report->DeviceEntry.SetIndex >= Report->Header.SetCount) {
        goto Done;
    }

    setEntryOffset = PACKAGE_HEADER_SIZE + deviceTableLength +
                     (ULONGLONG)PACKAGE_SET_ENTRY_SIZE * Report->DeviceEntry.SetIndex;
    ReportStep(Report, PackageLoadReadSetEntry, setEntryOffset, PACKAGE_SET_ENTRY_SIZE,
               Reader->Size);
    SeekImage(Reader, (ULONG)setEntryOffset);
    if (!NT_SUCCESS(ReadImageBytes(Reader, &Report->SetEntry, PACKAGE_SET_ENTRY_SIZE))) {
        goto Done;
    }

    // As with the device table: set data that passes the end of the file is
    // refused before the heap is asked for it. Summed in 64 bits.
    ReportStep(Report, PackageLoadReadSetData, Report->SetEntry.DataOffset,
               Report->SetEntry.DataLength, Reader->Size);
    if ((ULONGLONG)Report->SetEntry.DataOffset + Report->SetEntry.DataLength > Reader->Size) {
        goto Done;
    }

    itemsLength = (ULONGLONG)Report->SetEntry.DataLength + PACKAGE_ITEMS_TRAILER_SIZE;
    ReportStep(Report, PackageLoadAllocateItems, setEntryOffset, itemsLength, 0);
    items = (PUCHAR)AllocateImageBlock((SIZE_T)itemsLength);
    if (items == NULL) {
        goto Done;
    }
    memset(items, 0, (SIZE_T)itemsLength);

    ReportStep(Report, PackageLoadReadSetData, Report->SetEntry.DataOffset,
               Report->SetEntry.DataLength, Reader->Size);
    SeekImage(Reader, Report->SetEntry.DataOffset);
    if (!NT_SUCCESS(ReadImageBytes(Reader, items, Report->SetEntry.DataLength))) {
        free(items);
        items = NULL;
        goto Done;
    }

    if (!ValidatePackageItems(items, Report->SetEntry.DataLength, Report)) {
        free(items);
        items = NULL;
        goto Done;
    }

    ReportStep(Report, PackageLoadDone, Report->SetEntry.DataOffset, Report->SetEntry.DataLength,
               Reader->Size);
    *PackageItems = items;
    result = STATUS_SUCCESS;

Done:
    free(deviceTable);
    return result;
}

NTSTATUS CheckImagePackage(const UCHAR* File, ULONG FileSize, ULONG DeviceId, PUCHAR* PackageItems,
                           PPACKAGE_LOAD_REPORT Report) {
    IMAGE_READER reader = {NULL, NULL, 0, 0, 0};
    OpenImageFromMemory(&reader, File, FileSize);

    PUCHAR items = NULL;
    NTSTATUS status = ReadImagePackage(&reader, DeviceId, &items, Report);
    CloseImage(&reader);

    if (PackageItems != NULL) {
        *PackageItems = items;
    } else {
        FreePackageItems(items);
    }
    return status;
}

VOID FreePackageItems(PUCHAR PackageItems) {
    free(PackageItems);
}

VOID LoadImagePackage(PDEVICE_CONTEXT Context) {
    if (Context == NULL) {
        return;
    }
    // Loaded once per device: a second load would drop the first list unfreed,
    // and could even take the package file's name for an item of it.
    if (Context->PackageItems != NULL) {
        return;
    }

    // No package is loaded yet, so the file can only come from the directory.
    IMAGE_READER reader = {Context, NULL, 0, 0, 0};
    if (!NT_SUCCESS(OpenImage(&reader, PACKAGE_FILE_NAME))) {
        return;
    }

    PUCHAR items = NULL;
    if (NT_SUCCESS(ReadImagePackage(&reader, DeviceContextDeviceId(Context), &items, NULL))) {
        Context->PackageItems = items;
    }

    // Frees the heap copy of the file: only the chosen set's items outlive the load.
    CloseImage(&reader);
}

BOOLEAN WalkPackageItems(const UCHAR* PackageItems, PULONG Offset, PPACKAGE_ITEM_VIEW Item) {
    PACKAGE_ITEM_HEAD head;
    memcpy(&head, PackageItems + *Offset, sizeof(head));
    if (head.Length == 0) {
        return FALSE;
    }

    ULONG units = 0;
    while (units < PACKAGE_ITEM_NAME_MAX && head.Name[units] != 0) {
        Item->Name[units] = head.Name[units];
        ++units;
    }
    Item->Name[units] = 0;
    Item->Data = PackageItems + *Offset + PACKAGE_ITEM_HEAD_SIZE;
    Item->Length = head.Length;
    Item->Offset = *Offset;

    *Offset += PACKAGE_ITEM_HEAD_SIZE + head.Length;
    return TRUE;
}

BOOLEAN FindPackageItem(const UCHAR* PackageItems, PCWSTR Name, const UCHAR** Data, PULONG Length) {
    UNICODE_STRING wanted;
    RtlInitUnicodeString(&wanted, Name);

    // The walk relies on the load's validation and so never leaves the block.
    ULONG offset = 0;
    PACKAGE_ITEM_VIEW item;
    while (WalkPackageItems(PackageItems, &offset, &item)) {
        WCHAR candidate[PACKAGE_CANDIDATE_CCH];
        (void)FormatCountedW(candidate, PACKAGE_CANDIDATE_CCH, u"%s%s", item.Name, u".dat");

        UNICODE_STRING candidateString;
        RtlInitUnicodeString(&candidateString, candidate);
        if (RtlEqualUnicodeString(&candidateString, &wanted, TRUE)) {
            *Data = item.Data;
            *Length = item.Length;
            return TRUE;
        }
    }
    return FALSE;
}
