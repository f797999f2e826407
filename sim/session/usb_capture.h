// A Linux usbmon capture of simulated HID traffic, in the pcap format that
// Wireshark and tshark open (link type LINKTYPE_USB_LINUX_MMAPPED, 220: a
// 64-byte usbmon header before each transfer's data).
//
// Each device is one USB device on bus 1 with a single HID interface whose
// one endpoint is interrupt-IN 0x81: output reports go as SET_REPORT, as the
// link model sends them. Each arrival starts the way an enumeration does,
// with the device, configuration and report descriptors read over control
// transfers at a new device address, so the dissector knows the interface is
// HID and how its reports are laid out, and a reset shows as the device
// enumerating again. After that each report of the device model's traffic
// log becomes the transfer that would carry it on the bus: an output report
// a SET_REPORT(output) control transfer, a feature read a GET_REPORT(feature)
// control transfer, an input report an interrupt-IN transfer on endpoint
// 0x81, submitted when the last one completed (as the host keeps one always
// waiting) and completed when the answer comes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/hid/minidriver.h"
#include "sim/cfu_device.h"

namespace hidcfu::sim {

struct CapturedDevice {
    hid::DeviceAttributes attributes;
    std::vector<std::uint8_t> report_descriptor;
    // The largest report of each direction, for the endpoint descriptors.
    std::uint16_t max_input_report = 64;
    std::uint16_t max_output_report = 64;
    // The link the traffic crossed, if the device had one: a control
    // transfer then completes when its status stage ends, and the
    // interrupt-IN endpoint shows the link's polling interval.
    std::optional<LinkConfig> link;
    // Each arrival: the number of its first traffic entry and its platform
    // time. Each enumerates the device anew; without any, the device
    // enumerates once, at its first traffic.
    std::vector<std::pair<std::size_t, Nanos>> arrivals;
};

class UsbCapture {
public:
    // `epoch_us` is the wall time, in microseconds since 1970, of platform
    // time 0; capture time stamps are that plus the traffic's platform time.
    explicit UsbCapture(std::int64_t epoch_us = 0);

    // Adds a device's enumeration and its whole traffic log; devices are
    // numbered 1, 2, ... in the order they are added. Packets of all devices
    // are merged by time when the capture is written.
    void add_device(const CapturedDevice& device, const TrafficLog& traffic);

    // How many transfers carry a HID report (SET_REPORT, GET_REPORT and
    // interrupt-IN completions), for checks against a dissector's count.
    std::size_t report_transfers() const { return report_transfers_; }

    std::vector<std::uint8_t> bytes() const;
    // Throws std::runtime_error naming the file when it cannot be written.
    void write(const std::filesystem::path& file) const;

private:
    // A long update makes hundreds of thousands of packets: their bytes go
    // back to back into blocks that never grow, a packet's record says where.
    // Packets at equal times keep the order they were made in (submit before
    // completion).
    struct Packet {
        std::int64_t time_us = 0;
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    std::span<const std::uint8_t> bytes_of(const Packet& packet) const;

    // Submitted at `time_us`, completed at `end_us` (at once when earlier).
    void control(std::uint8_t devnum, std::int64_t time_us, std::array<std::uint8_t, 8> setup,
                 std::span<const std::uint8_t> data_out, std::span<const std::uint8_t> data_in,
                 std::int64_t end_us = 0);
    // Submitted at `submitted_us`, completed with `data` at `time_us`.
    void interrupt_in(std::uint8_t devnum, std::int64_t submitted_us, std::int64_t time_us,
                      std::span<const std::uint8_t> data, std::uint16_t max_length,
                      std::uint32_t interval);
    // The descriptors read as at enumeration, all at `start`.
    void enumerate(std::uint8_t devnum, std::int64_t start, const CapturedDevice& device);
    void packet(std::uint64_t urb, char type, std::uint8_t xfer_type, std::uint8_t endpoint,
                std::uint8_t devnum, std::int64_t time_us, int status, std::uint32_t length,
                const std::uint8_t* setup, std::span<const std::uint8_t> data,
                std::uint32_t interval = 0);

    std::int64_t epoch_us_;
    std::uint8_t next_devnum_ = 1;
    std::uint64_t next_urb_ = 1;
    std::size_t report_transfers_ = 0;
    std::vector<Packet> packets_;
    std::deque<std::vector<std::uint8_t>> blocks_;
};

} // namespace hidcfu::sim
