// What `hidcfu emulate` prints: what each emulated device saw, as text for a
// person and as one JSON document for scripts (see README, "hidcfu emulate").
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/uhid/emulator.h"

namespace hidcfu::tools {

// Where each component's flash was written, by device index and component id.
using FlashDumps = std::map<std::pair<std::size_t, std::uint8_t>, std::string>;

nlohmann::json emulate_report_json(const sim::EmulatorResult& result, const std::string& scenario,
                                   const FlashDumps& dumps);
std::string emulate_report_text(const sim::EmulatorResult& result, const std::string& scenario,
                                const FlashDumps& dumps);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

} // namespace hidcfu::tools
