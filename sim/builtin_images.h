// The images the default scenario updates with, built into the binary so an
// update runs with no files at all, and the small builders that make them:
// an offer's 16 bytes and a payload as PAYLOAD_RECORDs (u32 LE address, u8
// length, data).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "sim/flash.h"

namespace hidcfu::sim {

struct OfferFields {
    std::uint8_t segment = 0;
    std::uint8_t flags = 0;
    std::uint8_t component = 0;
    std::uint8_t token = 0;
    std::uint32_t version = 0;
    std::uint32_t hardware_variant = 0;
    std::uint8_t protocol_revision = 0;
    std::uint8_t bank = 0;
    std::uint8_t milestone = 0;
    std::uint8_t product_id = 0;
};
std::array<std::uint8_t, 16> encode_offer(const OfferFields& offer);

struct PayloadRecord {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data; // at most 255 bytes
};
std::vector<std::uint8_t> encode_payload(std::span<const PayloadRecord> records);

inline constexpr std::uint8_t kBuiltinComponent = 0x10;
inline constexpr std::uint32_t kBuiltinRunningVersion = 0x01000005;
inline constexpr std::uint32_t kBuiltinOfferedVersion = 0x01000006;
inline constexpr std::uint32_t kBuiltinPayloadAddress = 0x00008000;
inline constexpr std::size_t kBuiltinPayloadSize = 6 * 1024;

struct BuiltinImages {
    OfferFields offer_fields;
    std::vector<std::uint8_t> offer; // offer0.dat
    std::vector<PayloadRecord> records;
    std::vector<std::uint8_t> payload; // payload0.dat
    // What the component's flash holds once the payload went through.
    FlashRun expected_flash;
};
const BuiltinImages& builtin_images();

// Writes offer0.dat and payload0.dat into `directory`, creating it if needed.
// Throws std::runtime_error naming the file and the cause.
void write_builtin_images(const std::filesystem::path& directory);

} // namespace hidcfu::sim
