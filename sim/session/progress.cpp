// What a live display shows while the run goes on, read from each device's
// log a little at a time.
#include <algorithm>

#include "sim/cfu_protocol.h"
#include "sim/payload_flash.h"
#include "sim/session/run.h"

namespace hidcfu::sim {

namespace {

// The payload bytes an offer at `at` of `fresh` adds once the device accepts
// it; the offer's answer follows it.
std::uint64_t accepted_bytes(const LiveDevice& device, const TrafficLog& fresh, std::size_t at) {
    const TrafficEntry offer_entry = fresh[at];
    const auto offer = offer_entry.report;
    const TrafficEntry answer = fresh[at + 1];
    for (const auto& slot : device.plan.slots) {
        if (slot.offer.size() >= kOfferBodySize && slot.offer[2] == offer[3] &&
            answer.report.size() > 13 && answer.kind == TrafficKind::input_sent &&
            answer.report[13] == static_cast<std::uint8_t>(OfferStatus::accept)) {
            return count_payload(slot.payload).data_bytes;
        }
    }
    return 0;
}

// Reads what the device logged since the last look into its scan. Bytes
// count over every arrival, so a device that resets keeps its bar. Only the
// log the last look did not read is read, as in `watch`.
void scan_traffic(LiveDevice& device) {
    const auto& layout = device.plan.config.reports.layout;
    ProgressScan& scan = device.progress;
    const auto fresh = device.model->traffic_since(scan.seen);
    std::size_t consumed = 0;
    for (; consumed < fresh.size(); ++consumed) {
        const std::size_t i = scan.seen + consumed;
        const TrafficEntry entry = fresh[consumed];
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
                scan.total_bytes += accepted_bytes(device, fresh, consumed);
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
}

// The phase comes from the arrival under way.
std::string phase_of(const LiveDevice& device, bool streaming, bool in_transaction) {
    const bool ended = device.arrivals.empty() || device.arrivals.back().ended;
    if (device.done && !device.present) {
        return device.arrivals.empty() || device.arrivals.back().problem.empty() ? "done"
                                                                                 : "failed";
    }
    if (!device.present) {
        return "resetting";
    }
    if (ended) {
        return device.arrivals.back().problem.empty() ? "done" : "failed";
    }
    if (streaming && device.progress.last_offer_byte2 != kOfferInformationId) {
        return "streaming";
    }
    if (in_transaction) {
        return "offering";
    }
    return "arriving";
}

DeviceProgress progress_of(const LiveDevice& device, Nanos now) {
    const ProgressScan& scan = device.progress;
    const std::size_t current = device.arrivals.empty() ? 0 : device.arrivals.back().traffic_from;
    const bool in_transaction = scan.last_offer && *scan.last_offer >= current;
    const bool streaming = scan.last_was_packet && scan.last_packet_at >= current;

    DeviceProgress progress;
    progress.name = device.plan.config.name;
    progress.bytes = scan.bytes;
    progress.total_bytes = std::max(scan.total_bytes, scan.bytes);
    progress.phase = phase_of(device, streaming, in_transaction);
    const Nanos until = streaming ? now : scan.last_packet;
    if (scan.first_packet != 0 && until > scan.first_packet) {
        progress.bytes_per_second = static_cast<double>(progress.bytes) * 1e9 /
                                    static_cast<double>(until - scan.first_packet);
    }
    return progress;
}

} // namespace

void Run::report_progress() {
    if (!options_.progress) {
        return;
    }
    std::vector<DeviceProgress> list;
    const Nanos now = platform::now();
    for (const auto& device : devices_) {
        scan_traffic(*device);
        list.push_back(progress_of(*device, now));
    }
    options_.progress(list);
}

} // namespace hidcfu::sim
