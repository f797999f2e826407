#include <wdf.h>
#include <windows.h>

#include <cstring>

#include "cfu/payload.h"
#include "cfu/transaction.h"
#include "driver/device_context.h"
#include "hid/link.h"

static NTSTATUS ReadResponse(PHID_TRANSPORT Transport, UCHAR ReportId, const USHORT* Sequence,
                             PUCHAR Response);

// One size serves the answers of both channels.
static_assert(OFFER_RESPONSE_SIZE == CONTENT_RESPONSE_SIZE, "response size");

static USHORT ReadUshortLittleEndian(const UCHAR* Bytes) {
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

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

    // Offer responses carry nothing that names the report they answer: once
    // an exchange on the offer channel has gone without its own answer (a
    // send or a read that failed), that answer may still come and would be
    // read as the next one's. No offer is made from then on. The commands
    // still frame the transaction, since their answers are not acted on.
    NTSTATUS status = SendOfferCommand(Link, OfferCommandStartTransaction, &ReportMap, response);
    NTSTATUS listed = SendOfferCommand(Link, OfferCommandStartOfferList, &ReportMap, response);
    if (NT_SUCCESS(status)) {
        status = listed;
    }

    for (ULONG i = 0; i < IMAGE_SLOT_COUNT && NT_SUCCESS(status); ++i) {
        if (context->OfferBuffers[i] == NULL || context->OfferSizes[i] < OFFER_COMMAND_SIZE) {
            continue;
        }

        // Only the first 16 bytes are offered, and the host's token replaces
        // the image's own byte 3; the image in the slot stays as it is.
        UCHAR offer[OFFER_COMMAND_SIZE];
        memcpy(offer, context->OfferBuffers[i], sizeof(offer));
        offer[OFFER_TOKEN_OFFSET] = HOST_TOKEN;
        status = ExchangeOffer(Link, &ReportMap, offer, sizeof(offer), response);

        // A slot that is not accepted is not offered again.
        if (NT_SUCCESS(status) && response[OFFER_RESPONSE_STATUS_OFFSET] == OFFER_STATUS_ACCEPT &&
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
    NTSTATUS status = ReadResponse(Link->Transport,
                                   ReportMap->Slots[CfuOfferResponseReport].ReportId, NULL, answer);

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

// The answer to the report just sent: the next input report under the
// response's own report id and, for content, echoing the packet's sequence
// number. Anything else the collection delivers meanwhile (another report it
// declares, an earlier exchange's answer come late) is passed over, all within
// the one time-out of the exchange. Response is zero-filled unless the read
// succeeded, so a failed exchange never leaves a status byte behind.
static NTSTATUS ReadResponse(PHID_TRANSPORT Transport, UCHAR ReportId, const USHORT* Sequence,
                             PUCHAR Response) {
    const ULONGLONG deadline = GetTickCount64() + EXCHANGE_TIMEOUT_MS;
    ULONG remaining = EXCHANGE_TIMEOUT_MS;
    for (;;) {
        memset(Response, 0, CONTENT_RESPONSE_SIZE);
        NTSTATUS status = ReadInputReport(Transport, Response, CONTENT_RESPONSE_SIZE, remaining);
        if (!NT_SUCCESS(status)) {
            memset(Response, 0, CONTENT_RESPONSE_SIZE);
            return status;
        }
        if (Response[0] == ReportId &&
            (Sequence == NULL ||
             ReadUshortLittleEndian(Response + CONTENT_RESPONSE_SEQUENCE_OFFSET) == *Sequence)) {
            return status;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            memset(Response, 0, CONTENT_RESPONSE_SIZE);
            return STATUS_INVALID_DEVICE_STATE;
        }
        remaining = (ULONG)(deadline - now);
    }
}

// The content channel of one stream: the packet sent last, whose answer the
// next read waits for.
typedef struct _CONTENT_EXCHANGE {
    PHID_TRANSPORT Transport;
    UCHAR ResponseReportId;
    // A response declared too short to carry the echo cannot be judged by it.
    BOOLEAN EchoesSequence;
    USHORT SequenceNumber;
} CONTENT_EXCHANGE, *PCONTENT_EXCHANGE;

static NTSTATUS SendContentPacket(PVOID Context, const UCHAR* Packet, ULONG Length) {
    PCONTENT_EXCHANGE exchange = (PCONTENT_EXCHANGE)Context;
    exchange->SequenceNumber = ReadUshortLittleEndian(Packet + CONTENT_PACKET_SEQUENCE_OFFSET);
    return SendOutputReport(exchange->Transport, Packet, Length, EXCHANGE_TIMEOUT_MS);
}

static NTSTATUS ReadContentResponse(PVOID Context, PUCHAR Response, ULONG Length) {
    PCONTENT_EXCHANGE exchange = (PCONTENT_EXCHANGE)Context;
    UNREFERENCED_PARAMETER(Length);
    return ReadResponse(exchange->Transport, exchange->ResponseReportId,
                        exchange->EchoesSequence ? &exchange->SequenceNumber : NULL, Response);
}

NTSTATUS StreamPayload(PCFU_LINK Link, const HID_REPORT_MAP* ReportMap, const UCHAR* Payload,
                       ULONG Size) {
    if (Link->Transport == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    CONTENT_EXCHANGE exchange;
    exchange.Transport = Link->Transport;
    exchange.ResponseReportId = ReportMap->Slots[CfuContentResponseReport].ReportId;
    exchange.EchoesSequence = ReportMap->Slots[CfuContentResponseReport].ReportLength >=
                              CONTENT_RESPONSE_SEQUENCE_OFFSET + sizeof(USHORT);
    exchange.SequenceNumber = 0;

    CONTENT_TRANSPORT transport;
    transport.Context = &exchange;
    transport.SendPacket = SendContentPacket;
    transport.ReadResponse = ReadContentResponse;

    return StreamPayloadRecords(Payload, Size, ReportMap->Slots[CfuContentReport].ReportId,
                                &transport);
}
