// The content stream of a payload as the payload format alone gives it, for
// the targets that check what the driver sends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/little_endian.h"

namespace hidcfu::fuzz {

// The records that count, found again from the format rules alone: whole
// records with strictly rising addresses, from the start of the payload.
// Their data, in file order, and the packets it goes out in: records that
// continue the data before them share packets of 52 bytes; any other record
// of data (a gap or an overlap) starts a packet at its own address.
struct ReferencePacket {
    std::uint32_t address = 0;
    std::size_t offset = 0; // into `data`
    std::size_t length = 0;
};

struct Reference {
    std::size_t records = 0;
    std::uint32_t first_address = 0; // of the first data byte
    std::vector<std::uint8_t> data;
    std::vector<ReferencePacket> packets;
    std::size_t breaks = 0;    // records of data that start a packet of their own
    bool past_the_top = false; // a record's data passes the 32-bit address space
};

inline Reference reference_stream(std::span<const std::uint8_t> payload) {
    Reference out;
    std::size_t at = 0;
    bool have_previous = false;
    std::uint32_t previous = 0;
    bool have_data = false;
    std::uint64_t data_end = 0;
    while (payload.size() - at >= 5) {
        const std::uint32_t address = read_le32(payload, at);
        const std::size_t length = payload[at + 4];
        if (have_previous && address <= previous) {
            break;
        }
        if (payload.size() - at - 5 < length) {
            break;
        }
        if (length != 0) {
            const bool continues = have_data && address == data_end;
            if (!have_data) {
                out.first_address = address;
            } else if (!continues) {
                ++out.breaks;
            }
            for (std::size_t done = 0; done < length;) {
                if (out.packets.empty() || out.packets.back().length == 52 ||
                    (done == 0 && !continues)) {
                    out.packets.push_back(
                        {static_cast<std::uint32_t>(address + done), out.data.size() + done, 0});
                }
                const std::size_t take =
                    std::min<std::size_t>(52 - out.packets.back().length, length - done);
                out.packets.back().length += take;
                done += take;
            }
            out.data.insert(out.data.end(), payload.begin() + at + 5,
                            payload.begin() + at + 5 + length);
            data_end = std::uint64_t{address} + length;
            out.past_the_top = out.past_the_top || data_end > 0x100000000ull;
            have_data = true;
        }
        have_previous = true;
        previous = address;
        at += 5 + length;
        ++out.records;
    }
    return out;
}

inline std::size_t reference_packet_count(const Reference& stream) {
    return stream.packets.size();
}

// Whether the driver sends the stream at all: it needs data, at most 65,535
// packets, and records that stay inside 32 bits.
inline bool reference_streamable(const Reference& stream) {
    const std::size_t packets = reference_packet_count(stream);
    return packets != 0 && packets <= 65535 && !stream.past_the_top;
}

// The 61-byte packet `index` of a stream, as it must leave; bytes of the
// data area past the data length are not compared.
inline bool reference_packet_matches(const Reference& stream, std::size_t index,
                                     std::uint8_t report_id, std::span<const std::uint8_t> packet,
                                     const char** what) {
    const std::size_t total = reference_packet_count(stream);
    const ReferencePacket& expected = stream.packets[index];
    const std::uint8_t flags = index + 1 == total ? 0x40 : (index == 0 ? 0x80 : 0);
    *what = nullptr;
    if (packet.size() != 61) {
        *what = "length";
    } else if (packet[0] != report_id) {
        *what = "report id";
    } else if (packet[1] != flags) {
        *what = "flags";
    } else if (packet[2] != expected.length) {
        *what = "data length";
    } else if (std::size_t{read_le16(packet, 3)} != ((index + 1) & 0xFFFF)) {
        *what = "sequence number";
    } else if (read_le32(packet, 5) != expected.address) {
        *what = "address";
    } else {
        for (std::size_t i = 0; i < expected.length; ++i) {
            if (packet[9 + i] != stream.data[expected.offset + i]) {
                *what = "data";
                break;
            }
        }
    }
    return *what == nullptr;
}

} // namespace hidcfu::fuzz
