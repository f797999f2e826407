/*
 * Writes simulated device traffic as a pcap capture of Linux usbmon packets. add_device walks a
 * traffic log, enumerates the device at each arrival, and turns each report that reached the bus
 * into a transfer through control or interrupt_in. Both emit a submission and a completion through
 * packet, which serializes them into shared blocks and keeps an index of time and place. Packets
 * may be added out of time order, so bytes sorts the index when it builds the file image, and
 * write saves that image. URB ids and device addresses run on across devices, so several can share
 * one capture.
 */
#include "sim/session/usb_capture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/little_endian.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

namespace {

constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
// The fields that packet writes ahead of the data must add up to exactly this: 40 bytes up to the
// captured length, 8 of setup and four 4-byte fields make 64.
constexpr std::size_t kUsbmonHeaderSize = 64;
constexpr int kStatusInProgress = -115; // -EINPROGRESS: a submitted transfer
constexpr std::uint8_t kXferInterrupt = 1;
constexpr std::uint8_t kXferControl = 2;
constexpr std::uint8_t kInterfaceNumber = 0;
// Bit 7 marks the IN direction and the low bits give endpoint number 1. The endpoint descriptor
// and the interrupt packets must use the same value.
constexpr std::uint8_t kInterruptInEndpoint = 0x81;

// HID class requests and report types.
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kReportTypeOutput = 2;
constexpr std::uint8_t kReportTypeFeature = 3;

// Lowest byte first, to agree with append_le16 and append_le32 and with the byte order that the
// file's magic number announces.
void put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The 16-bit fields go lowest byte first, so a value of 0x0100 becomes 00 01. control reads the
// length back from bytes 6 and 7.
std::array<std::uint8_t, 8> setup_packet(std::uint8_t request_type, std::uint8_t request,
                                         std::uint16_t value, std::uint16_t index,
                                         std::uint16_t length) {
    return {request_type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// The leading 18 is the descriptor's own length and must match the bytes appended here as well as
// the length that enumerate requests.
std::vector<std::uint8_t> device_descriptor(const hid::DeviceAttributes& attributes) {
    std::vector<std::uint8_t> d{18, 1};
    append_le16(d, 0x0200);       // bcdUSB
    d.insert(d.end(), {0, 0, 0}); // class, subclass, protocol: per interface
    d.push_back(64);              // bMaxPacketSize0
    append_le16(d, attributes.vendor_id);
    append_le16(d, attributes.product_id);
    append_le16(d, attributes.version_number);
    d.insert(d.end(), {0, 0, 0, 1}); // no strings, one configuration
    return d;
}

// A 3-byte report gives 8 and a 100-byte one gives 64, the largest interrupt packet at full speed.
std::uint16_t packet_size(std::uint16_t report_length) {
    return std::clamp<std::uint16_t>(report_length, 8, 64);
}

// bInterval of the interrupt-IN endpoint: frames at full speed, an exponent
// (2^(n-1) microframes) at high speed.
std::uint8_t interval_byte(const CapturedDevice& device) {
    if (!device.link) {
        return 1;
    }
    const std::uint32_t interval = device.link->interrupt_interval;
    if (device.link->speed == LinkSpeed::full) {
        return static_cast<std::uint8_t>(interval);
    }
    // The exponent is exact only for a power of two: an interval of 8 microframes has three
    // trailing zero bits and gives 4, and 2^(4-1) is 8 again.
    return static_cast<std::uint8_t>(std::countr_zero(interval) + 1);
}

std::vector<std::uint8_t> configuration_descriptor(const CapturedDevice& device) {
    // Bytes 2 and 3 are the total length, left at zero until everything is appended. The
    // configuration value, 1, is the one enumerate selects.
    std::vector<std::uint8_t> d{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    // Interface 0: HID, no boot protocol, one interrupt-IN endpoint. Output
    // reports go as SET_REPORT on endpoint 0, as the link model sends them;
    // a HID interface without an interrupt-OUT endpoint does exactly that.
    d.insert(d.end(), {9, 4, kInterfaceNumber, 0, 1, 3, 0, 0, 0});
    // HID descriptor: HID 1.11, one report descriptor.
    d.insert(d.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
    // These two bytes complete the 9-byte HID descriptor, and they must equal the size of the
    // report descriptor that enumerate returns.
    append_le16(d, static_cast<std::uint16_t>(device.report_descriptor.size()));
    d.insert(d.end(), {7, 5, kInterruptInEndpoint, 3});
    append_le16(d, packet_size(device.max_input_report));
    d.push_back(interval_byte(device));
    // The total covers all four descriptors: 9 + 9 + 9 + 7 = 34, stored as 22 00 in hex.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

} // namespace

UsbCapture::UsbCapture(std::int64_t epoch_us) : epoch_us_(epoch_us) {}

// Serializes one usbmon event. The length argument is what was requested for a submission and what
// was transferred for a completion, so it may differ from the number of data bytes carried.
void UsbCapture::packet(std::uint64_t urb, char type, std::uint8_t xfer_type, std::uint8_t endpoint,
                        std::uint8_t devnum, std::int64_t time_us, int status, std::uint32_t length,
                        const std::uint8_t* setup, std::span<const std::uint8_t> data,
                        std::uint32_t interval) {
    const std::int64_t stamp = epoch_us_ + time_us;
    std::vector<std::uint8_t> out;
    out.reserve(kUsbmonHeaderSize + data.size());
    put64(out, urb);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(xfer_type);
    out.push_back(endpoint);
    out.push_back(devnum);
    append_le16(out, 1); // bus
    // Binary zero means "present"; '-' no setup, '<' / '>' no data.
    out.push_back(setup ? 0 : static_cast<std::uint8_t>('-'));
    out.push_back(!data.empty() ? 0 : static_cast<std::uint8_t>((endpoint & 0x80) ? '<' : '>'));
    put64(out, static_cast<std::uint64_t>(stamp / 1'000'000));
    append_le32(out, static_cast<std::uint32_t>(stamp % 1'000'000));
    append_le32(out, static_cast<std::uint32_t>(status));
    append_le32(out, length);
    append_le32(out, static_cast<std::uint32_t>(data.size()));
    // The setup field has a fixed place in the header, so it is filled with zeros when there is no
    // setup packet.
    for (int i = 0; i < 8; ++i) {
        out.push_back(setup ? setup[i] : 0);
    }
    append_le32(out, interval);
    append_le32(out, 0); // start frame
    append_le32(out, 0); // transfer flags
    append_le32(out, 0); // iso descriptors
    out.insert(out.end(), data.begin(), data.end());
    // A block is never grown past its reserved capacity, so long captures do not copy earlier
    // bytes again. A packet that does not fit in the space left starts a new block, and one larger
    // than kBlockBytes gets a block of its own size.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < out.size()) {
        blocks_.emplace_back().reserve(std::max(out.size(), kBlockBytes));
    }
    std::vector<std::uint8_t>& block = blocks_.back();
    // The offset is the block's size before the insertion below, so the index entry has to be made
    // first.
    packets_.push_back({time_us, static_cast<std::uint32_t>(blocks_.size() - 1),
                        static_cast<std::uint32_t>(block.size()),
                        static_cast<std::uint32_t>(out.size())});
    block.insert(block.end(), out.begin(), out.end());
}

std::span<const std::uint8_t> UsbCapture::bytes_of(const Packet& packet) const {
    return std::span<const std::uint8_t>(blocks_[packet.block]).subspan(packet.offset, packet.size);
}

void UsbCapture::control(std::uint8_t devnum, std::int64_t time_us,
                         std::array<std::uint8_t, 8> setup, std::span<const std::uint8_t> data_out,
                         std::span<const std::uint8_t> data_in, std::int64_t end_us) {
    // The submission and the completion carry the same URB id, which is how a reader of the
    // capture pairs them.
    const std::uint64_t urb = next_urb_++;
    // Bit 7 of the request type gives the direction: 0xA1 is a read from the device, 0x21 a write
    // to it.
    const bool in = (setup[0] & 0x80) != 0;
    const std::uint8_t endpoint = in ? 0x80 : 0x00;
    const std::uint32_t requested = read_le16(setup, 6);
    packet(urb, 'S', kXferControl, endpoint, devnum, time_us, kStatusInProgress, requested,
           setup.data(), data_out);
    // The completion is held to no earlier than the submission. A write carries its data on the
    // submission, so its completion reports the requested length with no bytes; a read reports the
    // bytes that came back.
    packet(urb, 'C', kXferControl, endpoint, devnum, std::max(time_us, end_us), 0,
           in ? static_cast<std::uint32_t>(data_in.size()) : requested, nullptr, data_in);
}

void UsbCapture::interrupt_in(std::uint8_t devnum, std::int64_t submitted_us, std::int64_t time_us,
                              std::span<const std::uint8_t> data, std::uint16_t max_length,
                              std::uint32_t interval) {
    const std::uint64_t urb = next_urb_++;
    // The submission time is capped at the completion time, so the pair cannot appear reversed
    // after sorting.
    packet(urb, 'S', kXferInterrupt, kInterruptInEndpoint, devnum, std::min(submitted_us, time_us),
           kStatusInProgress, max_length, nullptr, {}, interval);
    packet(urb, 'C', kXferInterrupt, kInterruptInEndpoint, devnum, time_us, 0,
           static_cast<std::uint32_t>(data.size()), nullptr, data, interval);
}

// The requests follow the order of a normal enumeration: device descriptor, configuration
// descriptor, SET_CONFIGURATION, then the HID report descriptor. Their submissions share one time
// stamp, so the order of these calls is what the stable sort in bytes preserves.
void UsbCapture::enumerate(std::uint8_t devnum, std::int64_t start, const CapturedDevice& device) {
    const auto device_desc = device_descriptor(device.attributes);
    control(devnum, start, setup_packet(0x80, 0x06, 0x0100, 0, 18), {}, device_desc);
    const auto config = configuration_descriptor(device);
    control(devnum, start,
            setup_packet(0x80, 0x06, 0x0200, 0, static_cast<std::uint16_t>(config.size())), {},
            config);
    control(devnum, start, setup_packet(0x00, 0x09, 1, 0, 0), {}, {}); // SET_CONFIGURATION 1
    const auto& report = device.report_descriptor;
    control(devnum, start,
            setup_packet(0x81, 0x06, 0x2200, kInterfaceNumber,
                         static_cast<std::uint16_t>(report.size())),
            {}, report);
}

// Each arrival pairs the index of its first traffic entry with its start in nanoseconds. They must
// be in order of index, since they are taken one after another as the log is walked.
void UsbCapture::add_device(const CapturedDevice& device, const TrafficLog& traffic) {
    std::uint8_t devnum = 0;
    // The host keeps one interrupt-IN transfer submitted from enumeration on
    // and submits the next as each completes, so every transfer waits on the
    // bus from the last answer (or the enumeration) to its own.
    std::int64_t interrupt_submitted = 0;
    std::size_t next_arrival = 0;
    auto arrive = [&](std::int64_t start) {
        // A device that resets enumerates again, at an address of its own.
        devnum = next_devnum_++;
        enumerate(devnum, start, device);
        // A new address starts with a transfer of its own, so the wait must not reach back to the
        // device's previous arrival.
        interrupt_submitted = start;
        ++next_arrival;
    };
    // Without recorded arrivals, one enumeration is placed at the first entry's time, or at 0 for
    // an empty log, so that the reports still belong to a described device.
    if (device.arrivals.empty()) {
        arrive(traffic.empty() ? 0 : std::max<std::int64_t>(0, traffic.front().time / 1000));
    }

    // What the host asks of the interrupt URB: (micro)frames between polls.
    const std::uint32_t interval = device.link ? device.link->interrupt_interval : 1;
    for (std::size_t i = 0; i < traffic.size(); ++i) {
        // A loop and not a single test, because an arrival without traffic shares its index with
        // the next one, and both must be enumerated before this entry.
        while (next_arrival < device.arrivals.size() && device.arrivals[next_arrival].first <= i) {
            arrive(device.arrivals[next_arrival].second / 1000);
        }
        const TrafficEntry entry = traffic[i];
        const std::int64_t time_us = entry.time / 1000;
        const std::uint8_t id = entry.report.empty() ? 0 : entry.report[0];
        const auto length = static_cast<std::uint16_t>(entry.report.size());
        // Without a link model a transfer takes no time, and reports complete at the moment they
        // were logged.
        const Nanos transfer = device.link ? control_transfer_time(*device.link, length) : 0;
        switch (entry.kind) {
        // The report type goes in the high byte of the value and the id in the low one, so output
        // report 0x25 gives 0x0225. An entry at 5,000,000 ns with a 300,000 ns transfer is
        // submitted at 5000 us and completed at 5300.
        case TrafficKind::output_received:
            // Logged as its transfer began; done once its status stage is.
            control(devnum, time_us,
                    setup_packet(0x21, kSetReport,
                                 static_cast<std::uint16_t>(kReportTypeOutput << 8 | id),
                                 kInterfaceNumber, length),
                    entry.report, {}, (entry.time + transfer) / 1000);
            ++report_transfers_;
            break;
        // The setup stage is already over at the logged time, so it is taken off the transfer
        // time. With a 300 us transfer and a 50 us setup stage, completion comes 250 us after the
        // entry.
        case TrafficKind::feature_sent:
            // Logged as its data stage began, after the setup stage.
            control(devnum, time_us,
                    setup_packet(0xA1, kGetReport,
                                 static_cast<std::uint16_t>(kReportTypeFeature << 8 | id),
                                 kInterfaceNumber, length),
                    {}, entry.report,
                    (entry.time + transfer - (device.link ? setup_stage_time(*device.link) : 0)) /
                        1000);
            ++report_transfers_;
            break;
        case TrafficKind::input_sent:
            interrupt_in(devnum, interrupt_submitted, time_us, entry.report,
                         packet_size(device.max_input_report), interval);
            // The next transfer is submitted as this one completes. After enumeration at 100,
            // input reports at 400 and 900 give transfers from 100 to 400 and from 400 to 900.
            interrupt_submitted = time_us;
            ++report_transfers_;
            break;
        case TrafficKind::input_dropped:
            break; // never reached the bus
        }
    }
}

// Builds the whole file in memory and leaves the stored packets as they are, so it can be called
// again after more devices are added.
std::vector<std::uint8_t> UsbCapture::bytes() const {
    std::vector<const Packet*> order;
    order.reserve(packets_.size());
    for (const auto& p : packets_) {
        order.push_back(&p);
    }
    // An interrupt submission is stored only once its report is read, after packets with later
    // times, so storage order is not time order. Stability keeps packets of equal time as they
    // were added, with a submission ahead of its completion.
    std::stable_sort(order.begin(), order.end(),
                     [](const Packet* a, const Packet* b) { return a->time_us < b->time_us; });

    // 24 bytes of file header, and 16 of record header before each packet. This must follow the
    // layout written below for the reservation to fit exactly.
    std::size_t total = 24;
    for (const Packet& p : packets_) {
        total += 16 + p.size;
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    append_le32(out, 0xA1B2C3D4); // microsecond time stamps, this machine's byte order
    append_le16(out, 2);
    append_le16(out, 4);
    append_le32(out, 0);     // GMT
    append_le32(out, 0);     // accuracy
    append_le32(out, 65535); // snapshot length
    append_le32(out, kLinkTypeUsbLinuxMmapped);
    for (const Packet* p : order) {
        // The same sum as in packet, so the record's time agrees with the one inside the usbmon
        // header.
        const std::int64_t stamp = epoch_us_ + p->time_us;
        append_le32(out, static_cast<std::uint32_t>(stamp / 1'000'000));
        append_le32(out, static_cast<std::uint32_t>(stamp % 1'000'000));
        const auto packet = bytes_of(*p);
        // Captured and original length are equal because packets are written whole.
        append_le32(out, p->size);
        append_le32(out, p->size);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

void UsbCapture::write(const std::filesystem::path& file) const {
    // The image is complete before the file is opened, so a failure while building it leaves an
    // existing file untouched.
    const auto data = bytes();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    // One check covers both a file that did not open and a write that failed, since either leaves
    // the stream in a failed state.
    if (!out) {
        throw std::runtime_error(file.string() +
                                 ": cannot write the capture: " + std::strerror(errno));
    }
}

} // namespace hidcfu::sim
