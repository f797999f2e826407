// Reading an arrival's transaction back from the device's traffic: what each
// slot's offer and stream did, and how long the transaction took.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/wdf/registry.h"
#include "sim/cfu_device.h"
#include "sim/session/run_plan.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

// A slot as planned, before any transaction: where its images come from and
// what its offer and payload say.
SlotResult planned_slot(const SlotImages& images);

// What one arrival's transaction did with each slot, read from the device's
// traffic an entry at a time, in the log's order: every offer is matched to
// the slot whose image it was made from. The answer to an output report is
// the next input report before the host's next output report, so an entry
// settles whatever waited for an answer before it; the result is the same
// whether the log is read whole or as it grows, in pieces of any size.
// `flash_verified` is left for `verify_flash`, which needs the device.
class TransactionReadback {
public:
    // The plan must outlive the read-back.
    explicit TransactionReadback(const DevicePlan& plan);

    void read(const TrafficEntry& entry);
    // No more traffic: an output report still waiting has no answer.
    void end();

    const std::vector<SlotResult>& slots() const { return slots_; }
    // The time of the transaction, from its first offer or content report
    // to its last answer, and over a link what the same reports could take
    // at the least; none when it sent no such report.
    std::optional<TransactionTime> time() const;

private:
    void settle(const TrafficEntry* answer);
    void read_output(const TrafficEntry& entry);
    void read_offer(const TrafficEntry& entry);
    void read_content(const TrafficEntry& entry);
    void time_output(const TrafficEntry& entry);

    const DevicePlan* plan_;
    std::vector<SlotResult> slots_;
    std::vector<Nanos> first_sent_; // each slot's first content packet
    std::size_t next_slot_ = 0;
    std::optional<std::size_t> streaming_; // the slot whose stream runs
    // The output report whose answer is still to come, if any.
    enum class Waiting { nothing, offer, content };
    Waiting waiting_ = Waiting::nothing;
    std::size_t waiting_slot_ = 0;
    Nanos waiting_sent_ = 0;

    std::optional<TransactionTime> time_;
    Nanos last_ = 0;
    Nanos link_end_ = 0; // the least end over the link so far
};

// One arrival's transaction from the entries numbered [from, to) of a log.
TransactionReadback read_transaction(const DevicePlan& plan, const TrafficLog& traffic,
                                     std::size_t from, std::size_t to);

// Whether each accepted slot's component holds, committed, exactly what its
// payload file says the flash must hold once its stream went through.
void verify_flash(const DevicePlan& plan, const CfuDevice& device,
                  std::vector<std::vector<SlotResult>>& per_arrival);

// The slot each device result reports, from the slots of every arrival: the
// last arrival that streamed it, or else the first that offered it; failed
// attempts that a later arrival made good become notes.
void choose_slots(const std::vector<std::vector<SlotResult>>& per_arrival, DeviceResult& result);

// Why each accepted slot did not end committed, and whether the firmware
// that came back after a reset runs the version it took. A slot whose flash
// could not be looked at (`flash_verified` none: a real device) counts as
// committed when the device answered its last packet with success.
void judge_slots(DeviceResult& result);

// Registry values the driver wrote for this device.
void collect_registry(const wdf::Registry& registry, DeviceResult& result);

} // namespace hidcfu::sim
