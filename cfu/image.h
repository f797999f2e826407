// Image sources: a bounded reader over one image held in memory, opened from
// the image directory or, failing that, lent from the loaded image package;
// and the three image slots that the update transaction offers.
#pragma once

#include <windows.h>

#include "driver/device_context.h"

// "offer%d.dat" / "payload%d.dat" are formed in this many characters.
#define IMAGE_NAME_CCH 30
// Directory, separator and name are formed in this many characters.
#define IMAGE_PATH_CCH 256

typedef struct _IMAGE_READER {
    PDEVICE_CONTEXT Context; // gives ImageDirectory and PackageItems; set before the open
    PUCHAR Buffer;           // the image bytes, or none
    ULONG Size;
    ULONG Position; // offset of the next byte to hand out
    ULONG Borrowed; // 1: Buffer is not the reader's (package item, caller's memory)
} IMAGE_READER, *PIMAGE_READER;

// A heap block for an image; present even for an image of no bytes.
PVOID AllocateImageBlock(SIZE_T Size);

NTSTATUS OpenImage(PIMAGE_READER Reader, PCWSTR Name);
// Opens a reader over bytes the caller holds (borrowed, never freed by the
// reader), so the package reader can run over a file a tool has in memory.
VOID OpenImageFromMemory(PIMAGE_READER Reader, const UCHAR* Buffer, ULONG Size);
NTSTATUS ReadImageBytes(PIMAGE_READER Reader, PVOID Destination, ULONG Length);
VOID SeekImage(PIMAGE_READER Reader, ULONG Offset);
VOID CloseImage(PIMAGE_READER Reader);

// Frees both buffers of a slot (either may be absent), marks them absent and
// sets both sizes to 0.
VOID FreeImageSlot(PDEVICE_CONTEXT Context, UCHAR Slot);
NTSTATUS LoadImageSlot(PDEVICE_CONTEXT Context, UCHAR Slot);
NTSTATUS LoadImageSlots(PDEVICE_CONTEXT Context);
