// Payload images: PAYLOAD_RECORDs {u32 LE address, u8 length n, n data bytes}
// back to back, with no header, padding or trailer. This is the one writer
// and the one reader of that layout outside the driver; the reader states
// the file as it is, record by record, so a check built on it (the device
// model's flash check, `payload show`) does not share the driver's
// streaming code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hidcfu::formats {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxRecordLength = 0xFF;

struct PayloadRecord {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data; // at most kMaxRecordLength bytes

    bool operator==(const PayloadRecord&) const = default;
};

// Any records, as given: tests use this to build odd payloads too. Throws
// std::length_error for a record longer than 255 bytes.
std::vector<std::uint8_t> encode_payload(std::span<const PayloadRecord> records);

// One whole record of a payload, its data left where it is in the file.
struct PayloadRecordView {
    std::uint32_t address = 0;
    std::span<const std::uint8_t> data;
};

// The whole records of a payload one after another, up to the first whose
// header or data passes the end of the file: a large payload read without a
// copy of every record.
class PayloadRecordReader {
public:
    explicit PayloadRecordReader(std::span<const std::uint8_t> payload) : payload_(payload) {}
    std::optional<PayloadRecordView> next();
    // Where the records read so far end.
    std::size_t position() const { return at_; }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t at_ = 0;
};

struct DecodedPayload {
    // Every whole record, in file order, up to the first one whose header or
    // data passes the end of the file.
    std::vector<PayloadRecord> records;
    // Where the whole records end; bytes from here on belong to no record.
    std::size_t end_of_records = 0;
};
DecodedPayload decode_payload(std::span<const std::uint8_t> payload);

// How many of the leading records rise strictly in address: the records a
// host streams. A record whose address is not above the one before ends them,
// whatever follows.
std::size_t rising_record_count(std::span<const PayloadRecord> records);

} // namespace hidcfu::formats
