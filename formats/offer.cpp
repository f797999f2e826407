#include "formats/offer.h"

namespace hidcfu::formats {

namespace {

constexpr std::uint8_t kProtocolRevisionShift = 4;
constexpr std::uint8_t kBankShift = 2;
constexpr std::uint8_t kBankMask = 0x03;
constexpr std::uint8_t kMilestoneShift = 5;
constexpr std::uint8_t kMilestoneMask = 0x07;

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

} // namespace

OfferBytes encode_offer(const OfferFields& offer) {
    OfferBytes bytes{};
    bytes[0] = offer.segment_number;
    bytes[1] =
        static_cast<std::uint8_t>((offer.force_ignore_version ? kForceIgnoreVersionFlag : 0) |
                                  (offer.force_immediate_reset ? kForceImmediateResetFlag : 0));
    bytes[2] = offer.component_id;
    bytes[3] = offer.token;
    put_u32(&bytes[4], offer.version_raw);
    put_u32(&bytes[8], offer.hw_variant);
    bytes[12] = static_cast<std::uint8_t>((offer.protocol_revision & kMaxProtocolRevision)
                                              << kProtocolRevisionShift |
                                          (offer.bank & kBankMask) << kBankShift);
    bytes[13] = static_cast<std::uint8_t>((offer.milestone & kMilestoneMask) << kMilestoneShift);
    bytes[14] = static_cast<std::uint8_t>(offer.product_id);
    bytes[15] = static_cast<std::uint8_t>(offer.product_id >> 8);
    return bytes;
}

OfferFields decode_offer(std::span<const std::uint8_t, kOfferSize> bytes) {
    OfferFields offer;
    offer.segment_number = bytes[0];
    offer.force_ignore_version = (bytes[1] & kForceIgnoreVersionFlag) != 0;
    offer.force_immediate_reset = (bytes[1] & kForceImmediateResetFlag) != 0;
    offer.component_id = bytes[2];
    offer.token = bytes[3];
    offer.version_raw = get_u32(&bytes[4]);
    offer.hw_variant = get_u32(&bytes[8]);
    offer.protocol_revision = static_cast<std::uint8_t>(bytes[12] >> kProtocolRevisionShift);
    offer.bank = static_cast<std::uint8_t>((bytes[12] >> kBankShift) & kBankMask);
    offer.milestone = static_cast<std::uint8_t>((bytes[13] >> kMilestoneShift) & kMilestoneMask);
    offer.product_id = static_cast<std::uint16_t>(bytes[14] | bytes[15] << 8);
    return offer;
}

OfferReservedBits offer_reserved_bits(std::span<const std::uint8_t, kOfferSize> bytes) {
    OfferReservedBits reserved;
    reserved.flags =
        static_cast<std::uint8_t>(bytes[1] & ~(kForceIgnoreVersionFlag | kForceImmediateResetFlag));
    reserved.byte12 = static_cast<std::uint8_t>(bytes[12] & 0x03);
    reserved.byte13 = static_cast<std::uint8_t>(bytes[13] & 0x1F);
    return reserved;
}

} // namespace hidcfu::formats
