// The payload image and its stream of content packets. A payload is a run of
// records (32-bit little-endian address, 8-bit data length, data) with no
// header, padding or trailer. The records that count are the leading run of
// whole records with strictly increasing addresses. Each record's bytes go to
// its own address: records whose data continues the bytes before them are
// gathered into packets of 52 data bytes, and a record that does not (a gap,
// or an overlap) ends the packet being filled and starts one at its own
// address. A record of no data moves nothing.
//
// The stream loop runs over a transport given as two callbacks, so the
// driver (over its HID transport) and tools (over anything) share it.
#pragma once

#include <windows.h>

#define PAYLOAD_RECORD_HEADER_SIZE 5
#define CONTENT_DATA_MAX 52
#define CONTENT_PACKET_SIZE 61
#define CONTENT_RESPONSE_SIZE 17
#define CONTENT_FLAG_FIRST_BLOCK 0x80
#define CONTENT_FLAG_LAST_BLOCK 0x40
// Byte 5 of a content response; anything else ends the stream.
#define CONTENT_RESPONSE_STATUS_OFFSET 5
#define CONTENT_STATUS_SUCCESS 0
// Bytes 1-2 of a content response echo the sequence number of bytes 3-4 of
// the packet it answers.
#define CONTENT_RESPONSE_SEQUENCE_OFFSET 1
#define CONTENT_PACKET_SEQUENCE_OFFSET 3
// The sequence number is 16 bits and starts at 1: a longer stream would wrap
// onto a second packet flagged first.
#define CONTENT_PACKET_MAX 65535u
// Bytes a stream may cover from its first address without wrapping 32 bits.
#define CONTENT_ADDRESS_SPACE 0x100000000ull

#pragma pack(push, 1)
typedef struct _CONTENT_PACKET {
    UCHAR ReportId;
    UCHAR Flags;
    UCHAR DataLength;      // valid bytes of Data, 1 to 52
    USHORT SequenceNumber; // 1 for the first packet of each payload
    ULONG Address;         // where the packet's first data byte goes
    UCHAR Data[CONTENT_DATA_MAX];
} CONTENT_PACKET;
#pragma pack(pop)
static_assert(sizeof(CONTENT_PACKET) == CONTENT_PACKET_SIZE, "report layout");

// The record being cut into packets. Its data is taken from the payload in
// place, so records of any length up to 255 bytes stream the same way.
typedef struct _PAYLOAD_STAGING_RECORD {
    ULONG Address;
    UCHAR DataLength;
    UCHAR Consumed; // data bytes already placed in packets
    const UCHAR* Data;
} PAYLOAD_STAGING_RECORD;

// One counted record, in place in the payload.
typedef struct _PAYLOAD_RECORD_VIEW {
    ULONG Offset; // of the record's header in the payload
    ULONG Address;
    UCHAR DataLength;
    const UCHAR* Data;
} PAYLOAD_RECORD_VIEW, *PPAYLOAD_RECORD_VIEW;

typedef struct _PAYLOAD_SUMMARY {
    ULONG RecordCount;     // what CountPayloadRecords gives
    ULONG CountedBytes;    // payload bytes the counted records cover; the rest is ignored
    ULONG FirstAddress;    // where the first data byte goes (0 without data)
    ULONGLONG DataBytes;   // data bytes of the stream
    ULONGLONG PacketCount; // content packets the stream needs
    BOOLEAN HasData;       // some counted record carries data
    ULONG LastDataRecord;  // index of the last counted record with data (valid with HasData)
    // Counted records with data that do not continue the data before them
    // (a gap or an overlap): each starts a packet at its own address.
    ULONG Breaks;
    // A counted record whose data runs past the end of the 32-bit address
    // space, and its index (valid with PastAddressSpace).
    BOOLEAN PastAddressSpace;
    ULONG PastAddressSpaceRecord;
} PAYLOAD_SUMMARY, *PPAYLOAD_SUMMARY;

typedef NTSTATUS (*CONTENT_SEND_ROUTINE)(PVOID Context, const UCHAR* Packet, ULONG Length);
typedef NTSTATUS (*CONTENT_READ_ROUTINE)(PVOID Context, PUCHAR Response, ULONG Length);

// One packet out, then one response in: the send fails when the packet was not
// delivered; the read fails when no response arrived, and succeeds only with
// a response that has just arrived in Response.
typedef struct _CONTENT_TRANSPORT {
    PVOID Context;
    CONTENT_SEND_ROUTINE SendPacket;
    CONTENT_READ_ROUTINE ReadResponse;
} CONTENT_TRANSPORT, *PCONTENT_TRANSPORT;

ULONG CountPayloadRecords(const UCHAR* Payload, ULONG Size);

// The counted record whose header lies at *Offset; moves *Offset past it.
// Only for records CountPayloadRecords counts, which lie whole in the payload.
VOID GetPayloadRecord(const UCHAR* Payload, PULONG Offset, PPAYLOAD_RECORD_VIEW Record);

VOID MeasurePayload(const UCHAR* Payload, ULONG Size, PPAYLOAD_SUMMARY Summary);

// Streams the counted records in content packets, one packet in flight at a
// time. STATUS_UNSUCCESSFUL when no packet would be sent (no counted record,
// or no data in them) or when the device refused a packet (response status
// not 0); STATUS_INVALID_PARAMETER, before anything is sent, for a stream of
// more than 65,535 packets or a record that runs past the end of the 32-bit
// address space; the first failure of a send or a read; otherwise the status
// of the last read.
NTSTATUS StreamPayloadRecords(const UCHAR* Payload, ULONG Size, UCHAR ContentReportId,
                              const CONTENT_TRANSPORT* Transport);
