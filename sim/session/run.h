// One run of the session while it lasts: the devices that come and go, what
// the session has seen of each, and the steps that bring them up, watch them
// and take them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw/session.h"
#include "platform/hid/class_driver.h"
#include "platform/wdf/host.h"
#include "platform/win32/clock.h"
#include "sim/session/run_plan.h"
#include "sim/session/session.h"
#include "sim/session/transaction_readback.h"

namespace hidcfu::sim {

inline std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

inline std::string status_text(NTSTATUS status) {
    return hex32(static_cast<std::uint32_t>(status));
}

// Loads the driver module into the host, or a SessionError that says why and
// where the module is looked for.
void load_driver_module(wdf::Host& host, const std::filesystem::path& module);

// What a device model tells the session from its own thread.
struct Notices {
    bool surprise_removal = false;
    bool reset = false;
};

struct Arrival {
    wdf::DeviceId id = 0;
    std::shared_ptr<hid::ClassDriver> class_driver;
    Nanos started = 0;
    std::size_t trace_from = 0;
    std::size_t traffic_from = 0;
    // How far the session has read the device's log, and what it saw there.
    std::size_t traffic_seen = 0;
    std::optional<Nanos> last_traffic;
    bool end_of_list = false;
    std::optional<std::uint32_t> worker_thread;
    std::size_t worker_event = 0;
    bool ended = false;
    Nanos ended_at = 0;
    Nanos removed_at = 0; // when the session took the device out
    std::string problem;  // why this arrival ended without an update
    // The arrival's transaction and where its time went, read from the log
    // as it grows.
    TransactionReadback readback;
    ArrivalTimeline timeline;
};

// What the progress display has read of a device's log so far.
struct ProgressScan {
    std::size_t seen = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    Nanos first_packet = 0;
    Nanos last_packet = 0;
    std::optional<std::size_t> last_offer;
    std::size_t last_packet_at = 0;
    bool last_was_packet = false;
    std::uint8_t last_offer_byte2 = 0;
};

struct LiveDevice {
    DevicePlan plan;
    Notices notices; // guarded by the world lock
    std::shared_ptr<CfuDevice> model;
    std::vector<Arrival> arrivals;
    bool present = false;
    bool done = false; // no further arrival will come
    ProgressScan progress;
    // How far the read-back has read the device's log, and the arrival the
    // entries it reads now belong to.
    std::size_t traffic_read = 0;
    std::size_t reading_arrival = 0;
    DeviceResult result;
};

class Run {
public:
    Run(const SessionOptions& options, std::vector<DevicePlan> plans) : options_(options) {
        for (auto& plan : plans) {
            auto device = std::make_unique<LiveDevice>();
            device->plan = std::move(plan);
            devices_.push_back(std::move(device));
        }
    }

    SessionResult execute();

private:
    void arrive(LiveDevice& device);
    // `read_versions_first`: ask the driver for the versions before the
    // device goes. An interrupted run does not, since the driver answers only
    // once the update it is in the middle of is over; its devices leave as
    // unplugged ones do, the edge below the driver first.
    void leave(LiveDevice& device, bool read_versions_first = true);
    void on_reset(LiveDevice& device);
    void on_surprise_removal(LiveDevice& device);
    void watch(LiveDevice& device, const std::vector<etw::TraceEvent>& events);
    bool reset_due(LiveDevice& device) const;
    wdf::Host::OpenResult open_own_interface(const Arrival& arrival);
    FirmwareVersionsRead read_versions(const LiveDevice& device);
    void report_progress();
    // Reads what the device logged since the last look into the read-back
    // of the arrival each entry belongs to.
    void read_back(LiveDevice& device);
    // Lets the device forget the log every reader of this run has read,
    // unless the result is to keep the whole log.
    void forget_read_traffic(LiveDevice& device);
    void finish(LiveDevice& device);

    // The steps of `execute`.
    void start_host();
    void prepare_device(LiveDevice& device);
    void load_module();
    enum class RunEnd { done, timed_out, interrupted };
    RunEnd follow_devices(Nanos start);
    void take_notices();
    bool watch_devices();
    void take_devices_out(RunEnd end);
    void shut_down(SessionResult& result);

    const SessionOptions& options_;
    std::vector<std::unique_ptr<LiveDevice>> devices_;
    std::optional<etw::Session> trace_;
    std::optional<wdf::Host> host_;
    platform::WaitList wake_;
};

} // namespace hidcfu::sim
