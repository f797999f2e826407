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

    // Packets are counted per run of records that continue each other: each
    // run is cut into 52-byte packets on its own.
    ULONGLONG runBytes = 0;
    ULONGLONG nextAddress = 0;
    ULONG offset = 0;
    for (ULONG r = 0; r < Summary->RecordCount; ++r) {
        PAYLOAD_RECORD_VIEW record;
        GetPayloadRecord(Payload, &offset, &record);
        if (record.DataLength == 0) {
            continue;
        }
        if (!Summary->HasData) {
            Summary->FirstAddress = record.Address;
        } else if ((ULONGLONG)record.Address != nextAddress) {
            ++Summary->Breaks;
            Summary->PacketCount += (runBytes + CONTENT_DATA_MAX - 1) / CONTENT_DATA_MAX;
            runBytes = 0;
        }
        nextAddress = (ULONGLONG)record.Address + record.DataLength;
        if (nextAddress > CONTENT_ADDRESS_SPACE && !Summary->PastAddressSpace) {
            Summary->PastAddressSpace = TRUE;
            Summary->PastAddressSpaceRecord = r;
        }
        Summary->HasData = TRUE;
        Summary->LastDataRecord = r;
        Summary->DataBytes += record.DataLength;
        runBytes += record.DataLength;
    }
    Summary->CountedBytes = offset;
    Summary->PacketCount += (runBytes + CONTENT_DATA_MAX - 1) / CONTENT_DATA_MAX;
}

// Sends the packet being filled and reads its answer. STATUS_UNSUCCESSFUL
// when the device refused it, so a caller can tell it from a completed
// stream; on success the next packet takes the next sequence number.
static NTSTATUS SendFilledPacket(CONTENT_PACKET* Packet, ULONG Fill, BOOLEAN Last,
                                 const CONTENT_TRANSPORT* Transport) {
    UCHAR response[CONTENT_RESPONSE_SIZE];

    // A packet both first and last carries the last flag alone.
    Packet->Flags = 0;
    if (Packet->SequenceNumber == 1) {
        Packet->Flags = CONTENT_FLAG_FIRST_BLOCK;
    }
    if (Last) {
        Packet->Flags = CONTENT_FLAG_LAST_BLOCK;
    }
    Packet->DataLength = (UCHAR)Fill;

    NTSTATUS status =
        Transport->SendPacket(Transport->Context, (const UCHAR*)Packet, sizeof(*Packet));
    if (!NT_SUCCESS(status)) {
        return status;
    }

    memset(response, 0, sizeof(response));
    status = Transport->ReadResponse(Transport->Context, response, sizeof(response));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (response[CONTENT_RESPONSE_STATUS_OFFSET] != CONTENT_STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }

    Packet->SequenceNumber = (USHORT)(Packet->SequenceNumber + 1);
    return status;
}

NTSTATUS StreamPayloadRecords(const UCHAR* Payload, ULONG Size, UCHAR ContentReportId,
                              const CONTENT_TRANSPORT* Transport) {
    CONTENT_PACKET packet;
    PAYLOAD_STAGING_RECORD staging;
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
    // Packet addresses are 32 bits: a record that runs past the top of the
    // address space would send its tail to address 0 onwards.
    if (summary.PastAddressSpace) {
        return STATUS_INVALID_PARAMETER;
    }
    // The last record that carries data ends the stream: records of no data
    // after it have no byte to flag, and the bytes waiting in the packet must
    // still leave, flagged last.
    ULONG lastRecord = summary.LastDataRecord;

    packet.ReportId = ContentReportId;
    packet.SequenceNumber = 1;
    ULONG fill = 0;
    ULONGLONG nextAddress = 0;
    NTSTATUS result = STATUS_UNSUCCESSFUL;

    ULONG offset = 0;
    for (ULONG r = 0; r < recordCount; ++r) {
        PAYLOAD_RECORD_VIEW record;
        GetPayloadRecord(Payload, &offset, &record);
        // A record of no data moves nothing: it neither ends a packet nor
        // gives one an address.
        if (record.DataLength == 0) {
            continue;
        }
        staging.Address = record.Address;
        staging.DataLength = record.DataLength;
        staging.Consumed = 0;
        staging.Data = record.Data;

        // Bytes that do not continue the ones waiting in the packet belong
        // elsewhere: the packet leaves as it is, and these start their own at
        // their own address.
        if (fill != 0 && (ULONGLONG)staging.Address != nextAddress) {
            result = SendFilledPacket(&packet, fill, FALSE, Transport);
            if (!NT_SUCCESS(result)) {
                return result;
            }
            fill = 0;
        }

        while (staging.Consumed < staging.DataLength) {
            // A packet is addressed by its first data byte.
            if (fill == 0) {
                packet.Address = staging.Address + staging.Consumed;
            }
            ULONG chunk = CONTENT_DATA_MAX - fill;
            if (chunk > (ULONG)(staging.DataLength - staging.Consumed)) {
                chunk = staging.DataLength - staging.Consumed;
            }
            memcpy(packet.Data + fill, staging.Data + staging.Consumed, chunk);
            staging.Consumed = (UCHAR)(staging.Consumed + chunk);
            fill += chunk;

            // Only a chunk that ends a record falls short of filling the
            // packet, so the last record's last chunk leaves at once.
            BOOLEAN last = (r == lastRecord && staging.Consumed == staging.DataLength);
            if (fill == CONTENT_DATA_MAX || last) {
                result = SendFilledPacket(&packet, fill, last, Transport);
                if (!NT_SUCCESS(result)) {
                    return result;
                }
                fill = 0;
            }
        }
        nextAddress = (ULONGLONG)staging.Address + staging.DataLength;
    }

    return result;
}
