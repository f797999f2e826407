#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "cfu/format.h"
#include "cfu/image.h"
#include "cfu/package.h"
#include "driver/device_context.h"
#include "trace/trace.h"

PVOID AllocateImageBlock(SIZE_T Size) {
    // An empty image is still an open image with a present buffer, and a heap
    // asked for no bytes may give none.
    return malloc(Size != 0 ? Size : 1);
}

// Reads an opened file whole into a new buffer of the reader.
static NTSTATUS ReadWholeImageFile(PIMAGE_READER Reader, HANDLE File) {
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(File, &fileSize)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Sizes are 32 bits; a file of 4 GiB or more is refused before anything is allocated.
    if (fileSize.QuadPart < 0 || fileSize.QuadPart > (LONGLONG)0xFFFFFFFFu) {
        return STATUS_UNSUCCESSFUL;
    }

    Reader->Size = (ULONG)fileSize.QuadPart;
    Reader->Buffer = (PUCHAR)AllocateImageBlock(Reader->Size);
    if (Reader->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    PUCHAR destination = Reader->Buffer;
    ULONG remaining = Reader->Size;
    while (remaining > 0) {
        DWORD bytesRead = 0;
        if (!ReadFile(File, destination, remaining, &bytesRead, NULL)) {
            return STATUS_UNSUCCESSFUL;
        }
        // A file that ends before its size would otherwise be asked again forever.
        if (bytesRead == 0 || bytesRead > remaining) {
            return STATUS_UNSUCCESSFUL;
        }
        destination += bytesRead;
        remaining -= bytesRead;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenImage(PIMAGE_READER Reader, PCWSTR Name) {
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS result = STATUS_UNSUCCESSFUL;
    WCHAR path[IMAGE_PATH_CCH];
    LONG pathLength = -1;
    HANDLE file;

    if (Reader->Context != NULL) {
        pathLength = FormatCountedW(path, IMAGE_PATH_CCH, u"%s%s%s",
                                    Reader->Context->ImageDirectory, u"\\", Name);
    }
    Reader->Buffer = NULL;
    Reader->Size = 0;
    // An empty reader owns nothing yet; a stale flag must not keep a buffer
    // of this open from being freed on failure.
    Reader->Borrowed = 0;

    // A path that does not fit with its terminator names no file of ours;
    // it is refused rather than looked up cut short or in the package.
    if (pathLength < 0 || pathLength >= IMAGE_PATH_CCH) {
        goto Done;
    }

    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE && file != NULL) {
        // Once the file has opened, the package is not consulted, whatever happens next.
        result = ReadWholeImageFile(Reader, file);
        CloseHandle(file);
    } else if (Reader->Context->PackageItems != NULL) {
        const UCHAR* data;
        ULONG length;
        if (FindPackageItem(Reader->Context->PackageItems, Name, &data, &length)) {
            Reader->Buffer = (PUCHAR)data;
            Reader->Size = length;
            Reader->Borrowed = 1;
            result = STATUS_SUCCESS;
        }
    }

Done:
    Reader->Position = 0;
    if (!NT_SUCCESS(result)) {
        if (Reader->Borrowed != 1) {
            free(Reader->Buffer);
        }
        Reader->Buffer = NULL;
        Reader->Size = 0;
        Reader->Borrowed = 0;
    }
    return result;
}

VOID OpenImageFromMemory(PIMAGE_READER Reader, const UCHAR* Buffer, ULONG Size) {
    Reader->Buffer = (PUCHAR)Buffer;
    Reader->Size = Size;
    Reader->Position = 0;
    Reader->Borrowed = 1;
}

NTSTATUS ReadImageBytes(PIMAGE_READER Reader, PVOID Destination, ULONG Length) {
    if (Reader->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Summed in 64 bits: a length near 4 GiB must not wrap into range.
    if ((ULONGLONG)Reader->Position + Length > Reader->Size) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Length != 0) {
        memcpy(Destination, Reader->Buffer + Reader->Position, Length);
    }
    Reader->Position += Length;
    return STATUS_SUCCESS;
}

VOID SeekImage(PIMAGE_READER Reader, ULONG Offset) {
    Reader->Position = (Offset > Reader->Size) ? Reader->Size : Offset;
}

VOID CloseImage(PIMAGE_READER Reader) {
    if (Reader->Buffer != NULL && Reader->Borrowed == 0) {
        free(Reader->Buffer);
    }
    Reader->Buffer = NULL;
    Reader->Size = 0;
    Reader->Borrowed = 0;
}

VOID FreeImageSlot(PDEVICE_CONTEXT Context, UCHAR Slot) {
    free(Context->OfferBuffers[Slot]);
    Context->OfferBuffers[Slot] = NULL;
    Context->OfferSizes[Slot] = 0;
    free(Context->PayloadBuffers[Slot]);
    Context->PayloadBuffers[Slot] = NULL;
    Context->PayloadSizes[Slot] = 0;
}

NTSTATUS LoadImageSlot(PDEVICE_CONTEXT Context, UCHAR Slot) {
    if (Slot >= IMAGE_SLOT_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status;
    WCHAR name[IMAGE_NAME_CCH];
    IMAGE_READER offer = {Context, NULL, 0, 0, 0};
    IMAGE_READER payload = {Context, NULL, 0, 0, 0};

    // A reload leaks nothing.
    FreeImageSlot(Context, Slot);

    (void)FormatCountedW(name, IMAGE_NAME_CCH, u"offer%d.dat", (int)Slot);
    status = OpenImage(&offer, name);
    if (!NT_SUCCESS(status)) {
        TraceEventSlotStatus(TRACE_OFFER_NOT_OPENED, Slot, status);
        goto Done;
    }

    // The slot keeps its own copy: the package and the slots live independently.
    Context->OfferBuffers[Slot] = (PUCHAR)AllocateImageBlock(offer.Size);
    if (Context->OfferBuffers[Slot] == NULL) {
        TraceEventSlot(TRACE_OFFER_NO_MEMORY, Slot);
        status = STATUS_UNSUCCESSFUL;
        goto Done;
    }

    status = ReadImageBytes(&offer, Context->OfferBuffers[Slot], offer.Size);
    if (!NT_SUCCESS(status)) {
        TraceEventSlotStatus(TRACE_OFFER_NOT_COPIED, Slot, status);
        goto Done;
    }

    Context->OfferSizes[Slot] = offer.Size;

    (void)FormatCountedW(name, IMAGE_NAME_CCH, u"payload%d.dat", (int)Slot);
    status = OpenImage(&payload, name);
    if (!NT_SUCCESS(status)) {
        TraceEventSlotStatus(TRACE_PAYLOAD_NOT_OPENED, Slot, status);
        goto Done;
    }

    Context->PayloadBuffers[Slot] = (PUCHAR)AllocateImageBlock(payload.Size);
    if (Context->PayloadBuffers[Slot] == NULL) {
        TraceEventSlot(TRACE_PAYLOAD_NO_MEMORY, Slot);
        status = STATUS_UNSUCCESSFUL;
        goto Done;
    }

    status = ReadImageBytes(&payload, Context->PayloadBuffers[Slot], payload.Size);
    if (!NT_SUCCESS(status)) {
        TraceEventSlotStatus(TRACE_PAYLOAD_NOT_COPIED, Slot, status);
        goto Done;
    }

    Context->PayloadSizes[Slot] = payload.Size;

Done:
    // Never half a slot: both halves or neither.
    if (!NT_SUCCESS(status)) {
        FreeImageSlot(Context, Slot);
    }

    CloseImage(&payload);
    CloseImage(&offer);
    return status;
}

NTSTATUS LoadImageSlots(PDEVICE_CONTEXT Context) {
    ULONG loaded = 0;
    for (UCHAR slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        NTSTATUS status = LoadImageSlot(Context, slot);
        if (NT_SUCCESS(status)) {
            ++loaded;
        } else {
            TraceEventSlotStatus(TRACE_SLOT_NOT_LOADED, slot, status);
        }
    }
    return (loaded != 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
