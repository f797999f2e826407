// Stand-in for hidpi.h: the HID parser calls the driver makes over preparsed data.
#pragma once

#include "windows.h"

typedef USHORT USAGE;
typedef USAGE* PUSAGE;

typedef enum _HIDP_REPORT_TYPE { HidP_Input = 0, HidP_Output = 1, HidP_Feature = 2 } HIDP_REPORT_TYPE;

// Opaque to the driver: the bytes IOCTL_HID_GET_COLLECTION_DESCRIPTOR returns.
typedef struct _HIDP_PREPARSED_DATA* PHIDP_PREPARSED_DATA;

// The layout follows the Windows record: the five leading fields and Reserved make 22 two-byte
// words, which puts NumberLinkCollectionNodes at byte 44 of 64. The report lengths count the
// report ID byte in front of the data.
typedef struct _HIDP_CAPS {
    USAGE Usage;
    USAGE UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
} HIDP_CAPS, *PHIDP_CAPS;

typedef struct _HIDP_VALUE_CAPS {
    USAGE UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField;
    USHORT LinkCollection;
    USAGE LinkUsage;
    USAGE LinkUsagePage;
    BOOLEAN IsRange;
    BOOLEAN IsStringRange;
    BOOLEAN IsDesignatorRange;
    BOOLEAN IsAbsolute;
    BOOLEAN HasNull;
    UCHAR Reserved;
    USHORT BitSize;
    USHORT ReportCount;
    USHORT Reserved2[5];
    ULONG UnitsExp;
    ULONG Units;
    LONG LogicalMin;
    LONG LogicalMax;
    LONG PhysicalMin;
    LONG PhysicalMax;
    // IsRange tells which view holds. The two overlay word by word, so Range.UsageMin and
    // NotRange.Usage are the same two bytes, as are DataIndexMin and DataIndex; where a range has
    // its Max words, the single form has reserved ones.
    union {
        struct {
            USAGE UsageMin;
            USAGE UsageMax;
            USHORT StringMin;
            USHORT StringMax;
            USHORT DesignatorMin;
            USHORT DesignatorMax;
            USHORT DataIndexMin;
            USHORT DataIndexMax;
        } Range;
        struct {
            USAGE Usage;
            USAGE Reserved1;
            USHORT StringIndex;
            USHORT Reserved2;
            USHORT DesignatorIndex;
            USHORT Reserved3;
            USHORT DataIndex;
            USHORT Reserved4;
        } NotRange;
    };
} HIDP_VALUE_CAPS, *PHIDP_VALUE_CAPS;

// Puts the severity in the top four bits, the HID facility 0x11 at bit 16 and the code below:
// (0xCu, 4) gives 0xC0110004, which is negative as an NTSTATUS.
#define HIDP_ERROR_CODES(SEV, CODE) ((NTSTATUS)(((SEV) << 28) | (0x11 << 16) | (CODE)))
// Comes out as 0x00110000, not zero, so a result has to be compared with this name or tested by
// its sign, not compared with 0.
#define HIDP_STATUS_SUCCESS (HIDP_ERROR_CODES(0x0u, 0))
#define HIDP_STATUS_NULL (HIDP_ERROR_CODES(0x8u, 1))
#define HIDP_STATUS_INVALID_PREPARSED_DATA (HIDP_ERROR_CODES(0xCu, 1))
#define HIDP_STATUS_INVALID_REPORT_TYPE (HIDP_ERROR_CODES(0xCu, 2))
#define HIDP_STATUS_INVALID_REPORT_LENGTH (HIDP_ERROR_CODES(0xCu, 3))
#define HIDP_STATUS_USAGE_NOT_FOUND (HIDP_ERROR_CODES(0xCu, 4))
#define HIDP_STATUS_VALUE_OUT_OF_RANGE (HIDP_ERROR_CODES(0xCu, 5))
#define HIDP_STATUS_BAD_LOG_PHY_VALUES (HIDP_ERROR_CODES(0xCu, 6))
#define HIDP_STATUS_BUFFER_TOO_SMALL (HIDP_ERROR_CODES(0xCu, 7))
#define HIDP_STATUS_INTERNAL_ERROR (HIDP_ERROR_CODES(0xCu, 8))
#define HIDP_STATUS_REPORT_DOES_NOT_EXIST (HIDP_ERROR_CODES(0xCu, 0x10))
#define HIDP_STATUS_NOT_IMPLEMENTED (HIDP_ERROR_CODES(0xCu, 0x20))

HIDCFU_EXTERN_C NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData,
                                             PHIDP_CAPS Capabilities);
// ValueCapsLength goes both ways and counts records, not bytes: the room in ValueCaps on entry,
// the number filled in on return. Zero for UsagePage, LinkCollection or Usage leaves that field
// out of the match.
HIDCFU_EXTERN_C NTSTATUS WINAPI HidP_GetSpecificValueCaps(HIDP_REPORT_TYPE ReportType,
                                                          USAGE UsagePage, USHORT LinkCollection,
                                                          USAGE Usage, PHIDP_VALUE_CAPS ValueCaps,
                                                          PUSHORT ValueCapsLength,
                                                          PHIDP_PREPARSED_DATA PreparsedData);
