// The images the default scenario updates with, built into the binary so an
// update runs with no files at all. Their bytes are laid out by formats/, as
// every other offer and payload is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/offer.h"
#include "formats/payload_records.h"
#include "sim/flash.h"

namespace hidcfu::sim {

inline constexpr std::uint8_t kBuiltinComponent = 0x10;
inline constexpr std::uint32_t kBuiltinRunningVersion = 0x01000005;
inline constexpr std::uint32_t kBuiltinOfferedVersion = 0x01000006;
// The offer names the headset of the default scenario.
inline constexpr std::uint16_t kBuiltinProductId = 0x0001;
inline constexpr std::uint8_t kBuiltinProtocolRevision = 2;
inline constexpr std::uint32_t kBuiltinPayloadAddress = 0x00008000;
inline constexpr std::size_t kBuiltinPayloadSize = 6 * 1024;

struct BuiltinImages {
    formats::OfferFields offer_fields;
    std::vector<std::uint8_t> offer; // offer0.dat
    std::vector<formats::PayloadRecord> records;
    std::vector<std::uint8_t> payload; // payload0.dat
    // What the component's flash holds once the payload went through.
    FlashImage expected_flash;
};
const BuiltinImages& builtin_images();

// Writes offer0.dat and payload0.dat into `directory`, creating it if needed.
// Throws std::runtime_error naming the file and the cause.
void write_builtin_images(const std::filesystem::path& directory);

} // namespace hidcfu::sim
