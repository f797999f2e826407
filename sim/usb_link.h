// The USB link under a simulated device, as time: how long the bus takes to
// carry each report, and when an answer can reach the host.
//
// The bus counts (micro)frames from platform time 0, as a host controller's
// start-of-frame does for every device on it: frame n begins at n × frame
// length (1 ms at full speed, 125 us at high speed). The device answers on its
// interrupt-IN endpoint, which the host polls at the start of every
// `interrupt_interval`-th frame; a poll carries one report, the oldest one
// ready, and hands it to the host at that frame's start. Output reports and
// feature reads are control transfers on endpoint 0 (SET_REPORT, GET_REPORT):
// a setup stage, a data stage of as many packets as the report needs and a
// status stage, back to back on an otherwise idle bus.
//
// Each stage is one transaction: token, data and handshake packets with the
// bus turning round between them. Bits are counted without bit stuffing, the
// best case, so every time here is a lower bound of real hardware; a host that
// keeps up with this model keeps up with any device.
//
// Everything is computed from absolute times. An answer due in frame n leaves
// at n × frame length however late the host or the device model got there,
// so lateness shows as a missed frame and never adds up from one exchange to
// the next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/clock.h"

namespace hidcfu::sim {

using platform::Nanos;

enum class LinkSpeed {
    full, // 12 Mbit/s, 1 ms frames
    high, // 480 Mbit/s, 125 us microframes
};

struct LinkConfig {
    LinkSpeed speed = LinkSpeed::full;
    // (Micro)frames from one poll of the interrupt-IN endpoint to the next:
    // 1 to 255 at full speed, a power of two from 1 to 32768 at high speed.
    std::uint32_t interrupt_interval = 1;
    // Endpoint 0's packet size: 8, 16, 32 or 64 at full speed, 64 at high.
    std::uint16_t control_max_packet = 64;
    // What the device takes with every report it receives before its answer
    // is ready: from the end of an output report's transfer to the moment
    // its answer can be polled, or between a feature read's setup and data
    // stages. The firmware's own latencies (`Timing`) come on top.
    Nanos processing = 0;
};

// Names as scenario files and `hidcfu run --link` spell them.
std::string_view link_speed_name(LinkSpeed speed);                    // "full", "high"
std::optional<LinkSpeed> link_speed_from_name(std::string_view name); // also "fs", "hs"

Nanos frame_length(LinkSpeed speed);

// Why the link cannot be: the field as a scenario file names it, and what is
// wrong with it; none when it can.
struct LinkConfigError {
    std::string field;
    std::string what;
};
std::optional<LinkConfigError> link_config_error(const LinkConfig& link);

// Bit times and duration of one control transfer that carries a report of
// `length` bytes (report id included) in its data stage.
std::uint64_t control_transfer_bits(const LinkConfig& link, std::uint32_t length);
Nanos control_transfer_time(const LinkConfig& link, std::uint32_t length);
// The setup stage alone: what a feature read takes before the device works.
Nanos setup_stage_time(const LinkConfig& link);

// The first poll of the interrupt-IN endpoint at or after `ready`.
Nanos next_poll(const LinkConfig& link, Nanos ready);

// One exchange of an update as the link sees it.
struct LinkExchange {
    enum class Kind {
        output_report, // SET_REPORT, answered by one input report
        feature_read,  // GET_REPORT(feature), answered in its own data stage
    };
    Kind kind = Kind::output_report;
    std::uint32_t length = 0; // the report's bytes, report id included
    Nanos latency = 0;        // the firmware's answer latency for this kind
};

// When the last of `exchanges` is answered if the first starts at `start` and
// the host takes no time of its own: it sends each report the moment the
// answer to the one before reaches it. That is the least time these exchanges
// can take over this link; a real host can only come out later.
Nanos link_minimum_end(const LinkConfig& link, std::span<const LinkExchange> exchanges,
                       Nanos start);

} // namespace hidcfu::sim
