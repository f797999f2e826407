/*
 * Packs offer fields into their 16 bytes and unpacks them again, with shifts and masks for the
 * fields that share a byte. Encoding starts from zeroed bytes, so reserved bits come out as zero.
 * Decoding drops reserved bits, so decoding and re-encoding gives back the same bytes only when
 * offer_reserved_bits finds none set.
 */
#include "formats/offer.h"
#include "platform/little_endian.h"

namespace hidcfu::formats {

namespace {

constexpr std::uint8_t kProtocolRevisionShift = 4;
constexpr std::uint8_t kBankShift = 2;
constexpr std::uint8_t kBankMask = 0x03;
constexpr std::uint8_t kMilestoneShift = 5;
constexpr std::uint8_t kMilestoneMask = 0x07;

} // namespace

OfferBytes encode_offer(const OfferFields& offer) {
    OfferBytes bytes{};
    bytes[0] = offer.segment_number;
    bytes[1] =
        static_cast<std::uint8_t>((offer.force_ignore_version ? kForceIgnoreVersionFlag : 0) |
                                  (offer.force_immediate_reset ? kForceImmediateResetFlag : 0));
    bytes[2] = offer.component_id;
    bytes[3] = offer.token;
    write_le32(bytes, 4, offer.version_raw);
    write_le32(bytes, 8, offer.hw_variant);
    // Each value is masked before it is shifted, so revision 2 and bank 1 give 0x20 | 0x04 = 0x24,
    // and an oversized revision 18 is also stored as 2.
    bytes[12] = static_cast<std::uint8_t>((offer.protocol_revision & kMaxProtocolRevision)
                                              << kProtocolRevisionShift |
                                          (offer.bank & kBankMask) << kBankShift);
    bytes[13] = static_cast<std::uint8_t>((offer.milestone & kMilestoneMask) << kMilestoneShift);
    write_le16(bytes, 14, offer.product_id);
    return bytes;
}

OfferFields decode_offer(std::span<const std::uint8_t, kOfferSize> bytes) {
    OfferFields offer;
    offer.segment_number = bytes[0];
    offer.force_ignore_version = (bytes[1] & kForceIgnoreVersionFlag) != 0;
    offer.force_immediate_reset = (bytes[1] & kForceImmediateResetFlag) != 0;
    offer.component_id = bytes[2];
    offer.token = bytes[3];
    offer.version_raw = read_le32(bytes, 4);
    offer.hw_variant = read_le32(bytes, 8);
    // No mask is needed, since the shift leaves just the upper four bits: 0x24 gives 2. The bank
    // below needs one, because 0x24 >> 2 is 9 and only its low two bits, 1, belong to it.
    offer.protocol_revision = static_cast<std::uint8_t>(bytes[12] >> kProtocolRevisionShift);
    offer.bank = static_cast<std::uint8_t>((bytes[12] >> kBankShift) & kBankMask);
    offer.milestone = static_cast<std::uint8_t>((bytes[13] >> kMilestoneShift) & kMilestoneMask);
    offer.product_id = read_le16(bytes, 14);
    return offer;
}

OfferReservedBits offer_reserved_bits(std::span<const std::uint8_t, kOfferSize> bytes) {
    OfferReservedBits reserved;
    // Clears the two known flags and keeps the rest in place: 0xC1 gives 0x01.
    reserved.flags =
        static_cast<std::uint8_t>(bytes[1] & ~(kForceIgnoreVersionFlag | kForceImmediateResetFlag));
    reserved.byte12 = static_cast<std::uint8_t>(bytes[12] & 0x03);
    reserved.byte13 = static_cast<std::uint8_t>(bytes[13] & 0x1F);
    return reserved;
}

} // namespace hidcfu::formats
