// Finding hidraw nodes and following them as devices come and go, through
// libudev: what plug and play is to the HID class driver on the real system.
//
// A node is described from sysfs, so listing needs no access to the nodes
// themselves: the HID device's ids, name, phys and uniq from its uevent,
// its report descriptor from its `report_descriptor` file, and, when it
// hangs off a USB device, that device's serial number, version (bcdDevice)
// and port path. A device that resets leaves and comes back under a new
// node; `same_device` says whether a new node is the one that left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hidcfu::hid {

struct HidrawDeviceInfo {
    std::string node;     // "/dev/hidraw0"
    std::string sys_path; // the hidraw device in sysfs
    std::uint32_t bus_type = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version_number = 0; // USB bcdDevice; 0 when there is none
    std::string name;                 // HID_NAME
    // The USB device's serial number, else the HID device's uniq; empty when
    // the device has none.
    std::string serial;
    // Where the device sits: the USB device's port path ("1-2.3"), else the
    // HID device's phys. Stays the same across a reset.
    std::string bus_path;
    std::vector<std::uint8_t> report_descriptor; // empty when sysfs has none
};

// Every hidraw node present, in node-number order. Throws std::runtime_error
// when udev cannot be used at all.
std::vector<HidrawDeviceInfo> list_hidraw_devices();

// The node `node` ("/dev/hidrawN", or a path that resolves to one), or
// nullopt when no hidraw device of sysfs has that node.
std::optional<HidrawDeviceInfo> describe_hidraw_node(const std::string& node);

// Whether `candidate` is `original` come back: same vendor and product, same
// bus path, and the same serial when the original had one.
bool same_device(const HidrawDeviceInfo& original, const HidrawDeviceInfo& candidate);

// Hidraw nodes coming and going. Listens to udev's own events when udevd
// runs (a node is reported once its rules, and with them its permissions,
// are applied), else to the kernel's.
class HidrawMonitor {
public:
    // Throws std::runtime_error when no monitor can be made.
    HidrawMonitor();
    ~HidrawMonitor();
    HidrawMonitor(const HidrawMonitor&) = delete;
    HidrawMonitor& operator=(const HidrawMonitor&) = delete;

    // Waits up to `timeout` for the next hidraw event; true when one came.
    // Callers look at the nodes again (list_hidraw_devices) either way: an
    // event only says that something changed.
    bool wait(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace hidcfu::hid
