#include "sim/session/transaction_readback.h"

#include <algorithm>
#include <cctype>

#include "cfu/payload.h"
#include "sim/cfu_protocol.h"
#include "sim/payload_flash.h"
#include "sim/session/run.h"

namespace hidcfu::sim {

SlotResult planned_slot(const SlotImages& images, FlashImage& flash) {
    SlotResult slot;
    slot.slot = images.slot;
    slot.source = images.source;
    slot.offer_flags = images.offer[1];
    slot.component = images.offer[2];
    slot.version = read_le32(images.offer, 4);
    const PayloadFlash payload = payload_flash(images.payload);
    flash = payload.image;
    slot.records = payload.records;
    slot.payload_bytes = payload.data_bytes;
    PAYLOAD_SUMMARY summary{};
    MeasurePayload(images.payload.data(), static_cast<ULONG>(images.payload.size()), &summary);
    slot.ignored_payload_bytes = images.payload.size() - summary.CountedBytes;
    return slot;
}

std::vector<SlotResult> read_transaction(const DevicePlan& plan, const DeviceSummary& summary,
                                         const std::vector<TrafficEntry>& traffic, std::size_t from,
                                         std::size_t to) {
    const auto& layout = plan.config.reports.layout;
    std::vector<SlotResult> slots;
    std::vector<FlashImage> expected;
    for (const auto& images : plan.slots) {
        slots.push_back(planned_slot(images, expected.emplace_back()));
    }

    // The answer to the output report at `i`: the next input report, if it
    // comes before the host's next output report.
    auto answer_to = [&](std::size_t i) -> const TrafficEntry* {
        for (std::size_t j = i + 1; j < to; ++j) {
            if (traffic[j].kind == TrafficKind::output_received) {
                return nullptr;
            }
            if (traffic[j].kind == TrafficKind::input_sent) {
                return &traffic[j];
            }
            if (traffic[j].kind == TrafficKind::input_dropped) {
                return nullptr;
            }
        }
        return nullptr;
    };

    std::size_t next_slot = 0;
    SlotResult* streaming = nullptr;
    std::vector<Nanos> first_sent(slots.size(), 0);
    for (std::size_t i = from; i < to; ++i) {
        const auto& entry = traffic[i];
        if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
            continue;
        }
        const auto& report = entry.report;
        if (report[0] == layout.offer_id && report.size() >= 1 + kOfferBodySize) {
            streaming = nullptr;
            if (report[1 + 2] == kOfferInformationId) {
                continue;
            }
            for (std::size_t k = next_slot; k < slots.size(); ++k) {
                const auto& offer = plan.slots[k].offer;
                bool same = true;
                for (std::size_t b = 0; b < kOfferBodySize && same; ++b) {
                    same = b == 3 || offer[b] == report[1 + b];
                }
                if (!same) {
                    continue;
                }
                next_slot = k + 1;
                SlotResult& slot = slots[k];
                slot.offered = true;
                if (const TrafficEntry* answer = answer_to(i);
                    answer && answer->report.size() > 13) {
                    slot.offer_status = answer->report[13];
                    slot.accepted =
                        *slot.offer_status == static_cast<std::uint8_t>(OfferStatus::accept);
                    if (*slot.offer_status == static_cast<std::uint8_t>(OfferStatus::reject)) {
                        slot.reject_reason = answer->report[9];
                    }
                }
                if (slot.accepted) {
                    streaming = &slot;
                }
                break;
            }
        } else if (report[0] == layout.content_id && streaming && report.size() > 2) {
            const std::size_t k = static_cast<std::size_t>(streaming - slots.data());
            if (streaming->packets == 0) {
                first_sent[k] = entry.time;
            }
            ++streaming->packets;
            streaming->bytes += report[2];
            const TrafficEntry* answer = answer_to(i);
            streaming->content_status = answer && answer->report.size() > 5
                                            ? std::optional<std::uint8_t>(answer->report[5])
                                            : std::nullopt;
            streaming->stream_time = (answer ? answer->time : entry.time) - first_sent[k];
        }
    }

    for (std::size_t k = 0; k < slots.size(); ++k) {
        SlotResult& slot = slots[k];
        if (!slot.accepted) {
            continue;
        }
        slot.flash_verified = false;
        for (const auto& component : summary.components) {
            if (component.id == slot.component && component.committed) {
                slot.flash_verified = *component.committed == expected[k];
            }
        }
    }
    return slots;
}

std::optional<TransactionTime> time_transaction(const DeviceConfig& config,
                                                const std::vector<TrafficEntry>& traffic,
                                                std::size_t from, std::size_t to) {
    const auto& layout = config.reports.layout;
    std::optional<TransactionTime> timed;
    std::vector<LinkExchange> exchanges;
    Nanos end = 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto& entry = traffic[i];
        if (entry.kind == TrafficKind::output_received && !entry.report.empty() &&
            (entry.report[0] == layout.offer_id || entry.report[0] == layout.content_id)) {
            if (!timed) {
                timed = TransactionTime{};
                timed->start = entry.time;
            }
            exchanges.push_back(
                {LinkExchange::Kind::output_report, static_cast<std::uint32_t>(entry.report.size()),
                 entry.report[0] == layout.offer_id ? config.timing.offer : config.timing.content});
            end = std::max(end, entry.time);
        } else if (timed && entry.kind == TrafficKind::input_sent) {
            end = std::max(end, entry.time);
        }
    }
    if (timed) {
        timed->duration = end - timed->start;
        timed->exchanges = static_cast<std::uint32_t>(exchanges.size());
        if (config.link) {
            timed->link_minimum =
                link_minimum_end(*config.link, exchanges, timed->start) - timed->start;
        }
    }
    return timed;
}

namespace {

// Every arrival runs its own transaction: its slots, its time and, when it
// ended without an update, why.
std::vector<std::vector<SlotResult>> read_arrivals(const LiveDevice& device,
                                                   const DeviceSummary& summary,
                                                   const std::vector<TrafficEntry>& traffic,
                                                   DeviceResult& result) {
    std::vector<std::vector<SlotResult>> per_arrival;
    for (std::size_t a = 0; a < device.arrivals.size(); ++a) {
        const std::size_t from = device.arrivals[a].traffic_from;
        const std::size_t to =
            a + 1 < device.arrivals.size() ? device.arrivals[a + 1].traffic_from : traffic.size();
        per_arrival.push_back(read_transaction(device.plan, summary, traffic, from, to));
        if (auto timed = time_transaction(device.plan.config, traffic, from, to)) {
            timed->arrival = static_cast<std::uint32_t>(a + 1);
            result.transactions.push_back(*timed);
        }
        if (!device.arrivals[a].problem.empty()) {
            result.problems.push_back(device.arrivals[a].problem);
        }
        const Arrival& arrival = device.arrivals[a];
        result.arrival_times.push_back(
            {arrival.started, arrival.removed_at != 0 ? arrival.removed_at : arrival.ended_at, from,
             to, arrival.worker_thread});
    }
    return per_arrival;
}

} // namespace

// A slot is reported from the last arrival that streamed it, or else the
// first that offered it, so a payload that failed once and went through on a
// later arrival shows as committed, with the failed attempt kept as a note.
void choose_slots(const std::vector<std::vector<SlotResult>>& per_arrival, DeviceResult& result) {
    const auto succeeded = [](const SlotResult& slot) {
        return slot.accepted && slot.content_status &&
               *slot.content_status == static_cast<std::uint8_t>(ContentStatus::success);
    };
    for (std::size_t k = 0; !per_arrival.empty() && k < per_arrival.front().size(); ++k) {
        std::optional<std::size_t> chosen;
        for (std::size_t a = 0; a < per_arrival.size(); ++a) {
            const SlotResult& slot = per_arrival[a][k];
            if (slot.accepted &&
                (!chosen || !succeeded(per_arrival[*chosen][k]) || succeeded(slot))) {
                chosen = a;
            }
        }
        if (!chosen) {
            for (std::size_t a = 0; a < per_arrival.size() && !chosen; ++a) {
                if (per_arrival[a][k].offered) {
                    chosen = a;
                }
            }
        }
        const std::size_t pick = chosen.value_or(0);
        for (std::size_t a = 0; a < per_arrival.size(); ++a) {
            const SlotResult& slot = per_arrival[a][k];
            if (a != pick && slot.accepted && !succeeded(slot)) {
                result.notes.push_back(
                    "slot " + std::to_string(slot.slot) + ", arrival " + std::to_string(a + 1) +
                    ": the stream stopped at content packet " + std::to_string(slot.packets) +
                    (slot.content_status
                         ? " (" + std::string(content_status_name(*slot.content_status)) + ")"
                         : std::string(" (no answer)")) +
                    "; arrival " + std::to_string(pick + 1) + " streamed it again");
            }
        }
        SlotResult slot = per_arrival[pick][k];
        slot.arrival = static_cast<std::uint32_t>(pick + 1);
        result.slots.push_back(slot);
    }
}

// Why each accepted slot did not end committed, and whether the firmware
// that came back after a reset runs the version it took.
void judge_slots(DeviceResult& result) {
    for (const auto& slot : result.slots) {
        const std::string name = "slot " + std::to_string(slot.slot);
        if (!slot.accepted) {
            continue;
        }
        if (slot.payload_bytes == 0) {
            result.problems.push_back(name + ": accepted, but its payload has no data to stream");
        } else if (!slot.content_status) {
            result.problems.push_back(name + ": the device did not answer content packet " +
                                      std::to_string(slot.packets));
        } else if (*slot.content_status != static_cast<std::uint8_t>(ContentStatus::success)) {
            result.problems.push_back(name + ": the device refused content packet " +
                                      std::to_string(slot.packets) + " with " +
                                      std::string(content_status_name(*slot.content_status)));
        } else if (slot.flash_verified == false) {
            result.problems.push_back(name + ": the device's flash does not hold the payload");
        }
        // The driver counts records as far as they make sense and ignores the
        // rest; an update of part of a file is no update of the file.
        if (slot.ignored_payload_bytes > 0) {
            result.problems.push_back(
                name + ": the payload's records end " + std::to_string(slot.ignored_payload_bytes) +
                " bytes before the file does; those bytes were never part of a record and were "
                "not sent");
        }
        // A real device's flash cannot be looked at: its last answer and the
        // version it runs after the reset are all there is to go by.
        const bool committed = slot.flash_verified.value_or(
            slot.content_status &&
            *slot.content_status == static_cast<std::uint8_t>(ContentStatus::success));
        if (committed && result.reset && result.versions_after &&
            NT_SUCCESS(result.versions_after->status)) {
            const auto& after = result.versions_after->components;
            const bool runs = std::any_of(after.begin(), after.end(), [&](const auto& c) {
                return c.component == slot.component && c.version == slot.version;
            });
            if (!runs) {
                result.problems.push_back(name + ": after the reset component " +
                                          hex_byte(slot.component) + " does not report version " +
                                          hex32(slot.version));
            }
        }
    }
}

// Registry values the driver wrote for this device.
void collect_registry(const wdf::Registry& registry, DeviceResult& result) {
    const std::string key = wdf::Host::writable_key_path(result.instance_id);
    for (const auto& write : registry.writes()) {
        if (write.key.size() != key.size() ||
            !std::equal(key.begin(), key.end(), write.key.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            continue;
        }
        auto at = std::find_if(result.registry.begin(), result.registry.end(),
                               [&](const auto& value) { return value.first == write.name; });
        if (at == result.registry.end()) {
            result.registry.emplace_back(write.name, write.value);
        } else {
            at->second = write.value;
        }
    }
}

void Run::finish(LiveDevice& device) {
    DeviceResult& result = device.result;
    // The result's copy is the one the read-back reads: a large payload's log
    // is tens of megabytes, and a second copy held alongside it doubled the
    // session's peak.
    result.traffic = device.model->traffic();
    const std::vector<TrafficEntry>& traffic = result.traffic;
    const auto summary = device.model->summary();
    result.protocol_errors = summary.protocol_errors;
    result.link = device.plan.config.link;
    result.problems.insert(result.problems.end(), device.plan.image_problems.begin(),
                           device.plan.image_problems.end());

    const auto per_arrival = read_arrivals(device, summary, traffic, result);
    choose_slots(per_arrival, result);
    judge_slots(result);
    collect_registry(host_->registry(), result);
}

} // namespace hidcfu::sim
