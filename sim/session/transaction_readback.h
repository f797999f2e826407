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

// What one arrival's transaction did with each slot, from the device's
// traffic: every offer is matched to the slot whose image it was made from.
// A slot as planned, before any transaction: where its images come from and
// what its offer and payload say; `flash` is what the payload file says the
// flash must hold once its stream went through.
SlotResult planned_slot(const SlotImages& images, FlashImage& flash);

std::vector<SlotResult> read_transaction(const DevicePlan& plan, const DeviceSummary& summary,
                                         const std::vector<TrafficEntry>& traffic, std::size_t from,
                                         std::size_t to);

// The time of one arrival's transaction from the device's traffic, and over a
// link what the same reports could take at the least.
std::optional<TransactionTime> time_transaction(const DeviceConfig& config,
                                                const std::vector<TrafficEntry>& traffic,
                                                std::size_t from, std::size_t to);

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
