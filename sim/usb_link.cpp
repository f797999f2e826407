#include "sim/usb_link.h"

#include <bit>

namespace hidcfu::sim {
namespace {

// Bit times of one transaction beside its data bytes: token, data packet and
// handshake, each with its sync, packet id and end of packet, the token's
// address and CRC5, the data packet's CRC16, and a bus turn-round before the
// data packet and before the handshake.
//   full speed: sync 8, pid 8, eop 3; token +16; data +16; turn-round 8
//               35 + 35 + 19 + 2 * 8 = 105
//   high speed: sync 32, pid 8, eop 8; token +16; data +16; turn-round 32
//               64 + 64 + 48 + 2 * 32 = 240
constexpr std::uint64_t kFullSpeedTransactionBits = 105;
constexpr std::uint64_t kHighSpeedTransactionBits = 240;
constexpr std::uint64_t kSetupPacketBytes = 8;

std::uint64_t transaction_bits(const LinkConfig& link, std::uint64_t data_bytes) {
    const std::uint64_t overhead =
        link.speed == LinkSpeed::full ? kFullSpeedTransactionBits : kHighSpeedTransactionBits;
    return overhead + 8 * data_bytes;
}

// Rounded up: a transfer is over only once its last bit is.
Nanos bits_to_nanos(const LinkConfig& link, std::uint64_t bits) {
    // 12 Mbit/s is 250/3 ns a bit; 480 Mbit/s is 25/12 ns a bit.
    const std::uint64_t numerator = link.speed == LinkSpeed::full ? 250 : 25;
    const std::uint64_t denominator = link.speed == LinkSpeed::full ? 3 : 12;
    return static_cast<Nanos>((bits * numerator + denominator - 1) / denominator);
}

Nanos poll_period(const LinkConfig& link) {
    return frame_length(link.speed) * static_cast<Nanos>(link.interrupt_interval);
}

} // namespace

std::string_view link_speed_name(LinkSpeed speed) {
    return speed == LinkSpeed::full ? "full" : "high";
}

std::optional<LinkSpeed> link_speed_from_name(std::string_view name) {
    if (name == "full" || name == "fs") {
        return LinkSpeed::full;
    }
    if (name == "high" || name == "hs") {
        return LinkSpeed::high;
    }
    return std::nullopt;
}

Nanos frame_length(LinkSpeed speed) {
    return speed == LinkSpeed::full ? 1'000'000 : 125'000;
}

std::optional<LinkConfigError> link_config_error(const LinkConfig& link) {
    const std::uint32_t interval = link.interrupt_interval;
    const std::uint16_t packet = link.control_max_packet;
    if (link.speed == LinkSpeed::full) {
        if (interval < 1 || interval > 255) {
            return LinkConfigError{"interrupt_interval",
                                   "expected 1 to 255 frames at full speed, got " +
                                       std::to_string(interval)};
        }
        if (packet != 8 && packet != 16 && packet != 32 && packet != 64) {
            return LinkConfigError{"control_max_packet",
                                   "expected 8, 16, 32 or 64 at full speed, got " +
                                       std::to_string(packet)};
        }
    } else {
        if (interval < 1 || interval > 32768 || !std::has_single_bit(interval)) {
            return LinkConfigError{"interrupt_interval",
                                   "expected a power of two from 1 to 32768 microframes at high "
                                   "speed, got " +
                                       std::to_string(interval)};
        }
        if (packet != 64) {
            return LinkConfigError{"control_max_packet",
                                   "expected 64 at high speed, got " + std::to_string(packet)};
        }
    }
    if (link.processing < 0) {
        return LinkConfigError{"processing_us", "expected no less than 0"};
    }
    return std::nullopt;
}

std::uint64_t control_transfer_bits(const LinkConfig& link, std::uint32_t length) {
    std::uint64_t bits = transaction_bits(link, kSetupPacketBytes); // setup stage
    const std::uint32_t packet = link.control_max_packet == 0 ? 64 : link.control_max_packet;
    for (std::uint32_t sent = 0; sent < length; sent += packet) {
        bits += transaction_bits(link, std::min(packet, length - sent)); // data stage
    }
    bits += transaction_bits(link, 0); // status stage: a zero-length packet
    return bits;
}

Nanos control_transfer_time(const LinkConfig& link, std::uint32_t length) {
    return bits_to_nanos(link, control_transfer_bits(link, length));
}

Nanos setup_stage_time(const LinkConfig& link) {
    return bits_to_nanos(link, transaction_bits(link, kSetupPacketBytes));
}

Nanos next_poll(const LinkConfig& link, Nanos ready) {
    if (ready <= 0) {
        return 0;
    }
    const Nanos period = poll_period(link);
    return (ready + period - 1) / period * period;
}

Nanos link_minimum_end(const LinkConfig& link, std::span<const LinkExchange> exchanges,
                       Nanos start) {
    Nanos now = start;
    for (const LinkExchange& exchange : exchanges) {
        const Nanos transfer = control_transfer_time(link, exchange.length);
        if (exchange.kind == LinkExchange::Kind::feature_read) {
            // The device holds the data stage back until its answer is ready.
            now += transfer + link.processing + exchange.latency;
        } else {
            now = next_poll(link, now + transfer + link.processing + exchange.latency);
        }
    }
    return now;
}

} // namespace hidcfu::sim
