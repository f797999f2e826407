#include "formats/payload_records.h"
#include "platform/little_endian.h"

#include <stdexcept>

namespace hidcfu::formats {

std::vector<std::uint8_t> encode_payload(std::span<const PayloadRecord> records) {
    std::vector<std::uint8_t> out;
    for (const PayloadRecord& record : records) {
        if (record.data.size() > kMaxRecordLength) {
            throw std::length_error("a payload record holds at most 255 data bytes");
        }
        append_le32(out, record.address);
        out.push_back(static_cast<std::uint8_t>(record.data.size()));
        out.insert(out.end(), record.data.begin(), record.data.end());
    }
    return out;
}

DecodedPayload decode_payload(std::span<const std::uint8_t> payload) {
    DecodedPayload decoded;
    std::size_t at = 0;
    while (payload.size() - at >= kRecordHeaderSize) {
        const std::size_t length = payload[at + 4];
        if (payload.size() - at - kRecordHeaderSize < length) {
            break;
        }
        PayloadRecord record;
        record.address = read_le32(payload, at);
        const auto data = payload.subspan(at + kRecordHeaderSize, length);
        record.data.assign(data.begin(), data.end());
        decoded.records.push_back(std::move(record));
        at += kRecordHeaderSize + length;
    }
    decoded.end_of_records = at;
    return decoded;
}

std::size_t rising_record_count(std::span<const PayloadRecord> records) {
    std::size_t count = 0;
    while (count < records.size() &&
           (count == 0 || records[count].address > records[count - 1].address)) {
        ++count;
    }
    return count;
}

} // namespace hidcfu::formats
