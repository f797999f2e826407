#include "sim/payload_flash.h"

#include <algorithm>
#include <vector>

#include "formats/payload_records.h"

namespace hidcfu::sim {

PayloadFlash payload_flash(std::span<const std::uint8_t> payload) {
    const formats::DecodedPayload decoded = formats::decode_payload(payload);
    const std::size_t counted = formats::rising_record_count(decoded.records);

    PayloadFlash out;
    out.records = static_cast<std::uint32_t>(counted);
    // Counted addresses rise, so a record can only overlap the run it follows,
    // and only from its own address on: that part takes its bytes.
    std::vector<FlashRun> runs;
    for (std::size_t r = 0; r < counted; ++r) {
        const formats::PayloadRecord& record = decoded.records[r];
        out.data_bytes += record.data.size();
        if (record.data.empty()) {
            continue;
        }
        if (runs.empty() || record.address > runs.back().end_address()) {
            runs.push_back(FlashRun{record.address, record.data});
            continue;
        }
        FlashRun& run = runs.back();
        const std::size_t from = record.address - run.start_address;
        const std::size_t kept = std::min(run.bytes.size() - from, record.data.size());
        std::copy_n(record.data.begin(), kept,
                    run.bytes.begin() + static_cast<std::ptrdiff_t>(from));
        run.bytes.insert(run.bytes.end(), record.data.begin() + static_cast<std::ptrdiff_t>(kept),
                         record.data.end());
    }
    for (const FlashRun& run : runs) {
        out.image.write(run.start_address, run.bytes);
    }
    return out;
}

} // namespace hidcfu::sim
