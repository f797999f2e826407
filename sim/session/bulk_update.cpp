/*
 * Writes one offer and one generated payload into a directory, then returns options that run the
 * default scenario against them. Both files are written before the options are built, so a write
 * that fails throws and no session is returned.
 */
#include "sim/session/bulk_update.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "sim/builtin_images.h"

namespace hidcfu::sim {
namespace {

void write_image(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed and the write then does nothing, so this one test
    // reports both.
    if (!out) {
        throw std::runtime_error(file.string() + ": cannot write the image");
    }
}

} // namespace

SessionOptions bulk_update_session(const std::filesystem::path& images, std::size_t payload_bytes,
                                   const LinkConfig& link, platform::ClockMode clock) {
    std::filesystem::create_directories(images);
    const auto offer = formats::encode_offer(builtin_images().offer_fields);
    write_image(images / "offer0.dat", {offer.begin(), offer.end()});

    std::vector<formats::PayloadRecord> records;
    // The last record takes what remains: 120 bytes give records of 52, 52 and 16 bytes at 0x8000,
    // 0x8034 and 0x8068. A size of 0 gives no records.
    for (std::size_t at = 0; at < payload_bytes; at += kBulkRecordBytes) {
        formats::PayloadRecord record;
        record.address = kBulkPayloadAddress + static_cast<std::uint32_t>(at);
        // The index runs over the whole payload, not the record. The shifted term keeps the
        // pattern from repeating every 256 bytes: byte 0 is 7, byte 512 is 6.
        for (std::size_t i = at; i < payload_bytes && i < at + kBulkRecordBytes; ++i) {
            // Varies with the address, so a packet put at the wrong place
            // shows in the committed flash.
            record.data.push_back(static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 9)));
        }
        records.push_back(std::move(record));
    }
    write_image(images / "payload0.dat", formats::encode_payload(records));

    SessionOptions options;
    options.scenario = default_scenario();
    // A reference into the options, so the changes below reach the scenario that is returned.
    DeviceConfig& device = options.scenario.devices.at(0).device;
    device.timing = {};
    device.reset = {};
    device.link = link;
    options.images = images;
    options.clock = clock;
    options.module = default_module_path();
    return options;
}

} // namespace hidcfu::sim
