// The CFU message layouts as the simulated firmware reads and writes them.
// Offsets count from the first byte after the report id ("body" offsets), the
// way firmware sees a report once the transport has stripped the id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/little_endian.h"

namespace hidcfu::sim {

inline constexpr std::size_t kOfferBodySize = 16;
inline constexpr std::size_t kResponseBodySize = 16;
inline constexpr std::size_t kContentBodySize = 60;
inline constexpr std::size_t kContentDataMax = 52;
inline constexpr std::size_t kContentHeaderSize = 8;
inline constexpr std::size_t kVersionHeaderSize = 4;
inline constexpr std::size_t kVersionEntrySize = 8;

// Offer byte 1.
inline constexpr std::uint8_t kOfferForceIgnoreVersion = 0x80;
inline constexpr std::uint8_t kOfferForceImmediateReset = 0x40;
// Offer byte 2: what the offer is about.
inline constexpr std::uint8_t kFirstComponentId = 0x01;
inline constexpr std::uint8_t kLastComponentId = 0xDF;
inline constexpr std::uint8_t kOfferInformationId = 0xFF;
inline constexpr std::uint8_t kOfferCommandId = 0xFE;

// Content byte 0.
inline constexpr std::uint8_t kContentFirstBlock = 0x80;
inline constexpr std::uint8_t kContentLastBlock = 0x40;

// Version report byte 3.
inline constexpr std::uint8_t kProtocolRevisionMask = 0x0F;
inline constexpr std::uint8_t kExtensionFlag = 0x80;

enum class OfferInformation : std::uint8_t {
    start_entire_transaction = 0,
    start_offer_list = 1,
    end_offer_list = 2,
};

enum class OfferStatus : std::uint8_t {
    skip = 0,
    accept = 1,
    reject = 2,
    busy = 3,
    command_ready = 4,
    not_supported = 0xFF,
};

enum class RejectReason : std::uint8_t {
    old_firmware = 0,
    invalid_component = 1,
    swap_pending = 2,
    // 0xE0 to 0xFF are the vendor's own reasons; this firmware names one.
    protocol_revision = 0xE0, // the offer speaks another protocol revision
};

enum class ContentStatus : std::uint8_t {
    success = 0,
    error_prepare = 1,
    error_write = 2,
    error_complete = 3,
    error_verify = 4,
    error_crc = 5,
    error_signature = 6,
    error_version = 7,
    swap_pending = 8,
    invalid_address = 9,
    no_offer = 0x0A,
    invalid = 0x0B,
};

// Names as scenario files and logs spell them ("accept", "old_firmware",
// "invalid_address"); the lookups also take the number itself.
std::string_view offer_status_name(std::uint8_t status);
std::string_view reject_reason_name(std::uint8_t reason);
std::string_view content_status_name(std::uint8_t status);
std::optional<std::uint8_t> offer_status_from_name(std::string_view name);
std::optional<std::uint8_t> reject_reason_from_name(std::string_view name);
std::optional<std::uint8_t> content_status_from_name(std::string_view name);

// "0x10" style, for messages.
std::string hex_byte(std::uint8_t value);
std::string hex_u32(std::uint32_t value);

} // namespace hidcfu::sim
