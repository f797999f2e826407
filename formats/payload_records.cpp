/*
 * Writes and walks a stream of records, each a 32-bit little-endian address, a length byte and
 * that many data bytes. Reading stops at the first record that is not whole. That is not reported
 * as an error: decode_payload returns the stopping position, which equals the payload size only if
 * nothing was left over.
 */
#include "formats/payload_records.h"
#include "platform/little_endian.h"

#include <stdexcept>

namespace hidcfu::formats {

std::vector<std::uint8_t> encode_payload(std::span<const PayloadRecord> records) {
    std::vector<std::uint8_t> out;
    for (const PayloadRecord& record : records) {
        // The length is stored in one byte, so 256 would be written as 0 and its data read back as
        // further records.
        if (record.data.size() > kMaxRecordLength) {
            throw std::length_error("a payload record holds at most 255 data bytes");
        }
        append_le32(out, record.address);
        out.push_back(static_cast<std::uint8_t>(record.data.size()));
        out.insert(out.end(), record.data.begin(), record.data.end());
    }
    return out;
}

std::optional<PayloadRecordView> PayloadRecordReader::next() {
    if (payload_.size() - at_ < kRecordHeaderSize) {
        return std::nullopt;
    }
    const std::size_t length = payload_[at_ + 4];
    // A cut-off record leaves the position at its header, not past it.
    if (payload_.size() - at_ - kRecordHeaderSize < length) {
        return std::nullopt;
    }
    PayloadRecordView record;
    record.address = read_le32(payload_, at_);
    // A view into the payload, not a copy, so it is valid only as long as those bytes are.
    record.data = payload_.subspan(at_ + kRecordHeaderSize, length);
    at_ += kRecordHeaderSize + length;
    return record;
}

DecodedPayload decode_payload(std::span<const std::uint8_t> payload) {
    DecodedPayload decoded;
    PayloadRecordReader reader(payload);
    while (const auto view = reader.next()) {
        PayloadRecord record;
        record.address = view->address;
        record.data.assign(view->data.begin(), view->data.end());
        decoded.records.push_back(std::move(record));
    }
    decoded.end_of_records = reader.position();
    return decoded;
}

// Counts the leading records whose addresses strictly rise. A repeat ends the run: 0x10, 0x20,
// 0x20 gives 2, and an empty list gives 0.
std::size_t rising_record_count(std::span<const PayloadRecord> records) {
    std::size_t count = 0;
    while (count < records.size() &&
           (count == 0 || records[count].address > records[count - 1].address)) {
        ++count;
    }
    return count;
}

} // namespace hidcfu::formats
