/*
 * Generates one fixed set of test images in memory and can write its offer and payload out as
 * files. The payload records and the flash contents expected from them are filled in the same
 * loop, so they agree byte for byte. The set is built on first use and then shared read-only, so
 * the files hold the same bytes that callers see in memory.
 */
#include "sim/builtin_images.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hidcfu::sim {

namespace {

BuiltinImages make_builtin_images() {
    BuiltinImages images;
    images.offer_fields = formats::OfferFields{.component_id = kBuiltinComponent,
                                               .version_raw = kBuiltinOfferedVersion,
                                               .protocol_revision = kBuiltinProtocolRevision,
                                               .product_id = kBuiltinProductId};
    const auto offer = formats::encode_offer(images.offer_fields);
    images.offer.assign(offer.begin(), offer.end());

    // Record sizes that do not divide into 52, so the host has to gather
    // several records into one content packet; the bytes come from a linear
    // congruential sequence, so a packet placed at the wrong offset never
    // matches by accident.
    constexpr std::size_t kRecordSizes[] = {52, 52, 40, 52, 17, 52, 33};
    // A fixed start value makes every run produce the same bytes; the unsigned arithmetic wraps at
    // 32 bits by design.
    std::uint32_t lcg = 0x2545F491;
    std::uint32_t address = kBuiltinPayloadAddress;
    FlashRun flash{kBuiltinPayloadAddress, {}};
    std::size_t left = kBuiltinPayloadSize;
    for (std::size_t i = 0; left > 0; ++i) {
        // The sizes repeat in turn and the last record is cut to what is left. The first records
        // start at offsets 0, 52, 104 and 144, without gaps.
        const std::size_t size = std::min(left, kRecordSizes[i % std::size(kRecordSizes)]);
        formats::PayloadRecord record{address, {}};
        for (std::size_t b = 0; b < size; ++b) {
            lcg = lcg * 1103515245u + 12345u;
            // The low bits of such a sequence repeat after short periods, so the byte is taken
            // from bits 16 to 23.
            record.data.push_back(static_cast<std::uint8_t>(lcg >> 16));
        }
        // Copied before the record is moved away below.
        flash.bytes.insert(flash.bytes.end(), record.data.begin(), record.data.end());
        address += static_cast<std::uint32_t>(size);
        left -= size;
        images.records.push_back(std::move(record));
    }
    images.expected_flash = flash;
    images.payload = formats::encode_payload(images.records);
    return images;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a late write error still shows in the check
        // below, which also covers a failed open.
        out.close();
    }
    if (!out) {
        throw std::runtime_error("cannot write built-in image " + path.string() + ": " +
                                 std::strerror(errno));
    }
}

} // namespace

// Initialised once, even when threads race to the first call; later calls return the same object.
const BuiltinImages& builtin_images() {
    static const BuiltinImages images = make_builtin_images();
    return images;
}

void write_builtin_images(const std::filesystem::path& directory) {
    std::error_code error;
    // A directory that already exists is no error here.
    std::filesystem::create_directories(directory, error);
    if (error) {
        throw std::runtime_error("cannot create image directory " + directory.string() + ": " +
                                 error.message());
    }
    write_file(directory / "offer0.dat", builtin_images().offer);
    write_file(directory / "payload0.dat", builtin_images().payload);
}

} // namespace hidcfu::sim
