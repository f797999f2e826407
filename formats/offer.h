// The 16 bytes of a CFU offer, as an offer image file holds them and as the
// offer report carries them after its report id. Every offer this project
// writes or reads outside the driver (the tools, the device model, tests,
// fuzz targets) goes through this one layout:
//   byte 0      segment number
//   byte 1      flags: 0x80 force ignore version, 0x40 force immediate reset
//   byte 2      component id
//   byte 3      token (the driver always sends its own, 0xAD)
//   bytes 4-7   firmware version, u32 LE
//   bytes 8-11  hardware variant mask, u32 LE
//   byte 12     bits 4-7 protocol revision, bits 2-3 bank, bits 0-1 reserved
//   byte 13     bits 5-7 milestone, bits 0-4 reserved
//   bytes 14-15 product id, u16 LE
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace hidcfu::formats {

inline constexpr std::size_t kOfferSize = 16;
inline constexpr std::uint8_t kHostToken = 0xAD;
inline constexpr std::uint8_t kForceIgnoreVersionFlag = 0x80;
inline constexpr std::uint8_t kForceImmediateResetFlag = 0x40;
inline constexpr std::uint8_t kMaxProtocolRevision = 0x0F;

struct OfferFields {
    std::uint8_t segment_number = 0;
    bool force_ignore_version = false;
    bool force_immediate_reset = false;
    std::uint8_t component_id = 0;
    std::uint8_t token = 0;
    std::uint32_t version_raw = 0;
    std::uint32_t hw_variant = 0;
    std::uint8_t protocol_revision = 0; // 0 to 15
    std::uint8_t bank = 0;              // 0 to 3
    std::uint8_t milestone = 0;         // 0 to 7
    std::uint16_t product_id = 0;

    bool operator==(const OfferFields&) const = default;
};

using OfferBytes = std::array<std::uint8_t, kOfferSize>;

// Fields past their bit width are masked, never spread into a neighbour;
// callers that take user input range-check first.
OfferBytes encode_offer(const OfferFields& offer);
OfferFields decode_offer(std::span<const std::uint8_t, kOfferSize> bytes);

// Bits that no field of OfferFields describes; an offer encoded here has
// none, one from elsewhere may. A device ignores them.
struct OfferReservedBits {
    std::uint8_t flags = 0;  // byte 1
    std::uint8_t byte12 = 0; // bits 0-1
    std::uint8_t byte13 = 0; // bits 0-4
};
OfferReservedBits offer_reserved_bits(std::span<const std::uint8_t, kOfferSize> bytes);

} // namespace hidcfu::formats
