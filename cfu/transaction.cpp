#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "cfu/payload.h"
#include "cfu/transaction.h"
#include "driver/device_context.h"
#include "hid/link.h"

NTSTATUS RunUpdateTransaction(PCFU_LINK Link, HID_REPORT_MAP ReportMap) {
    if (Link->Transport == NULL || Link->Device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    PDEVICE_CONTEXT context = DeviceGetContext((WDFOBJECT)Link->Device);
    if (context == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    // One buffer for every exchange of the run; each overwrites all 17 bytes.
    UCHAR response[OFFER_RESPONSE_SIZE];
    memset(response, 0, sizeof(response));

    (void)SendOfferCommand(Link, OfferCommandStartTransaction, &ReportMap, response);
    (void)SendOfferCommand(Link, OfferCommandStartOfferList, &ReportMap, response);

    for (ULONG i = 0; i < IMAGE_SLOT_COUNT; ++i) {
        if (context->OfferBuffers[i] == NULL || context->OfferSizes[i] < OFFER_COMMAND_SIZE) {
            continue;
        }

        // Only the first 16 bytes are offered, and the host's token replaces
        // the image's own byte 3; the image in the slot stays as it is.
        UCHAR offer[OFFER_COMMAND_SIZE];
        memcpy(offer, context->OfferBuffers[i], sizeof(offer));
        offer[OFFER_TOKEN_OFFSET] = HOST_TOKEN;
        (void)ExchangeOffer(Link, &ReportMap, offer, sizeof(offer), response);

        // A slot that is not accepted is not offered again.
        if (response[OFFER_RESPONSE_STATUS_OFFSET] == OFFER_STATUS_ACCEPT &&
            context->PayloadBuffers[i] != NULL && context->PayloadSizes[i] != 0) {
            (void)StreamPayload(Link, &ReportMap, context->PayloadBuffers[i],
                                context->PayloadSizes[i]);
        }
    }

    return SendOfferCommand(Link, OfferCommandEndOfferList, &ReportMap, response);
}

NTSTATUS SendOfferCommand(PCFU_LINK Link, UCHAR Code, const HID_REPORT_MAP* ReportMap,
                          PUCHAR Response) {
    if (Code > OfferCommandEndOfferList) {
        return STATUS_UNSUCCESSFUL;
    }

    UCHAR command[OFFER_COMMAND_SIZE];
    memset(command, 0, sizeof(command));
    command[0] = Code;
    command[1] = 0;
    command[2] = 0xFF;
    command[OFFER_TOKEN_OFFSET] = HOST_TOKEN;

    return ExchangeOffer(Link, ReportMap, command, sizeof(command), Response);
}

NTSTATUS ExchangeOffer(PCFU_LINK Link, const HID_REPORT_MAP* ReportMap, const UCHAR* Offer,
                       ULONG Length, PUCHAR Response) {
    UCHAR report[OFFER_REPORT_SIZE];
    memset(report, 0, sizeof(report));
    report[0] = ReportMap->Slots[CfuOfferReport].ReportId;
    memcpy(report + 1, Offer, (Length < OFFER_COMMAND_SIZE) ? Length : OFFER_COMMAND_SIZE);

    if (Link->Transport == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    // The read follows whether or not the send succeeded.
    NTSTATUS sent = SendOutputReport(Link->Transport, report, sizeof(report), EXCHANGE_TIMEOUT_MS);

    UCHAR answer[OFFER_RESPONSE_SIZE];
    memset(answer, 0, sizeof(answer));
    NTSTATUS status = ReadInputReport(Link->Transport, answer, sizeof(answer), EXCHANGE_TIMEOUT_MS);

    // An answer to a report the device never took is an earlier report's
    // answer come late: an accept read there would stream this slot's payload
    // into the component of an offer the device accepted before. The read
    // still takes it off the channel, but the caller sees no answer.
    if (!NT_SUCCESS(sent)) {
        memset(answer, 0, sizeof(answer));
        status = sent;
    }

    // Whatever the read returned: a read that delivered nothing leaves every
    // status byte 0, so the offer counts as not accepted.
    memcpy(Response, answer, sizeof(answer));
    return status;
}

static NTSTATUS SendContentPacket(PVOID Context, const UCHAR* Packet, ULONG Length) {
    return SendOutputReport((PHID_TRANSPORT)Context, Packet, Length, EXCHANGE_TIMEOUT_MS);
}

static NTSTATUS ReadContentResponse(PVOID Context, PUCHAR Response, ULONG Length) {
    return ReadInputReport((PHID_TRANSPORT)Context, Response, Length, EXCHANGE_TIMEOUT_MS);
}

NTSTATUS StreamPayload(PCFU_LINK Link, const HID_REPORT_MAP* ReportMap, const UCHAR* Payload,
                       ULONG Size) {
    if (Link->Transport == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    CONTENT_TRANSPORT transport;
    transport.Context = Link->Transport;
    transport.SendPacket = SendContentPacket;
    transport.ReadResponse = ReadContentResponse;

    return StreamPayloadRecords(Payload, Size, ReportMap->Slots[CfuContentReport].ReportId,
                                &transport);
}
