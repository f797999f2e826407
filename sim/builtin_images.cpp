#include "sim/builtin_images.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

std::array<std::uint8_t, 16> encode_offer(const OfferFields& offer) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = offer.segment;
    bytes[1] = offer.flags;
    bytes[2] = offer.component;
    bytes[3] = offer.token;
    write_le32(bytes, 4, offer.version);
    write_le32(bytes, 8, offer.hardware_variant);
    bytes[12] = offer.protocol_revision;
    bytes[13] = offer.bank;
    bytes[14] = offer.milestone;
    bytes[15] = offer.product_id;
    return bytes;
}

std::vector<std::uint8_t> encode_payload(std::span<const PayloadRecord> records) {
    std::vector<std::uint8_t> bytes;
    for (const auto& record : records) {
        if (record.data.size() > 0xFF) {
            throw std::invalid_argument("payload record at " + hex_u32(record.address) + " holds " +
                                        std::to_string(record.data.size()) +
                                        " bytes; a record holds at most 255");
        }
        std::uint8_t header[5];
        write_le32(header, 0, record.address);
        header[4] = static_cast<std::uint8_t>(record.data.size());
        bytes.insert(bytes.end(), header, header + 5);
        bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    }
    return bytes;
}

namespace {

BuiltinImages make_builtin_images() {
    BuiltinImages images;
    images.offer_fields = OfferFields{.component = kBuiltinComponent,
                                      .version = kBuiltinOfferedVersion,
                                      .protocol_revision = 2,
                                      .product_id = 0x12};
    const auto offer = encode_offer(images.offer_fields);
    images.offer.assign(offer.begin(), offer.end());

    // Record sizes that do not divide into 52, so the host has to gather
    // several records into one content packet; the bytes come from a linear
    // congruential sequence, so a packet placed at the wrong offset never
    // matches by accident.
    constexpr std::size_t kRecordSizes[] = {52, 52, 40, 52, 17, 52, 33};
    std::uint32_t lcg = 0x2545F491;
    std::uint32_t address = kBuiltinPayloadAddress;
    std::size_t left = kBuiltinPayloadSize;
    for (std::size_t i = 0; left > 0; ++i) {
        const std::size_t size = std::min(left, kRecordSizes[i % std::size(kRecordSizes)]);
        PayloadRecord record{address, {}};
        for (std::size_t b = 0; b < size; ++b) {
            lcg = lcg * 1103515245u + 12345u;
            record.data.push_back(static_cast<std::uint8_t>(lcg >> 16));
        }
        images.expected_flash.bytes.insert(images.expected_flash.bytes.end(), record.data.begin(),
                                           record.data.end());
        address += static_cast<std::uint32_t>(size);
        left -= size;
        images.records.push_back(std::move(record));
    }
    images.expected_flash.start_address = kBuiltinPayloadAddress;
    images.payload = encode_payload(images.records);
    return images;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
    }
    if (!out) {
        throw std::runtime_error("cannot write built-in image " + path.string() + ": " +
                                 std::strerror(errno));
    }
}

} // namespace

const BuiltinImages& builtin_images() {
    static const BuiltinImages images = make_builtin_images();
    return images;
}

void write_builtin_images(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        throw std::runtime_error("cannot create image directory " + directory.string() + ": " +
                                 error.message());
    }
    write_file(directory / "offer0.dat", builtin_images().offer);
    write_file(directory / "payload0.dat", builtin_images().payload);
}

} // namespace hidcfu::sim
