// The host session: one run of the driver as the operating system would run
// it, over simulated devices.
//
// A session picks real or virtual time, starts a trace logger for the
// driver's provider, loads the driver module into a framework host, seeds the
// registry, and brings each device of the scenario up as a stack of its own
// (device model, HID class driver, the filter). It then follows every arrival
// until the worker has nothing left to do, reads the firmware versions
// through the device interface as an application would, takes a device that
// asks for a reset out and lets it arrive again, removes the devices, unloads
// the module and collects what the verifier found. What happened is handed
// back as one record per device.
//
// When an arrival is over. Each arrival ends in one of these ways, and the
// session waits for exactly that, never for a fixed time:
//   - device add failed;
//   - the worker's initialise sequence stopped (its "discovery failed" or "no
//     slot loaded" trace event, told apart from other workers' by the sending
//     thread, which the worker's start event names);
//   - the device received the end of the offer list and its answer left (the
//     worker's last read then ends at once, or at its time-out when the
//     answer was lost), and no reset is due;
//   - the device vanished or reset and was taken out.
// So a run in virtual time takes no wall time for its waits, and one in real
// time ends as soon as the device is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/etw/session.h"
#include "platform/wdf/verifier.h"
#include "platform/win32/clock.h"
#include "sim/cfu_device.h"
#include "sim/scenario.h"
#include "sim/session/arrival_timeline.h"

namespace hidcfu::sim {

// Input the session cannot work with (a missing image directory, a .reg file
// that does not parse, a module that does not load). One line, naming the
// file or option and the problem.
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a live display shows of one device while the run goes on.
struct DeviceProgress {
    std::string name;
    std::string phase;       // "arriving", "offering", "streaming", "resetting", "done", "failed"
    std::uint64_t bytes = 0; // content bytes the device has taken in this arrival
    std::uint64_t total_bytes = 0; // of the payloads accepted so far in this arrival
    double bytes_per_second = 0;   // over this arrival's stream, platform time
};

struct SessionOptions {
    Scenario scenario;
    // Overrides every device's image source ("Path" points here).
    std::optional<std::filesystem::path> images;
    // A .reg file merged into the registry before the devices arrive. A
    // "Path" it sets for a device wins over the session's own.
    std::optional<std::filesystem::path> registry_file;
    // How many devices arrive; the scenario's devices repeat in order to make
    // up the number. 0: one per scenario device.
    std::size_t device_count = 0;
    platform::ClockMode clock = platform::ClockMode::real;
    std::filesystem::path module;
    // Called from the session's thread every few milliseconds of platform
    // time while the devices work.
    std::function<void(const std::vector<DeviceProgress>&)> progress;
    // Set non-zero from another thread (a signal's number, say) to end the
    // run early: every device still busy is taken out as a removal would
    // take it, and the result says the run was interrupted.
    const std::atomic<int>* stop = nullptr;
    // Each device's whole traffic log goes into its result
    // (`DeviceResult::traffic`), for a capture, a timeline or a test.
    // Without it the session lets each device forget its log as the run
    // reads it, so a long update's memory does not grow with its log.
    bool keep_traffic = true;
    // Each arrival's timeline notes the bytes streamed at every content
    // answer, for a timeline file's counter: one note a packet.
    bool count_streamed = true;
};

struct ComponentVersion {
    std::uint8_t component = 0;
    std::uint32_t version = 0;
    bool operator==(const ComponentVersion&) const = default;
};

// The 40-byte record the private device-control code returns, decoded.
struct FirmwareVersionsRead {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::uint8_t protocol_revision = 0;
    std::vector<ComponentVersion> components;
};

struct SlotResult {
    int slot = 0;
    std::uint32_t arrival = 1; // which arrival's transaction this is, from 1
    std::string source;        // "directory" or "package"
    bool offered = false;
    std::uint8_t component = 0;
    std::uint32_t version = 0;
    std::uint8_t offer_flags = 0;
    // The device's answer; none when it never answered in time.
    std::optional<std::uint8_t> offer_status;
    bool accepted = false;
    std::optional<std::uint8_t> reject_reason; // with a reject status only
    std::uint32_t packets = 0;
    std::uint64_t bytes = 0;         // data bytes in the packets sent
    std::uint32_t records = 0;       // the payload's counted records
    std::uint64_t payload_bytes = 0; // data bytes the payload streams
    // Bytes of the payload file after the records the driver counts: never
    // part of a record, never sent (a file in another format, say).
    std::uint64_t ignored_payload_bytes = 0;
    std::optional<std::uint8_t> content_status; // the device's last answer to a packet
    // The component's committed flash equals the payload's stream; none when
    // nothing was accepted.
    std::optional<bool> flash_verified;
    Nanos stream_time = 0; // first packet sent to the last answer
    bool operator==(const SlotResult&) const = default;
};

// How long one arrival's transaction took: from the moment its first report
// began its transfer until its last answer reached the host.
struct TransactionTime {
    std::uint32_t arrival = 1;
    Nanos start = 0; // platform time
    Nanos duration = 0;
    std::uint32_t exchanges = 0; // output reports sent
    // Over a link: the least the same reports could take from the same start,
    // by a host that takes no time of its own (`link_minimum_end`).
    std::optional<Nanos> link_minimum;
    bool operator==(const TransactionTime&) const = default;
};

// When one arrival of a device began and ended, and where its traffic and
// its worker's trace events are.
struct ArrivalTime {
    Nanos start = 0;              // the device arrived (platform time)
    Nanos removed = 0;            // the session took it out
    std::size_t traffic_from = 0; // [from, to) of DeviceResult::traffic
    std::size_t traffic_to = 0;
    std::optional<std::uint32_t> worker_thread; // the thread of its trace events
    bool operator==(const ArrivalTime&) const = default;
};

struct DeviceResult {
    std::string name;
    std::string instance_id;
    std::string hardware_key; // registry path
    hid::DeviceAttributes attributes;
    std::string image_directory; // the "Path" the device got, as text
    NTSTATUS add_status = STATUS_SUCCESS;
    std::uint32_t arrivals = 0;
    bool reset = false;            // the device reset and arrived again
    bool surprise_removed = false; // the device vanished on its own
    std::optional<FirmwareVersionsRead> versions_before;
    std::optional<FirmwareVersionsRead> versions_after;
    std::vector<SlotResult> slots;
    std::optional<LinkConfig> link;
    // One for each arrival that sent a report.
    std::vector<TransactionTime> transactions;
    // One for each arrival, in order.
    std::vector<ArrivalTime> arrival_times;
    // Where each arrival's time went, read from its traffic as it came.
    std::vector<ArrivalTimeline> timelines;
    // Values the driver wrote under the device's key: name, last value, in
    // the order of their first write.
    std::vector<std::pair<std::string, std::uint32_t>> registry;
    // Why the update did not complete; empty when it did.
    std::vector<std::string> problems;
    // What went wrong on the way but was made good later.
    std::vector<std::string> notes;
    // What the device model saw a host do that firmware would not expect.
    std::vector<std::string> protocol_errors;
    // For the capture.
    std::vector<std::uint8_t> report_descriptor;
    ReportConfig reports;
    // The device's whole log, when the session was asked to keep it.
    TrafficLog traffic;
};

struct SessionResult {
    std::vector<DeviceResult> devices;
    std::vector<wdf::verifier::Finding> verifier;
    std::vector<etw::TraceEvent> trace;
    std::string registry_text; // the registry after the run, as .reg text
    Nanos elapsed = 0;
    Nanos wall_elapsed = 0;
    platform::ClockMode clock = platform::ClockMode::real;

    // The run was ended early through SessionOptions::stop.
    bool interrupted = false;

    // Every accepted payload was committed intact and nothing stopped an
    // update on the way.
    bool complete() const;
};

// Runs the whole session on the calling thread. Throws SessionError for input
// it cannot work with; everything that goes wrong with the update itself is
// in the result.
SessionResult run_session(const SessionOptions& options);

// Where the driver module is: $HIDCFU_MODULE_DIR/hidcfu_driver.so, else
// ../lib/hidcfu/hidcfu_driver.so beside the running program (as installed),
// else ../lib/hidcfu_driver.so (as built).
std::filesystem::path default_module_path();

} // namespace hidcfu::sim
