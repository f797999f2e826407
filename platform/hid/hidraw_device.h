// The hidraw lower edge: a real HID device behind an open /dev/hidrawN, as the
// HID class driver sees a device from above (a Minidriver). The class driver
// keeps its per-open rings, time-outs and cancellation exactly as over a
// simulated device; this edge only moves reports between it and the node.
//
//  - attributes: vendor and product from HIDIOCGRAWINFO; the version number
//    is whatever the host found in sysfs (0 when it found none);
//  - report descriptor: HIDIOCGRDESCSIZE + HIDIOCGRDESC, read once at open;
//  - feature read: HIDIOCGFEATURE with the report id in byte 0;
//  - output report: one write() of the report with its id; the kernel picks
//    interrupt OUT or SET_REPORT. A short or failed write fails the send;
//  - input reports: one reader thread per device read()s the node and hands
//    every report to the attached sink. It waits in poll() together with a
//    wake-up descriptor, so stopping it never waits for the device.
//  - the device leaving: ENODEV or EIO from a read, a hang-up or error from
//    poll, or the end of the file. The reader then says so once through
//    `HidrawEvents::removed` and ends; every later device call fails with
//    STATUS_DEVICE_NOT_CONNECTED. The host runs the removal.
//
// A descriptor that uses no report ids exchanges reports without the id byte
// with the class driver, as every Minidriver does; the node wants a 0 in
// front of each write and feature buffer, which the edge adds and takes off.
//
// Real time only: the reader thread blocks in the kernel, where virtual time
// cannot see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hid/hidraw_node.h"
#include "platform/hid/minidriver.h"
#include "platform/win32/clock.h"

namespace hidcfu::hid {

struct HidrawEvents {
    // The node says the device has gone. Called once, on the reader thread,
    // with no lock held; it must not destroy the device (whose destructor
    // joins that thread): tell the host, which removes it.
    std::function<void()> removed;
};

// What crossed the edge, in the order it did, for the host's log.
enum class HidrawTrafficKind {
    output_sent,    // an output report written whole
    output_failed,  // a write the node refused or cut short
    input_received, // an input report read from the node
    feature_read,   // a feature report the device answered
};

struct HidrawTrafficEntry {
    platform::Nanos time = 0;
    HidrawTrafficKind kind = HidrawTrafficKind::output_sent;
    std::vector<std::uint8_t> report; // byte 0 the report id (0 without ids)
};

class HidrawDevice final : public Minidriver {
public:
    // Reads the node's info and report descriptor and starts the reader
    // thread. Throws HidrawError when either ioctl fails, or when the
    // wake-up descriptor or the thread cannot be made; std::logic_error
    // when the platform clock is virtual.
    HidrawDevice(HidrawNode node, std::uint16_t version_number, HidrawEvents events = {});
    // Stops the reader thread and closes the node.
    ~HidrawDevice() override;
    HidrawDevice(const HidrawDevice&) = delete;
    HidrawDevice& operator=(const HidrawDevice&) = delete;

    const std::string& path() const { return node_.path(); }
    HidrawInfo info() const { return info_; }
    bool gone() const;

    // Minidriver
    DeviceAttributes attributes() const override;
    std::vector<std::uint8_t> report_descriptor() const override { return descriptor_; }
    NTSTATUS get_feature(std::span<std::uint8_t> report) override;
    NTSTATUS set_output_report(std::span<const std::uint8_t> report) override;
    void attach(InputReportSink* sink) override;

    // The log from entry `from` on (what the host has not read yet).
    std::vector<HidrawTrafficEntry> traffic_since(std::size_t from) const;

private:
    void read_reports();
    void deliver(std::span<const std::uint8_t> report);
    void leave();
    void log(HidrawTrafficKind kind, std::span<const std::uint8_t> report);
    // The report as the node wants it: id byte first, 0 without ids.
    std::vector<std::uint8_t> node_buffer(std::span<const std::uint8_t> report) const;
    NTSTATUS failure_status(int error);

    HidrawNode node_;
    HidrawInfo info_;
    std::uint16_t version_number_;
    std::vector<std::uint8_t> descriptor_;
    bool uses_report_ids_ = true;
    HidrawEvents events_;
    int wake_fd_ = -1;

    // Held while a report goes to the sink, so attach(nullptr) returns only
    // once no delivery is under way.
    std::mutex sink_mutex_;
    InputReportSink* sink_ = nullptr;

    mutable std::mutex state_mutex_;
    bool gone_ = false;
    std::vector<HidrawTrafficEntry> traffic_;

    std::thread reader_;
};

} // namespace hidcfu::hid
