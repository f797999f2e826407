// Offers as the public layout puts their fields, byte for byte, and the
// built-in offer the simulated headset is updated with.
#include <gtest/gtest.h>

#include <vector>

#include "formats/offer.h"
#include "sim/builtin_images.h"

namespace hidcfu::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Component 0x10, version 1.0.0.6, protocol revision 2 (byte 12 bits 4-7),
// product 0x0001 (bytes 14-15, little-endian), nothing else set.
TEST(OfferLayout, BuiltInOfferIsLaidOutAsTheLayoutSays) {
    const Bytes expected{0x00, 0x00, 0x10, 0x00, 0x06, 0x00, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00};
    EXPECT_EQ(sim::builtin_images().offer, expected);
    const OfferFields fields = decode_offer(
        std::span<const std::uint8_t, kOfferSize>(sim::builtin_images().offer.data(), kOfferSize));
    EXPECT_EQ(fields.protocol_revision, 2);
    EXPECT_EQ(fields.product_id, 0x0001);
    const OfferReservedBits reserved = offer_reserved_bits(
        std::span<const std::uint8_t, kOfferSize>(sim::builtin_images().offer.data(), kOfferSize));
    EXPECT_EQ(reserved.flags | reserved.byte12 | reserved.byte13, 0);
}

// Every bit no field holds, set at once: the fields read as if they were
// clear, and the reserved bits come back on their own.
TEST(OfferLayout, ReservedBitsLeaveTheFieldsAlone) {
    const OfferBytes bytes{0x07, 0x3F, 0x10, 0xAD, 0x06, 0x00, 0x00, 0x01,
                           0x01, 0x00, 0x00, 0x00, 0x2B, 0xBF, 0x02, 0x00};
    const OfferFields fields = decode_offer(bytes);
    EXPECT_EQ(fields, (OfferFields{.segment_number = 7,
                                   .component_id = 0x10,
                                   .token = 0xAD,
                                   .version_raw = 0x01000006,
                                   .hw_variant = 1,
                                   .protocol_revision = 2,
                                   .bank = 2,
                                   .milestone = 5,
                                   .product_id = 0x0002}));
    const OfferReservedBits reserved = offer_reserved_bits(bytes);
    EXPECT_EQ(reserved.flags, 0x3F);
    EXPECT_EQ(reserved.byte12, 0x03);
    EXPECT_EQ(reserved.byte13, 0x1F);
}

} // namespace
} // namespace hidcfu::formats
