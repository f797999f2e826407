/*
 * Turns a device's traffic log into per-slot results and a transaction time, then judges them when
 * a run ends. Entries are read in log order by a small state machine: an offer or content report
 * marks its slot as waiting, and the next relevant entry settles it, which may open that slot's
 * stream for the content that follows. Run::finish closes each arrival's read-back, collects the
 * slots in a table indexed by arrival and slot, and passes it through verify_flash, choose_slots
 * and judge_slots. That order matters, because each step reads what the one before it filled in.
 */
#include "sim/session/transaction_readback.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "cfu/payload.h"
#include "sim/cfu_protocol.h"
#include "sim/payload_flash.h"
#include "sim/session/run.h"

namespace hidcfu::sim {

// Only the plan is consulted, so a slot that is never offered still reports its component, version
// and size. The version is bytes 4 to 7 of the offer, lowest byte first: 04 03 02 01 reads as
// 0x01020304.
SlotResult planned_slot(const SlotImages& images) {
    SlotResult slot;
    slot.slot = images.slot;
    slot.source = images.source;
    slot.offer_flags = images.offer[1];
    slot.component = images.offer[2];
    slot.version = read_le32(images.offer, 4);
    const PayloadCount payload = count_payload(images.payload);
    slot.records = payload.records;
    slot.payload_bytes = payload.data_bytes;
    PAYLOAD_SUMMARY summary{};
    MeasurePayload(images.payload.data(), static_cast<ULONG>(images.payload.size()), &summary);
    // Whatever follows the last record MeasurePayload counted. With a 1000-byte file and 960
    // counted bytes this is 40, which judge_slots later reports as a problem.
    slot.ignored_payload_bytes = images.payload.size() - summary.CountedBytes;
    return slot;
}

// slots_, first_sent_ and the plan's slots share one index, so slots_ must stay in plan order and
// keep its size.
TransactionReadback::TransactionReadback(const DevicePlan& plan) : plan_(&plan) {
    for (const auto& images : plan.slots) {
        slots_.push_back(planned_slot(images));
    }
    first_sent_.assign(slots_.size(), 0);
}

// The earlier report is settled before the new one is read. An accepted offer opens its stream in
// settle, so the first content packet must find that already done, and read_offer or read_content
// would otherwise overwrite the waiting state. Entries of other kinds, such as a feature report,
// leave the wait running.
void TransactionReadback::read(const TrafficEntry& entry) {
    if (waiting_ != Waiting::nothing) {
        if (entry.kind == TrafficKind::input_sent) {
            settle(&entry);
        } else if (entry.kind == TrafficKind::output_received ||
                   entry.kind == TrafficKind::input_dropped) {
            settle(nullptr);
        }
    }
    // The readers below look at the report's first byte, so an empty report must not reach them.
    if (entry.kind == TrafficKind::output_received && !entry.report.empty()) {
        read_output(entry);
        time_output(entry);
    } else if (time_ && entry.kind == TrafficKind::input_sent) {
        // Input reports sent before the first offer or content report fall outside the transaction
        // and do not move its end.
        last_ = std::max(last_, entry.time);
    }
}

// Without this call, a log that stops on an unanswered packet would keep the status of the packet
// before it. Calling it again changes nothing, since nothing is waiting then.
void TransactionReadback::end() {
    settle(nullptr);
}

// What the answer to the waiting output report, or its lack, says.
void TransactionReadback::settle(const TrafficEntry* answer) {
    // The wait is cleared as it is taken, so one answer can settle no more than one output report.
    const Waiting waited = std::exchange(waiting_, Waiting::nothing);
    if (waited == Waiting::offer) {
        SlotResult& slot = slots_[waiting_slot_];
        // Index 0 holds the report id, so byte 13 is body byte 12, the status, and byte 9 is body
        // byte 8, the reason. The size check covers both. A missing or shorter answer leaves the
        // offer fields as planned_slot made them.
        if (answer && answer->report.size() > 13) {
            slot.offer_status = answer->report[13];
            slot.accepted = *slot.offer_status == static_cast<std::uint8_t>(OfferStatus::accept);
            if (*slot.offer_status == static_cast<std::uint8_t>(OfferStatus::reject)) {
                slot.reject_reason = answer->report[9];
            }
        }
        // From here on content reports count towards this slot, until the next offer report closes
        // the stream.
        if (slot.accepted) {
            streaming_ = waiting_slot_;
        }
    } else if (waited == Waiting::content) {
        SlotResult& slot = slots_[waiting_slot_];
        // Each packet overwrites the status, so the slot ends with that of its last packet. If
        // packets 1 and 2 succeed and 3 gets no answer, the result is none and not the earlier
        // success.
        slot.content_status = answer && answer->report.size() > 5
                                  ? std::optional<std::uint8_t>(answer->report[5])
                                  : std::nullopt;
        // Measured from the slot's first packet to this answer, or to the sending of the packet
        // when no answer came. With a first packet at 1000 and the current one sent at 5000, an
        // answer at 5400 gives 4400 and no answer gives 4000.
        slot.stream_time = (answer ? answer->time : waiting_sent_) - first_sent_[waiting_slot_];
    }
}

// The size checks guard the indexing in the two readers: read_offer compares a whole offer body
// after the id, and read_content reads byte 2. Content sent while no stream is open belongs to no
// slot and is passed over here, though time_output still counts it.
void TransactionReadback::read_output(const TrafficEntry& entry) {
    const auto& layout = plan_->config.reports.layout;
    if (entry.report[0] == layout.offer_id && entry.report.size() >= 1 + kOfferBodySize) {
        read_offer(entry);
    } else if (entry.report[0] == layout.content_id && streaming_ && entry.report.size() > 2) {
        read_content(entry);
    }
}

// Any offer report ends a stream; a component offer belongs to the first
// slot from the last one matched on whose offer it repeats, token aside.
void TransactionReadback::read_offer(const TrafficEntry& entry) {
    // This comes before the check for an information offer, so an offer-list command closes a
    // running stream as well.
    streaming_.reset();
    const auto& report = entry.report;
    if (report[1 + 2] == kOfferInformationId) {
        return;
    }
    // The search only moves forward, so two slots with identical offers are matched in turn: the
    // first such offer takes slot 0, the next slot 1. An offer that matches nothing sets no wait,
    // and its answer changes no slot.
    for (std::size_t k = next_slot_; k < slots_.size(); ++k) {
        const auto& offer = plan_->slots[k].offer;
        bool same = true;
        for (std::size_t b = 0; b < kOfferBodySize && same; ++b) {
            // Byte 3 is the token, which may differ between the planned image and the report sent.
            // The loop stops at the first other byte that differs.
            same = b == 3 || offer[b] == report[1 + b];
        }
        if (!same) {
            continue;
        }
        next_slot_ = k + 1;
        slots_[k].offered = true;
        waiting_ = Waiting::offer;
        waiting_slot_ = k;
        return;
    }
}

void TransactionReadback::read_content(const TrafficEntry& entry) {
    const std::size_t k = *streaming_;
    SlotResult& slot = slots_[k];
    // The count is still zero only for the first packet, so this test has to come before the
    // increment.
    if (slot.packets == 0) {
        first_sent_[k] = entry.time;
    }
    ++slot.packets;
    // Byte 2 is the packet's own data length. The sum is of bytes sent, whatever the device
    // answers to them.
    slot.bytes += entry.report[2];
    waiting_ = Waiting::content;
    waiting_slot_ = k;
    waiting_sent_ = entry.time;
}

// The transaction's time counts the offer and content reports and the
// answers after the first of them; over a link, the least time of the same
// reports is worked out one exchange at a time.
void TransactionReadback::time_output(const TrafficEntry& entry) {
    const auto& config = plan_->config;
    const auto& layout = config.reports.layout;
    const std::uint8_t id = entry.report[0];
    if (id != layout.offer_id && id != layout.content_id) {
        return;
    }
    // The first offer or content report sets the origin for both the measured duration and the
    // link minimum, so the two can be compared directly.
    if (!time_) {
        time_ = TransactionTime{};
        time_->start = entry.time;
        link_end_ = entry.time;
    }
    ++time_->exchanges;
    // A report that gets no answer still extends the transaction up to the moment it was sent.
    last_ = std::max(last_, entry.time);
    if (config.link) {
        const LinkExchange exchange{
            LinkExchange::Kind::output_report, static_cast<std::uint32_t>(entry.report.size()),
            id == layout.offer_id ? config.timing.offer : config.timing.content};
        // Each exchange starts where the previous one ended at the earliest, so link_end_ carries
        // the running total from one call to the next.
        link_end_ = link_minimum_end(*config.link, {&exchange, 1}, link_end_);
    }
}

// The durations are worked out on a copy, so this can be asked while the log is still growing and
// gives the figures so far.
std::optional<TransactionTime> TransactionReadback::time() const {
    std::optional<TransactionTime> timed = time_;
    if (timed) {
        timed->duration = last_ - timed->start;
        if (plan_->config.link) {
            timed->link_minimum = link_end_ - timed->start;
        }
    }
    return timed;
}

TransactionReadback read_transaction(const DevicePlan& plan, const TrafficLog& traffic,
                                     std::size_t from, std::size_t to) {
    TransactionReadback readback(plan);
    const std::size_t first = traffic.first_number();
    // Entry numbers are absolute, while traffic is indexed from its first held entry. For [100,
    // 150) on a log holding 120 to 139, the loop reads entries 120 to 139 as traffic[0] to
    // traffic[19]. A range with no held entries gives the slots as planned.
    for (std::size_t i = std::max(from, first); i < std::min(to, traffic.end_number()); ++i) {
        readback.read(traffic[i - first]);
    }
    readback.end();
    return readback;
}

// Each arrival must have one slot per planned slot, in plan order. The comparison is with the
// flash as it is at this call, so all arrivals that accepted a slot are checked against the same
// final contents.
void verify_flash(const DevicePlan& plan, const CfuDevice& device,
                  std::vector<std::vector<SlotResult>>& per_arrival) {
    for (std::size_t k = 0; k < plan.slots.size(); ++k) {
        // Worked out once for all arrivals, and only when one needs it: an
        // image as large as the payload.
        std::optional<FlashImage> expected;
        for (auto& slots : per_arrival) {
            SlotResult& slot = slots[k];
            if (!slot.accepted) {
                continue;
            }
            if (!expected) {
                expected = payload_flash(plan.slots[k].payload).image;
            }
            slot.flash_verified = device.flash_holds(slot.component, *expected);
        }
    }
}

// A slot is reported from the last arrival that streamed it, or else the
// first that offered it, so a payload that failed once and went through on a
// later arrival shows as committed, with the failed attempt kept as a note.
void choose_slots(const std::vector<std::vector<SlotResult>>& per_arrival, DeviceResult& result) {
    const auto succeeded = [](const SlotResult& slot) {
        return slot.accepted && slot.content_status &&
               *slot.content_status == static_cast<std::uint8_t>(ContentStatus::success);
    };
    // The emptiness test keeps front() from being called on a device with no arrivals, which then
    // reports no slots.
    for (std::size_t k = 0; !per_arrival.empty() && k < per_arrival.front().size(); ++k) {
        std::optional<std::size_t> chosen;
        for (std::size_t a = 0; a < per_arrival.size(); ++a) {
            const SlotResult& slot = per_arrival[a][k];
            // A later accepted attempt replaces the choice unless it would put a failure in place
            // of a success. Failed, succeeded, failed picks arrival 2; failed, failed also picks
            // arrival 2, as the latest.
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
        // A slot that no arrival offered falls back to the first arrival's entry, which still
        // holds its planned values, and is reported as arrival 1.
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
        // The chain gives one cause, the earliest that applies. An empty payload is tested first
        // because it sends no packets and so has no content status either, which would otherwise
        // read as a silent device.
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
            // flash_verified has three states, and an unset one does not equal false, so a flash
            // that was not looked at raises no problem here.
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
        // The version check needs a reset and a version query that succeeded after it; without
        // them there is nothing to compare.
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
        // The sizes are compared first because std::equal reads as many characters from the
        // write's key as this key has. Case is ignored, as it is in registry key paths.
        if (write.key.size() != key.size() ||
            !std::equal(key.begin(), key.end(), write.key.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            continue;
        }
        // The last write to a name wins but keeps the place of the first: A=1, B=2, A=3 gives A=3,
        // B=2.
        auto at = std::find_if(result.registry.begin(), result.registry.end(),
                               [&](const auto& value) { return value.first == write.name; });
        if (at == result.registry.end()) {
            result.registry.emplace_back(write.name, write.value);
        } else {
            at->second = write.value;
        }
    }
}

// Each arrival is ended before its slots are copied and its timeline moved out, so that a last
// unanswered report is already settled. The move takes the timeline from the arrival, so this is
// meant to run once per device.
void Run::finish(LiveDevice& device) {
    DeviceResult& result = device.result;
    read_back(device);
    const auto summary = device.model->counters();
    result.protocol_errors = summary.protocol_errors;
    result.link = device.plan.config.link;
    result.problems.insert(result.problems.end(), device.plan.image_problems.begin(),
                           device.plan.image_problems.end());

    std::vector<std::vector<SlotResult>> per_arrival;
    for (std::size_t a = 0; a < device.arrivals.size(); ++a) {
        Arrival& arrival = device.arrivals[a];
        arrival.readback.end();
        arrival.timeline.end();
        per_arrival.push_back(arrival.readback.slots());
        result.timelines.push_back(std::move(arrival.timeline));
        if (auto timed = arrival.readback.time()) {
            timed->arrival = static_cast<std::uint32_t>(a + 1);
            result.transactions.push_back(*timed);
        }
        if (!arrival.problem.empty()) {
            result.problems.push_back(arrival.problem);
        }
        // An arrival's traffic runs up to where the next one's begins, and the last one's to the
        // end of the log, so the ranges are half-open and do not overlap.
        const std::size_t to = a + 1 < device.arrivals.size() ? device.arrivals[a + 1].traffic_from
                                                              : device.model->traffic_size();
        result.arrival_times.push_back(
            {arrival.started, arrival.removed_at != 0 ? arrival.removed_at : arrival.ended_at,
             arrival.traffic_from, to, arrival.worker_thread});
    }
    verify_flash(device.plan, *device.model, per_arrival);
    choose_slots(per_arrival, result);
    judge_slots(result);
    collect_registry(host_->registry(), result);
}

} // namespace hidcfu::sim
