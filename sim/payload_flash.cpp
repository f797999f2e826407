#include "sim/payload_flash.h"

#include <algorithm>
#include <vector>

#include "formats/payload_records.h"

namespace hidcfu::sim {

namespace {

// Calls `take` with each record that counts: the leading records whose
// addresses rise, as the host streams them.
template <typename Take> void for_each_counted(std::span<const std::uint8_t> payload, Take take) {
    formats::PayloadRecordReader reader(payload);
    std::optional<std::uint32_t> previous;
    while (const auto record = reader.next()) {
        if (previous && record->address <= *previous) {
            return;
        }
        previous = record->address;
        take(*record);
    }
}

} // namespace

PayloadCount count_payload(std::span<const std::uint8_t> payload) {
    PayloadCount count;
    for_each_counted(payload, [&](const formats::PayloadRecordView& record) {
        ++count.records;
        count.data_bytes += record.data.size();
    });
    return count;
}

PayloadFlash payload_flash(std::span<const std::uint8_t> payload) {
    PayloadFlash out;
    // Counted addresses rise, so a record can only overlap the run it follows,
    // and only from its own address on: that part takes its bytes. The runs'
    // extents come first, so each run's bytes are one block of its own size,
    // a large image held once.
    struct Extent {
        std::uint32_t start = 0;
        std::uint64_t end = 0;
    };
    std::vector<Extent> extents;
    for_each_counted(payload, [&](const formats::PayloadRecordView& record) {
        ++out.records;
        out.data_bytes += record.data.size();
        if (record.data.empty()) {
            return;
        }
        const std::uint64_t end = std::uint64_t{record.address} + record.data.size();
        if (extents.empty() || record.address > extents.back().end) {
            extents.push_back({record.address, end});
        } else {
            extents.back().end = std::max(extents.back().end, end);
        }
    });
    std::vector<FlashRun> runs;
    runs.reserve(extents.size());
    for (const Extent& extent : extents) {
        runs.push_back({extent.start, std::vector<std::uint8_t>(extent.end - extent.start)});
    }
    std::size_t run = 0;
    for_each_counted(payload, [&](const formats::PayloadRecordView& record) {
        if (record.data.empty()) {
            return;
        }
        while (record.address >= runs[run].end_address()) {
            ++run;
        }
        std::copy(record.data.begin(), record.data.end(),
                  runs[run].bytes.begin() + (record.address - runs[run].start_address));
    });
    out.image = FlashImage(std::move(runs));
    return out;
}

} // namespace hidcfu::sim
