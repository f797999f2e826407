// The host session over one real HID device: the driver module runs
// unchanged above the hidraw edge of the class driver, as the operating
// system would run it over the device the user named.
//
// The session finds the device (a node path or VID:PID), checks that one of
// its collections carries the five CFU reports, and brings it up as a stack
// of its own (hidraw edge, class driver, the filter) with "Path" naming the
// image directory. It follows the arrival as the simulated session does: the
// worker's discovery and slot load, the offers and the stream (read from
// what crossed the edge), the end of the offer list and its answer. A device
// that took an image resets: it leaves (its node hangs up) and comes back
// under a new node, which is matched to it by vendor, product, bus path and
// serial; that arrival gets a new device object, context and worker. The
// versions are read through the driver's private device-control code at the
// end of each arrival.
//
// Nothing goes to a device the user did not name: every other node is only
// looked at in sysfs, and a node that comes back is taken only when it is
// the same device. Always real time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw/session.h"
#include "platform/hid/hidraw_enumeration.h"
#include "platform/hid/hidraw_node.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

// Where the session finds nodes and how it opens them: the kernel's through
// udev, or a test's stand-in.
class HidrawSystem {
public:
    virtual ~HidrawSystem() = default;
    virtual std::vector<hid::HidrawDeviceInfo> list() = 0;
    // Throws hid::HidrawError.
    virtual hid::HidrawNode open(const hid::HidrawDeviceInfo& device) = 0;
    // Returns once nodes may have come or gone, or after `timeout`.
    virtual void wait_for_change(std::chrono::milliseconds timeout) = 0;
};

// Through libudev and /dev.
std::shared_ptr<HidrawSystem> kernel_hidraw_system();

struct HidrawSessionOptions {
    // "/dev/hidrawN" (or a link to it), or "VID:PID" in hex.
    std::string device;
    // The image directory ("Path"). With `dry_run` it is only read here:
    // the driver gets an empty directory of the session's own, so it reads
    // the versions and offers nothing.
    std::filesystem::path images;
    bool dry_run = false;
    // A .reg file merged into the registry before the device arrives.
    std::optional<std::filesystem::path> registry_file;
    // How long a device that took an image may take to leave (its reset),
    // and how long it may then take to come back.
    std::chrono::milliseconds reset_timeout{30000};
    std::chrono::milliseconds arrival_timeout{30000};
    std::filesystem::path module;
    std::function<void(const std::vector<DeviceProgress>&)> progress;
    // Called from the session's thread with every event so far, whenever
    // new ones came and a second has passed since the last call, so a trace
    // file can be kept up with the update as it goes.
    std::function<void(const std::vector<etw::TraceEvent>&)> trace_so_far;
    std::shared_ptr<HidrawSystem> system; // none: the kernel's
    // Set non-zero from another thread (a signal's number, say) to end the
    // update early: the device is taken out as an unplugged one would be,
    // and nothing more is sent to it, not even the version read.
    const std::atomic<int>* stop = nullptr;
};

struct HidrawSessionResult {
    SessionResult session; // one device
    std::string node;      // of the first arrival
    // With a dry run: the slots the driver would offer, as it would load them.
    std::vector<SlotResult> would_offer;
};

// Throws SessionError for a device it cannot work with (no such node, not a
// CFU device, no permission, several devices for one VID:PID); what happens
// to the update is in the result.
HidrawSessionResult run_hidraw_session(const HidrawSessionOptions& options);

// The devices of `system` that carry the five CFU reports, with the
// collection that does.
struct CfuNode {
    hid::HidrawDeviceInfo info;
    std::size_t collection = 0;
};
std::vector<CfuNode> list_cfu_nodes(HidrawSystem& system);

} // namespace hidcfu::sim
