// Reading an arrival's transaction back from the device's traffic: what each
// slot's offer and stream did, and how long the transaction took.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sim/cfu_device.h"
#include "sim/session/run_plan.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

// What one arrival's transaction did with each slot, from the device's
// traffic: every offer is matched to the slot whose image it was made from.
std::vector<SlotResult> read_transaction(const DevicePlan& plan, const DeviceSummary& summary,
                                         const std::vector<TrafficEntry>& traffic, std::size_t from,
                                         std::size_t to);

// The time of one arrival's transaction from the device's traffic, and over a
// link what the same reports could take at the least.
std::optional<TransactionTime> time_transaction(const DeviceConfig& config,
                                                const std::vector<TrafficEntry>& traffic,
                                                std::size_t from, std::size_t to);

} // namespace hidcfu::sim
