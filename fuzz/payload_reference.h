// The content stream of a payload as the payload format alone gives it, for
// the targets that check what the driver sends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/little_endian.h"

namespace hidcfu::fuzz {

// The records that count, found again from the format rules alone: whole
// records with strictly rising addresses, from the start of the payload.
struct Reference {
    std::size_t records = 0;
    std::uint32_t first_address = 0;
    std::vector<std::uint8_t> data;
};

inline Reference reference_stream(std::span<const std::uint8_t> payload) {
    Reference out;
    std::size_t at = 0;
    bool have_previous = false;
    std::uint32_t previous = 0;
    while (payload.size() - at >= 5) {
        const std::uint32_t address = read_le32(payload, at);
        const std::size_t length = payload[at + 4];
        if (have_previous && address <= previous) {
            break;
        }
        if (payload.size() - at - 5 < length) {
            break;
        }
        if (!have_previous) {
            out.first_address = address;
        }
        out.data.insert(out.data.end(), payload.begin() + at + 5,
                        payload.begin() + at + 5 + length);
        have_previous = true;
        previous = address;
        at += 5 + length;
        ++out.records;
    }
    return out;
}

// The packets of a stream: 52 data bytes each, the last one shorter.
inline std::size_t reference_packet_count(const Reference& stream) {
    return (stream.data.size() + 51) / 52;
}

// Whether the driver sends the stream at all: it needs data, at most 65,535
// packets, and addresses that stay inside 32 bits.
inline bool reference_streamable(const Reference& stream) {
    const std::size_t packets = reference_packet_count(stream);
    return packets != 0 && packets <= 65535 &&
           static_cast<std::uint64_t>(stream.first_address) + stream.data.size() <= 0x100000000ull;
}

// The 61-byte packet `index` of a stream, as it must leave; bytes of the
// data area past the data length are not compared.
inline bool reference_packet_matches(const Reference& stream, std::size_t index,
                                     std::uint8_t report_id, std::span<const std::uint8_t> packet,
                                     const char** what) {
    const std::size_t total = reference_packet_count(stream);
    const std::size_t offset = index * 52;
    const std::size_t chunk = stream.data.size() - offset < 52 ? stream.data.size() - offset : 52;
    const std::uint8_t flags = index + 1 == total ? 0x40 : (index == 0 ? 0x80 : 0);
    *what = nullptr;
    if (packet.size() != 61) {
        *what = "length";
    } else if (packet[0] != report_id) {
        *what = "report id";
    } else if (packet[1] != flags) {
        *what = "flags";
    } else if (packet[2] != chunk) {
        *what = "data length";
    } else if (std::size_t{read_le16(packet, 3)} != ((index + 1) & 0xFFFF)) {
        *what = "sequence number";
    } else if (read_le32(packet, 5) != static_cast<std::uint32_t>(stream.first_address + offset)) {
        *what = "address";
    } else {
        for (std::size_t i = 0; i < chunk; ++i) {
            if (packet[9 + i] != stream.data[offset + i]) {
                *what = "data";
                break;
            }
        }
    }
    return *what == nullptr;
}

} // namespace hidcfu::fuzz
