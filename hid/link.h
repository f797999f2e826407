// The worker's link to the HID collection below the filter: the link it keeps
// for its whole life, the opened transport under it, the map of the five CFU
// reports, and the report operations on the transport.
#pragma once

#include <hidclass.h>
#include <hidpi.h>
#include <wdf.h>
#include <windows.h>

#include "driver/firmware_versions.h"

// Framework memory of this subsystem; the bytes read "phid" in memory order.
#define HID_POOL_TAG 0x64696870u

#define CFU_REPORT_COUNT 5

// Rows of the CFU report table: the index of each report in the link's
// Usages/ReportTypes and in the map's Slots.
typedef enum _CFU_REPORT {
    CfuVersionReport = 0,         // usage 0x62, feature
    CfuOfferResponseReport = 1,   // usage 0x8A, input (located, not consulted)
    CfuContentResponseReport = 2, // usage 0x66, input (located, not consulted)
    CfuOfferReport = 3,           // usage 0x8E, output
    CfuContentReport = 4,         // usage 0x61, output
} CFU_REPORT;

typedef struct _HID_TRANSPORT {
    PUCHAR ReadDestination;
    HANDLE ReadCompleteEvent;
    HID_COLLECTION_INFORMATION CollectionInformation;
    WDFIOTARGET IoTarget;
    // Signalled by every run of the read completion as its last act, whatever
    // the read's outcome: how a read that gave up waiting learns that its
    // cancelled request is done and can no longer touch the destination.
    HANDLE ReadFinishedEvent;
    // 1 from the moment a read request is sent until its completion has let
    // go of the transport. The event above can fail to be waited on; this
    // flag cannot, so a read never returns while its request may still write.
    LONG ReadInFlight;
    // 1 once the completion of the read in flight has copied its report,
    // set before it signals: a signal that finds it 0 was left by an earlier
    // read and says nothing about this one.
    LONG ReadDelivered;
} HID_TRANSPORT, *PHID_TRANSPORT;

typedef struct _REPORT_SLOT {
    UCHAR ReportId;
    USHORT Usage;
    USHORT ReportLength; // report count + 1 (the report id byte)
    HIDP_REPORT_TYPE ReportType;
} REPORT_SLOT, *PREPORT_SLOT;

typedef struct _HID_REPORT_MAP {
    USHORT VendorID;
    USHORT ProductID;
    USHORT UsagePage;
    USHORT VersionNumber;
    REPORT_SLOT Slots[CFU_REPORT_COUNT];
} HID_REPORT_MAP, *PHID_REPORT_MAP;

typedef struct _CFU_LINK {
    FIRMWARE_VERSIONS FirmwareVersions;
    WDFDEVICE Device;
    PHID_TRANSPORT Transport; // owned; absent when the heap refused it
    WDFMEMORY PreparsedData;  // present only while discovery runs
    USHORT Usages[CFU_REPORT_COUNT];
    HIDP_REPORT_TYPE ReportTypes[CFU_REPORT_COUNT];
} CFU_LINK, *PCFU_LINK;

// discovery.cpp
VOID InitializeCfuLink(PCFU_LINK Link, WDFDEVICE Device);
VOID ReleaseCfuLink(PCFU_LINK Link);
NTSTATUS DiscoverHidReports(PCFU_LINK Link, PHID_REPORT_MAP ReportMap);
NTSTATUS OpenHidTarget(PHID_TRANSPORT Transport, WDFDEVICE Device);
NTSTATUS ReadHidCollection(PHID_TRANSPORT Transport, WDFMEMORY* PreparsedData);

// exchange.cpp
// The feature read is bounded like every other exchange, so a device that
// never answers cannot hold the worker, and with it the device's removal.
#define FEATURE_REPORT_TIMEOUT_MS 5000u

NTSTATUS SendOutputReport(PHID_TRANSPORT Transport, const UCHAR* Report, ULONG Length,
                          ULONG TimeoutMs);
NTSTATUS ReadInputReport(PHID_TRANSPORT Transport, PUCHAR Destination, ULONG Length,
                         ULONG TimeoutMs);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ReadInputReportCompletion;
NTSTATUS GetFeatureReport(PHID_TRANSPORT Transport, PUCHAR Buffer, ULONG Length);
