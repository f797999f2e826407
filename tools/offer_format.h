// The 16 bytes of a CFU offer, as an offer image file holds them. The driver
// sends these bytes as stored, except byte 3, which always leaves with the
// host's own token.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace hidcfu::tools {

inline constexpr std::size_t kOfferSize = 16;
inline constexpr std::uint8_t kHostToken = 0xAD;
inline constexpr std::uint8_t kForceIgnoreVersionFlag = 0x80;
inline constexpr std::uint8_t kForceImmediateResetFlag = 0x40;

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
// callers that take user input range-check first (see offer_command.cpp).
OfferBytes encode_offer(const OfferFields& offer);
OfferFields decode_offer(std::span<const std::uint8_t, kOfferSize> bytes);

// Bits that no field of OfferFields describes; an offer built by this tool
// has none, one from elsewhere may.
struct OfferReservedBits {
    std::uint8_t flags = 0;  // byte 1
    std::uint8_t byte12 = 0; // bits 0-1
    std::uint8_t byte13 = 0; // bits 0-4
};
OfferReservedBits offer_reserved_bits(std::span<const std::uint8_t, kOfferSize> bytes);

} // namespace hidcfu::tools
