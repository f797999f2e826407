// The scenario's devices presented to the kernel through /dev/uhid, each
// driven by the same CFU device model as the in-process simulation, so a
// host on the real Linux HID stack (hidraw, or any other HID user) meets
// them as USB devices.
//
// Each device gets a slot of its own. The kernel's feature reads are answered
// from the model's version report, its output reports go to the model, and
// the model's answers go up as input reports. A reset the model asks for is
// a removal and, once the model has rebooted, a new arrival with the new
// firmware; a scripted surprise removal is a removal in the middle of the
// stream, and the device stays away.
//
// A device is done when the host has ended an offer list that asked for no
// reset and has closed the device, or 2 s after that end when something
// still holds it open (or the scripted ending came: a surprise removal, a
// reset it never comes back from). The run ends when every device
// is done, or when told to stop; every device is then removed.
//
// Identity: the name is "hidcfu emulate <device name>", the physical path
// "hidcfu-emulate/<pid>/<index>" and the unique id "hidcfu-<pid>-<index>"
// (index: the device's place in the scenario, from 0). Both stay the same
// across the device's resets, as a real device's serial and port do.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/cfu_device.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_node.h"

namespace hidcfu::sim {

struct EmulatorOptions {
    Scenario scenario;
    std::filesystem::path node = kUhidNode;
    // Set non-zero from another thread (a signal's number, say): remove
    // every device and end.
    const std::atomic<int>* stop = nullptr;
    // Lines for a person watching: arrivals, removals, resets.
    std::function<void(const std::string&)> log;
};

struct EmulatedDeviceResult {
    std::string name;
    std::string unique_id;
    hid::DeviceAttributes attributes;
    std::vector<std::uint8_t> report_descriptor;
    std::uint32_t arrivals = 0;
    std::uint32_t resets = 0;
    bool surprise_removed = false;
    bool done = false; // false: the run was stopped before the device was done
    // Why the device ended the way it did, when that was not a plain finish.
    std::vector<std::string> problems;
    DeviceSummary summary;
};

struct EmulatorResult {
    std::vector<EmulatedDeviceResult> devices;
    bool stopped = false; // told to stop before every device was done
    platform::Nanos elapsed = 0;
};

// Runs the scenario's devices in real time until the run ends. Throws
// UhidUnavailable when /dev/uhid cannot be used, UhidError when the kernel
// refuses a device.
EmulatorResult run_emulator(const EmulatorOptions& options);

} // namespace hidcfu::sim
