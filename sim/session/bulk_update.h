// One headset taking one large image over a USB link and nothing else: no
// firmware latency and no reset, so the link alone sets the pace. The
// link-bound benchmark runs it in real time, its test in virtual time, and
// the two must agree on what the least time is.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/win32/clock.h"
#include "sim/session/session.h"
#include "sim/usb_link.h"

namespace hidcfu::sim {

// The payload streams from here, in records of this many bytes, so every
// content packet is full but the last.
inline constexpr std::uint32_t kBulkPayloadAddress = 0x00008000;
inline constexpr std::size_t kBulkRecordBytes = 52;

// Writes offer0.dat (component 0x10, a version newer than the one the
// headset runs) and payload0.dat of `payload_bytes` data bytes into
// `images`, and returns a session that updates the headset from there.
// Throws std::runtime_error naming a file it cannot write.
SessionOptions bulk_update_session(const std::filesystem::path& images, std::size_t payload_bytes,
                                   const LinkConfig& link, platform::ClockMode clock);

} // namespace hidcfu::sim
