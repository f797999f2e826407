/*
 * Translates CFU status and reason bytes to the names used in logs and scenario files, and back
 * again. One table per kind of code serves both directions, so a name printed for a listed code
 * reads back as that same code. The tables are constant and nothing else is kept, so calls need no
 * order or lock.
 */
#include "sim/cfu_protocol.h"

#include <array>
#include <cstdio>
#include <utility>

namespace hidcfu::sim {
namespace {

using NameTable = std::span<const std::pair<std::uint8_t, std::string_view>>;

// Codes are stored beside their names instead of serving as indexes, because 0xFF lies far from
// the rest.
constexpr std::pair<std::uint8_t, std::string_view> kOfferStatusNames[] = {
    {0x00, "skip"}, {0x01, "accept"},        {0x02, "reject"},
    {0x03, "busy"}, {0x04, "command_ready"}, {0xFF, "not_supported"},
};

constexpr std::pair<std::uint8_t, std::string_view> kRejectReasonNames[] = {
    {0x00, "old_firmware"},
    {0x01, "invalid_component"},
    {0x02, "swap_pending"},
    {0xE0, "protocol_revision"},
};

constexpr std::pair<std::uint8_t, std::string_view> kContentStatusNames[] = {
    {0x00, "success"},         {0x01, "prepare"},  {0x02, "write"},
    {0x03, "complete"},        {0x04, "verify"},   {0x05, "crc"},
    {0x06, "signature"},       {0x07, "version"},  {0x08, "swap_pending"},
    {0x09, "invalid_address"}, {0x0A, "no_offer"}, {0x0B, "invalid"},
};

// The result views a table's literal or the caller's `unknown`, so that fallback must outlive the
// result.
std::string_view name_of(NameTable table, std::uint8_t value, std::string_view unknown) {
    for (const auto& [code, name] : table) {
        if (code == value) {
            return name;
        }
    }
    return unknown;
}

// Compares the whole name, letter case included; fallback words such as "unknown" are in no table
// and give nullopt.
std::optional<std::uint8_t> code_of(NameTable table, std::string_view name) {
    for (const auto& [code, entry] : table) {
        if (entry == name) {
            return code;
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view offer_status_name(std::uint8_t status) {
    return name_of(kOfferStatusNames, status, "unknown");
}
std::string_view reject_reason_name(std::uint8_t reason) {
    // The table is searched first, so 0xE0 gives "protocol_revision", 0xE1 gives "vendor" and 0x03
    // gives "unknown".
    return name_of(kRejectReasonNames, reason, reason >= 0xE0 ? "vendor" : "unknown");
}
std::string_view content_status_name(std::uint8_t status) {
    return name_of(kContentStatusNames, status, "unknown");
}
std::optional<std::uint8_t> offer_status_from_name(std::string_view name) {
    return code_of(kOfferStatusNames, name);
}
std::optional<std::uint8_t> reject_reason_from_name(std::string_view name) {
    return code_of(kRejectReasonNames, name);
}
std::optional<std::uint8_t> content_status_from_name(std::string_view name) {
    return code_of(kContentStatusNames, name);
}

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string hex_u32(std::uint32_t value) {
    char text[16];
    // Zero-padded to eight digits: 10 becomes "0x0000000A", eleven bytes with the terminator.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

} // namespace hidcfu::sim
