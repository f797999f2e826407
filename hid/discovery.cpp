/*
 * Sets up a link to a HID device and works out which report ids and lengths CFU traffic will use.
 * InitializeCfuLink must run first: it records the device and the usages to look for, and
 * allocates the zeroed transport that the rest fills in. DiscoverHidReports then opens the I/O
 * target, fetches the collection's preparsed data, looks up each usage in it and writes the
 * results to the caller's report map. The preparsed data lives only for that call, while the
 * target and events stay in the transport until ReleaseCfuLink or the device's deletion.
 */
#include <hidclass.h>
#include <hidpi.h>
#include <wdf.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "hid/link.h"

// The five reports CFU traffic runs over, all on the collection's own usage page.
static const USHORT CfuReportUsages[CFU_REPORT_COUNT] = {0x62, 0x8A, 0x66, 0x8E, 0x61};
// Paired by index with the usages above, so both tables must keep one order: index 1 is usage 0x8A
// as an input report.
static const HIDP_REPORT_TYPE CfuReportTypes[CFU_REPORT_COUNT] = {
    HidP_Feature, HidP_Input, HidP_Input, HidP_Output, HidP_Output};

VOID InitializeCfuLink(PCFU_LINK Link, WDFDEVICE Device) {
    for (ULONG i = 0; i < CFU_REPORT_COUNT; ++i) {
        Link->Usages[i] = CfuReportUsages[i];
        Link->ReportTypes[i] = CfuReportTypes[i];
    }
    Link->Device = Device;
    Link->PreparsedData = NULL;
    memset(&Link->FirmwareVersions, 0, sizeof(Link->FirmwareVersions));
    // No error to report: a link without a transport fails every later operation.
    Link->Transport = (PHID_TRANSPORT)calloc(1, sizeof(HID_TRANSPORT));
}

// Works after a discovery that failed or never ran, because the zeroed transport leaves handles
// that were not created at NULL. Clearing Transport makes a second call return at once.
VOID ReleaseCfuLink(PCFU_LINK Link) {
    if (Link->Transport == NULL) {
        return;
    }
    // The I/O target is the device's child; the framework deletes it with the device.
    if (Link->Transport->ReadCompleteEvent != NULL) {
        CloseHandle(Link->Transport->ReadCompleteEvent);
    }
    if (Link->Transport->ReadFinishedEvent != NULL) {
        CloseHandle(Link->Transport->ReadFinishedEvent);
    }
    free(Link->Transport);
    Link->Transport = NULL;
}

NTSTATUS OpenHidTarget(PHID_TRANSPORT Transport, WDFDEVICE Device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)Device;

    NTSTATUS status = WdfIoTargetCreate(Device, &attributes, &Transport->IoTarget);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Opened by file, so every request goes down this device's own stack to
    // the HID class driver below the filter.
    WDF_IO_TARGET_OPEN_PARAMS openParams;
    memset(&openParams, 0, sizeof(openParams));
    openParams.Size = sizeof(openParams);
    openParams.Type = WdfIoTargetOpenLocalTargetByFile;

    status = WdfIoTargetOpen(Transport->IoTarget, &openParams);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Not tested: a transport without its event fails every read at its wait.
    Transport->ReadCompleteEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    // Both events are auto-reset and start unsignaled, so a signal releases one wait and is then
    // used up.
    Transport->ReadFinishedEvent = CreateEventW(NULL, FALSE, FALSE, NULL);

    return status;
}

// Two requests are needed because the first supplies the DescriptorSize that sizes the second's
// buffer. On success the caller owns the memory object; on failure PreparsedData is left
// unwritten.
NTSTATUS ReadHidCollection(PHID_TRANSPORT Transport, WDFMEMORY* PreparsedData) {
    HID_COLLECTION_INFORMATION information;
    memset(&information, 0, sizeof(information));

    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &information, sizeof(information));
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(
        Transport->IoTarget, NULL, IOCTL_HID_GET_COLLECTION_INFORMATION, NULL, &output, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    Transport->CollectionInformation = information;

    WDFMEMORY memory;
    PVOID buffer;
    status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, HID_POOL_TAG,
                             information.DescriptorSize, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, buffer, information.DescriptorSize);
    status = WdfIoTargetSendIoctlSynchronously(
        Transport->IoTarget, NULL, IOCTL_HID_GET_COLLECTION_DESCRIPTOR, NULL, &output, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete((WDFOBJECT)memory);
        return status;
    }

    *PreparsedData = memory;
    return status;
}

// Failures before the capabilities are parsed all return STATUS_UNSUCCESSFUL, whatever the
// underlying status. The map is filled as the steps succeed, so after a failure it may be partly
// written.
NTSTATUS DiscoverHidReports(PCFU_LINK Link, PHID_REPORT_MAP ReportMap) {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    PHIDP_PREPARSED_DATA preparsedData = NULL;
    HIDP_CAPS caps;
    ULONG valueCapsCount = 0;

    if (Link->Transport == NULL) {
        goto Done;
    }

    if (!NT_SUCCESS(OpenHidTarget(Link->Transport, Link->Device))) {
        goto Done;
    }

    if (!NT_SUCCESS(ReadHidCollection(Link->Transport, &Link->PreparsedData))) {
        goto Done;
    }

    preparsedData = (PHIDP_PREPARSED_DATA)WdfMemoryGetBuffer(Link->PreparsedData, NULL);
    if (preparsedData == NULL) {
        goto Done;
    }

    memset(&caps, 0, sizeof(caps));
    result = HidP_GetCaps(preparsedData, &caps);
    if (!NT_SUCCESS(result)) {
        goto Done;
    }

    ReportMap->UsagePage = caps.UsagePage;
    ReportMap->VendorID = Link->Transport->CollectionInformation.VendorID;
    ReportMap->ProductID = Link->Transport->CollectionInformation.ProductID;
    ReportMap->VersionNumber = Link->Transport->CollectionInformation.VersionNumber;

    // Exactly the five CFU values and nothing else; buttons do not count.
    valueCapsCount =
        (ULONG)caps.NumberInputValueCaps + caps.NumberOutputValueCaps + caps.NumberFeatureValueCaps;
    // Two inputs, two outputs and one feature value pass; a sixth value fails. This tests only the
    // total, and the lookups below establish that each usage exists with its type.
    if (valueCapsCount != CFU_REPORT_COUNT) {
        result = STATUS_INSUFFICIENT_RESOURCES;
        goto Done;
    }

    for (ULONG i = 0; i < CFU_REPORT_COUNT; ++i) {
        HIDP_VALUE_CAPS valueCaps;
        // Room for one match: a usage matching several values fails the lookup instead of picking
        // one.
        USHORT valueCapsLength = 1;
        memset(&valueCaps, 0, sizeof(valueCaps));
        result = HidP_GetSpecificValueCaps(Link->ReportTypes[i], caps.UsagePage, 0, Link->Usages[i],
                                           &valueCaps, &valueCapsLength, preparsedData);
        if (!NT_SUCCESS(result)) {
            goto Done;
        }
        // A value with ReportCount 60 gets a ReportLength of 61.
        ReportMap->Slots[i].ReportId = valueCaps.ReportID;
        ReportMap->Slots[i].Usage = Link->Usages[i];
        // One byte per count plus the report id; the bit size is not consulted.
        ReportMap->Slots[i].ReportLength = (USHORT)(valueCaps.ReportCount + 1);
        ReportMap->Slots[i].ReportType = Link->ReportTypes[i];
    }

Done:
    // Success comes through here too, since the map holds copies and nothing in it points into the
    // preparsed data.
    if (Link->PreparsedData != NULL) {
        WdfObjectDelete((WDFOBJECT)Link->PreparsedData);
        Link->PreparsedData = NULL;
    }
    return result;
}
