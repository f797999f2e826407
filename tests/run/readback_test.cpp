// The session reads each arrival's transaction and timeline back from the
// device's log as the log grows, and lets the device forget what it has
// read: the outcome must be the one the whole log gives, however the log
// came in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/session/arrival_timeline.h"
#include "sim/session/run_plan.h"
#include "sim/session/session.h"
#include "sim/session/transaction_readback.h"

namespace hidcfu::sim {
namespace {

struct ReadbackCase {
    const char* name;
    const char* scenario;
};

// Traffic with every turn the read-back follows: two slots and a reset (a
// second arrival), a link, an answer that never comes, a late one, an extra
// report, a refused packet, a device that vanishes mid-stream.
const std::vector<ReadbackCase> kCases{
    {"two slots, a reset and a second arrival, over a full-speed link",
     R"({"image_directory": "examples/images/typical", "devices": [
        {"name": "headset", "vendor_id": "0x1209", "product_id": "0x0001",
         "components": [{"id": "0x10", "version": "0x01000005"},
                        {"id": "0x20", "version": "0x02000001"}],
         "link": {"speed": "full"},
         "reset": {"after_update": true, "delay_ms": 100}}]})"},
    {"lost, late and extra answers; a refused packet; a removal mid-stream",
     R"({"image_directory": "examples/images/typical", "devices": [
        {"name": "lossy", "vendor_id": "0x1209", "product_id": "0x0001",
         "components": [{"id": "0x10", "version": "0x01000005"},
                        {"id": "0x20", "version": "0x02000001"}],
         "faults": [{"packet": 30, "kind": "no_answer"},
                    {"exchange": 3, "kind": "late", "delay_ms": 20},
                    {"packet": 50, "kind": "extra_report"}],
         "reset": {"after_update": true, "delay_ms": 100}},
        {"name": "refusing", "vendor_id": "0x1209", "product_id": "0x0002",
         "components": [{"id": "0x10", "version": "0x01000005"}],
         "faults": [{"packet": 39, "kind": "error_status", "status": "write"}]},
        {"name": "vanishing", "vendor_id": "0x1209", "product_id": "0x0003",
         "components": [{"id": "0x10", "version": "0x01000005"}],
         "faults": [{"packet": 60, "kind": "surprise_removal"}]}]})"},
};

SessionOptions options_for(const ReadbackCase& c, bool keep_traffic) {
    SessionOptions options;
    options.scenario = parse_scenario(c.scenario, "readback.json", HIDCFU_SOURCE_DIR);
    options.clock = platform::ClockMode::virtual_time;
    options.module = default_module_path();
    options.keep_traffic = keep_traffic;
    return options;
}

class Readback : public ::testing::TestWithParam<ReadbackCase> {};

// Fed in pieces of every size from 1 to 9 entries, each piece a log of its
// own that is gone before the next comes, the read-back ends where the whole
// log takes it.
TEST_P(Readback, PiecesOfAnySizeReadAsTheWholeLog) {
    const SessionOptions options = options_for(GetParam(), true);
    const SessionResult result = run_session(options);
    RunScratch scratch;
    const std::vector<DevicePlan> plans = plan_devices(options, scratch);
    ASSERT_EQ(result.devices.size(), plans.size());
    for (std::size_t d = 0; d < plans.size(); ++d) {
        const DeviceResult& device = result.devices[d];
        ASSERT_FALSE(device.traffic.empty()) << device.name;
        for (const ArrivalTime& arrival : device.arrival_times) {
            SCOPED_TRACE(device.name + ", traffic from " + std::to_string(arrival.traffic_from));
            const TransactionReadback whole = read_transaction(
                plans[d], device.traffic, arrival.traffic_from, arrival.traffic_to);
            const auto& layout = plans[d].config.reports.layout;
            const ArrivalTimeline whole_timeline =
                read_arrival_timeline(layout, arrival.start, device.traffic, arrival.traffic_from,
                                      arrival.traffic_to, true);
            for (std::size_t piece = 1; piece <= 9; ++piece) {
                TransactionReadback pieces(plans[d]);
                ArrivalTimeline timeline_pieces(layout, arrival.start, true);
                for (std::size_t at = arrival.traffic_from; at < arrival.traffic_to; at += piece) {
                    TrafficLog part;
                    for (std::size_t n = at; n < std::min(at + piece, arrival.traffic_to); ++n) {
                        part.append(device.traffic[n]);
                    }
                    for (const TrafficEntry entry : part) {
                        pieces.read(entry);
                        timeline_pieces.read(entry);
                    }
                }
                pieces.end();
                timeline_pieces.end();
                EXPECT_EQ(pieces.slots(), whole.slots()) << "pieces of " << piece;
                EXPECT_EQ(pieces.time(), whole.time()) << "pieces of " << piece;
                EXPECT_EQ(timeline_pieces.parts(), whole_timeline.parts()) << "pieces of " << piece;
                EXPECT_EQ(timeline_pieces.streamed(), whole_timeline.streamed());
                EXPECT_EQ(timeline_pieces.last(), whole_timeline.last());
            }
        }
    }
}

// A run that keeps no log reads it as it comes and ends with the outcome of
// a run that keeps it whole.
TEST_P(Readback, ARunThatForgetsItsLogEndsAsOneThatKeepsIt) {
    const SessionResult kept = run_session(options_for(GetParam(), true));
    const SessionResult forgot = run_session(options_for(GetParam(), false));
    ASSERT_EQ(kept.devices.size(), forgot.devices.size());
    for (std::size_t d = 0; d < kept.devices.size(); ++d) {
        const DeviceResult& a = kept.devices[d];
        const DeviceResult& b = forgot.devices[d];
        SCOPED_TRACE(a.name);
        EXPECT_FALSE(a.traffic.empty());
        EXPECT_TRUE(b.traffic.empty());
        EXPECT_EQ(a.slots, b.slots);
        EXPECT_EQ(a.transactions, b.transactions);
        // Thread numbers go on counting from one run to the next in a
        // process; everything else of an arrival must agree.
        ASSERT_EQ(a.arrival_times.size(), b.arrival_times.size());
        for (std::size_t i = 0; i < a.arrival_times.size(); ++i) {
            ArrivalTime other = b.arrival_times[i];
            other.worker_thread = a.arrival_times[i].worker_thread;
            EXPECT_EQ(a.arrival_times[i], other) << "arrival " << i + 1;
        }
        ASSERT_EQ(a.timelines.size(), a.arrival_times.size());
        ASSERT_EQ(b.timelines.size(), a.timelines.size());
        for (std::size_t i = 0; i < a.timelines.size(); ++i) {
            // The session's own reading, as the log came, is the whole log's.
            const ArrivalTime& arrival = a.arrival_times[i];
            const ArrivalTimeline whole =
                read_arrival_timeline(a.reports.layout, arrival.start, a.traffic,
                                      arrival.traffic_from, arrival.traffic_to, true);
            EXPECT_EQ(a.timelines[i].parts(), whole.parts()) << "arrival " << i + 1;
            EXPECT_EQ(b.timelines[i].parts(), whole.parts()) << "arrival " << i + 1;
            EXPECT_EQ(b.timelines[i].streamed(), whole.streamed()) << "arrival " << i + 1;
            EXPECT_EQ(b.timelines[i].last(), whole.last()) << "arrival " << i + 1;
        }
        EXPECT_EQ(a.problems, b.problems);
        EXPECT_EQ(a.notes, b.notes);
        EXPECT_EQ(a.protocol_errors, b.protocol_errors);
    }
    EXPECT_EQ(kept.complete(), forgot.complete());
    EXPECT_EQ(kept.elapsed, forgot.elapsed);
}

INSTANTIATE_TEST_SUITE_P(Session, Readback, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

} // namespace
} // namespace hidcfu::sim
