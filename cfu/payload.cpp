#include <windows.h>

#include <cstring>

#include "cfu/payload.h"

static ULONG ReadUlongLittleEndian(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

ULONG CountPayloadRecords(const UCHAR* Payload, ULONG Size) {
    ULONG count = 0;
    ULONG cursor = 0;
    ULONG remaining = Size;

    while (remaining >= PAYLOAD_RECORD_HEADER_SIZE) {
        ULONG address = ReadUlongLittleEndian(Payload + cursor);
        ULONG dataLength = Payload[cursor + 4];
        remaining -= PAYLOAD_RECORD_HEADER_SIZE;
        if (dataLength > remaining) {
            break;
        }
        remaining -= dataLength;
        cursor += PAYLOAD_RECORD_HEADER_SIZE + dataLength;
        ++count;
        if (remaining >= PAYLOAD_RECORD_HEADER_SIZE &&
            ReadUlongLittleEndian(Payload + cursor) <= address) {
            break;
        }
    }
    return count;
}

VOID GetPayloadRecord(const UCHAR* Payload, PULONG Offset, PPAYLOAD_RECORD_VIEW Record) {
    const UCHAR* header = Payload + *Offset;
    Record->Offset = *Offset;
    Record->Address = ReadUlongLittleEndian(header);
    Record->DataLength = header[4];
    Record->Data = header + PAYLOAD_RECORD_HEADER_SIZE;
    *Offset += PAYLOAD_RECORD_HEADER_SIZE + Record->DataLength;
}

VOID MeasurePayload(const UCHAR* Payload, ULONG Size, PPAYLOAD_SUMMARY Summary) {
    memset(Summary, 0, sizeof(*Summary));
    Summary->RecordCount = CountPayloadRecords(Payload, Size);

    ULONG offset = 0;
    for (ULONG r = 0; r < Summary->RecordCount; ++r) {
        PAYLOAD_RECORD_VIEW record;
        GetPayloadRecord(Payload, &offset, &record);
        if (r == 0) {
            Summary->FirstAddress = record.Address;
        }
        if (record.DataLength != 0) {
            Summary->HasData = TRUE;
            Summary->LastDataRecord = r;
        }
        Summary->DataBytes += record.DataLength;
    }
    Summary->CountedBytes = offset;
    Summary->PacketCount = (Summary->DataBytes + CONTENT_DATA_MAX - 1) / CONTENT_DATA_MAX;
}

NTSTATUS StreamPayloadRecords(const UCHAR* Payload, ULONG Size, UCHAR ContentReportId,
                              const CONTENT_TRANSPORT* Transport) {
    CONTENT_PACKET packet;
    PAYLOAD_STAGING_RECORD staging;
    UCHAR response[CONTENT_RESPONSE_SIZE];
    memset(&packet, 0, sizeof(packet));
    memset(&staging, 0, sizeof(staging));

    // Counted before anything is sent, so a malformed tail never produces a
    // packet of its own: the stream ends with the last good record.
    PAYLOAD_SUMMARY summary;
    MeasurePayload(Payload, Size, &summary);
    ULONG recordCount = summary.RecordCount;
    if (recordCount == 0 || !summary.HasData) {
        return STATUS_UNSUCCESSFUL;
    }
    if (summary.PacketCount > CONTENT_PACKET_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    // Packet addresses are 32 bits: a stream that runs past the top of the
    // address space would send its tail to address 0 onwards.
    if ((ULONGLONG)summary.FirstAddress + summary.DataBytes > CONTENT_ADDRESS_SPACE) {
        return STATUS_INVALID_PARAMETER;
    }
    // The last record that carries data ends the stream: records of no data
    // after it have no byte to flag, and the bytes waiting in the packet must
    // still leave, flagged last.
    ULONG lastRecord = summary.LastDataRecord;

    packet.SequenceNumber = 1;
    ULONG fill = 0;
    NTSTATUS result = STATUS_UNSUCCESSFUL;

    ULONG offset = 0;
    for (ULONG r = 0; r < recordCount; ++r) {
        PAYLOAD_RECORD_VIEW record;
        GetPayloadRecord(Payload, &offset, &record);
        staging.Address = record.Address;
        staging.DataLength = record.DataLength;
        staging.Consumed = 0;
        staging.Data = record.Data;

        // Record 0 addresses the stream, also when it carries no data itself;
        // a first packet that gathers several records keeps this address.
        if (r == 0) {
            packet.Address = staging.Address;
        }

        while (staging.Consumed < staging.DataLength) {
            ULONG chunk = CONTENT_DATA_MAX - fill;
            if (chunk > (ULONG)(staging.DataLength - staging.Consumed)) {
                chunk = staging.DataLength - staging.Consumed;
            }
            memcpy(packet.Data + fill, staging.Data + staging.Consumed, chunk);
            staging.Consumed = (UCHAR)(staging.Consumed + chunk);
            fill += chunk;

            packet.ReportId = ContentReportId;
            packet.Flags = 0;
            if (packet.SequenceNumber == 1) {
                packet.Flags = CONTENT_FLAG_FIRST_BLOCK;
            }
            // A packet both first and last carries the last flag alone.
            if (r == lastRecord && staging.Consumed == staging.DataLength) {
                packet.Flags = CONTENT_FLAG_LAST_BLOCK;
            }

            // Only a chunk that ends a record falls short of filling the
            // packet, so every chunk of the last record leaves at once.
            if (fill == CONTENT_DATA_MAX || r == lastRecord) {
                packet.DataLength = (UCHAR)fill;
                NTSTATUS status = Transport->SendPacket(Transport->Context, (const UCHAR*)&packet,
                                                        sizeof(packet));
                if (!NT_SUCCESS(status)) {
                    return status;
                }

                memset(response, 0, sizeof(response));
                result = Transport->ReadResponse(Transport->Context, response, sizeof(response));
                if (!NT_SUCCESS(result)) {
                    return result;
                }

                // A refused packet ends the stream as a failure, so a caller
                // can tell it from a completed stream.
                if (response[CONTENT_RESPONSE_STATUS_OFFSET] != CONTENT_STATUS_SUCCESS) {
                    return STATUS_UNSUCCESSFUL;
                }

                packet.SequenceNumber = (USHORT)(packet.SequenceNumber + 1);
                packet.Address += fill;
                fill = 0;
            }
        }
    }

    return result;
}
