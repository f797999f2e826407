// The update transaction: the host side of the CFU exchange. Offers each
// loaded image and streams the payload of every offer the device accepts,
// one report out and one report in at a time.
#pragma once

#include <windows.h>

#include "hid/link.h"

#define HOST_TOKEN 0xAD
#define EXCHANGE_TIMEOUT_MS 5000u

#define OFFER_COMMAND_SIZE 16
#define OFFER_REPORT_SIZE 17
#define OFFER_RESPONSE_SIZE 17
// Byte 3 of every offer command and of every offer the host sends.
#define OFFER_TOKEN_OFFSET 3
// Byte 13 of an offer response; OFFER_STATUS_ACCEPT lets the payload be streamed.
#define OFFER_RESPONSE_STATUS_OFFSET 13
#define OFFER_STATUS_ACCEPT 1

typedef enum _OFFER_COMMAND_CODE {
    OfferCommandStartTransaction = 0,
    OfferCommandStartOfferList = 1,
    OfferCommandEndOfferList = 2,
} OFFER_COMMAND_CODE;

NTSTATUS RunUpdateTransaction(PCFU_LINK Link, HID_REPORT_MAP ReportMap);
NTSTATUS SendOfferCommand(PCFU_LINK Link, UCHAR Code, const HID_REPORT_MAP* ReportMap,
                          PUCHAR Response);
NTSTATUS ExchangeOffer(PCFU_LINK Link, const HID_REPORT_MAP* ReportMap, const UCHAR* Offer,
                       ULONG Length, PUCHAR Response);
NTSTATUS StreamPayload(PCFU_LINK Link, const HID_REPORT_MAP* ReportMap, const UCHAR* Payload,
                       ULONG Size);
