// What a payload file puts into a component's flash, as the file states it:
// each counted record's bytes at that record's own address, a later record's
// bytes over an earlier one's where they overlap. Worked out from the file's
// records alone, byte by byte, so a flash check built on it shares nothing
// with the driver's streaming or with the device model's own writes.
#pragma once

#include <cstdint>
#include <span>

#include "sim/flash.h"

namespace hidcfu::sim {

struct PayloadFlash {
    FlashImage image;
    std::uint32_t records = 0;    // the records that count
    std::uint64_t data_bytes = 0; // their data bytes, overlapping ones each time
};

PayloadFlash payload_flash(std::span<const std::uint8_t> payload);

// The same counts without the image, for a caller that needs only them.
struct PayloadCount {
    std::uint32_t records = 0;
    std::uint64_t data_bytes = 0;
};
PayloadCount count_payload(std::span<const std::uint8_t> payload);

} // namespace hidcfu::sim
