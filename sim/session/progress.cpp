// What a live display shows while the run goes on, read from each device's
// log a little at a time.
#include <algorithm>

#include "sim/cfu_protocol.h"
#include "sim/payload_flash.h"
#include "sim/session/run.h"

namespace hidcfu::sim {

void Run::report_progress() {
    if (!options_.progress) {
        return;
    }
    std::vector<DeviceProgress> list;
    const Nanos now = platform::now();
    for (const auto& device : devices_) {
        DeviceProgress progress;
        progress.name = device->plan.config.name;
        const auto& layout = device->plan.config.reports.layout;
        // Bytes count over every arrival, so a device that resets keeps its
        // bar; the phase comes from the arrival under way. Only the log the
        // last look did not read is read, as in `watch`.
        const std::size_t current =
            device->arrivals.empty() ? 0 : device->arrivals.back().traffic_from;
        ProgressScan& scan = device->progress;
        const auto fresh = device->model->traffic_since(scan.seen);
        std::size_t consumed = 0;
        for (; consumed < fresh.size(); ++consumed) {
            const std::size_t i = scan.seen + consumed;
            const auto& entry = fresh[consumed];
            if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
                continue;
            }
            if (entry.report[0] == layout.offer_id && entry.report.size() > 3) {
                const bool offer = entry.report[3] != kOfferInformationId;
                if (offer && consumed + 1 == fresh.size()) {
                    break; // its answer is not in yet: the next look takes it
                }
                scan.last_offer = i;
                scan.last_was_packet = false;
                scan.last_offer_byte2 = entry.report[3];
                if (offer) {
                    // An offer: its payload counts once the device accepts it.
                    const auto& answer = fresh[consumed + 1];
                    for (const auto& slot : device->plan.slots) {
                        if (slot.offer.size() >= kOfferBodySize &&
                            slot.offer[2] == entry.report[3] && answer.report.size() > 13 &&
                            answer.kind == TrafficKind::input_sent &&
                            answer.report[13] == static_cast<std::uint8_t>(OfferStatus::accept)) {
                            scan.total_bytes += payload_flash(slot.payload).data_bytes;
                            break;
                        }
                    }
                }
            } else if (entry.report[0] == layout.content_id && entry.report.size() > 2) {
                if (scan.first_packet == 0) {
                    scan.first_packet = entry.time;
                }
                scan.last_packet = entry.time;
                scan.last_packet_at = i;
                scan.last_was_packet = true;
                scan.bytes += entry.report[2];
            }
        }
        scan.seen += consumed;
        progress.bytes = scan.bytes;
        progress.total_bytes = scan.total_bytes;
        const Nanos first_packet = scan.first_packet;
        const Nanos last_packet = scan.last_packet;
        const bool in_transaction = scan.last_offer && *scan.last_offer >= current;
        const bool streaming = scan.last_was_packet && scan.last_packet_at >= current;
        const std::uint8_t last_offer_byte2 = scan.last_offer_byte2;
        const bool ended = device->arrivals.empty() || device->arrivals.back().ended;
        if (device->done && !device->present) {
            progress.phase = device->arrivals.empty() || device->arrivals.back().problem.empty()
                                 ? "done"
                                 : "failed";
        } else if (!device->present) {
            progress.phase = "resetting";
        } else if (ended) {
            progress.phase = device->arrivals.back().problem.empty() ? "done" : "failed";
        } else if (streaming && last_offer_byte2 != kOfferInformationId) {
            progress.phase = "streaming";
        } else if (in_transaction) {
            progress.phase = "offering";
        } else {
            progress.phase = "arriving";
        }
        progress.total_bytes = std::max(progress.total_bytes, progress.bytes);
        const Nanos until = streaming ? now : last_packet;
        if (first_packet != 0 && until > first_packet) {
            progress.bytes_per_second = static_cast<double>(progress.bytes) * 1e9 /
                                        static_cast<double>(until - first_packet);
        }
        list.push_back(std::move(progress));
    }
    options_.progress(list);
}

} // namespace hidcfu::sim
