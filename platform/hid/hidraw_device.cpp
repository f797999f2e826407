#include "platform/hid/hidraw_device.h"

#include <ntstatus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "platform/hid/descriptor_parser.h"

namespace hidcfu::hid {

namespace {

// The kernel's largest HID report buffer: a read this long never cuts a
// report short.
constexpr std::size_t kMaxReadBytes = 16384;

} // namespace

HidrawDevice::HidrawDevice(HidrawNode node, std::uint16_t version_number, HidrawEvents events)
    : node_(std::move(node)), info_(node_.info()), version_number_(version_number),
      descriptor_(node_.report_descriptor()), events_(std::move(events)) {
    // Virtual time would jump past a reader blocked in the kernel, where it
    // cannot see it: a run over a real node says so instead of going wrong.
    if (platform::clock_mode() != platform::ClockMode::real) {
        throw std::logic_error(node_.path() + ": the hidraw edge runs in real time only");
    }
    // A descriptor that does not parse is refused by the class driver at
    // start, with the parser's reason; until then ids are assumed.
    const ParseResult parsed = parse_report_descriptor(descriptor_);
    if (const auto* descriptor = std::get_if<ParsedDescriptor>(&parsed)) {
        uses_report_ids_ = descriptor->uses_report_ids;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        throw HidrawError(HidrawFailure::io, node_.path() +
                                                 ": cannot make the reader's wake-up descriptor: " +
                                                 std::strerror(errno));
    }
    reader_ = std::thread([this] { read_reports(); });
}

HidrawDevice::~HidrawDevice() {
    const std::uint64_t one = 1;
    // The reader wakes on this whatever the node does; eventfd writes of
    // 8 bytes never fall short.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) {
        reader_.join();
    }
    ::close(wake_fd_);
}

bool HidrawDevice::gone() const {
    std::lock_guard lock(state_mutex_);
    return gone_;
}

DeviceAttributes HidrawDevice::attributes() const {
    return {info_.vendor_id, info_.product_id, version_number_};
}

std::vector<std::uint8_t> HidrawDevice::node_buffer(std::span<const std::uint8_t> report) const {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(report.size() + 1);
    if (!uses_report_ids_) {
        buffer.push_back(0);
    }
    buffer.insert(buffer.end(), report.begin(), report.end());
    return buffer;
}

NTSTATUS HidrawDevice::failure_status(int error) {
    if (error == ENODEV) {
        // Only a node whose device is gone says this; the reader's poll
        // sees the hang-up too, but the call need not wait for it.
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS HidrawDevice::get_feature(std::span<std::uint8_t> report) {
    if (gone() || report.empty()) {
        return report.empty() ? STATUS_INVALID_PARAMETER : STATUS_DEVICE_NOT_CONNECTED;
    }
    std::vector<std::uint8_t> buffer = node_buffer(report);
    const int result = node_.control().get_feature(node_.fd(), buffer);
    if (result < 0) {
        return failure_status(-result);
    }
    // The node's buffer has the id byte first either way; the report keeps
    // its own id byte, or has none. A device may answer with fewer bytes
    // than the report declares: the rest stays as the class driver gave it.
    const std::size_t filled = std::min(static_cast<std::size_t>(result), buffer.size());
    const std::size_t data_at = uses_report_ids_ ? 1 : 0;
    if (filled > 1) {
        std::memcpy(report.data() + data_at, buffer.data() + 1, filled - 1);
    }
    log(HidrawTrafficKind::feature_read, buffer);
    return STATUS_SUCCESS;
}

NTSTATUS HidrawDevice::set_output_report(std::span<const std::uint8_t> report) {
    if (gone()) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const std::vector<std::uint8_t> buffer = node_buffer(report);
    // Logged before the write: a device can answer before write() returns,
    // and its answer must come after the report in the log.
    log(HidrawTrafficKind::output_sent, buffer);
    ssize_t written = 0;
    do {
        written = ::write(node_.fd(), buffer.data(), buffer.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(buffer.size())) {
        return STATUS_SUCCESS;
    }
    const int error = written < 0 ? errno : 0;
    log(HidrawTrafficKind::output_failed, buffer);
    return written < 0 ? failure_status(error) : STATUS_UNSUCCESSFUL;
}

void HidrawDevice::attach(InputReportSink* sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = sink;
}

std::vector<HidrawTrafficEntry> HidrawDevice::traffic_since(std::size_t from) const {
    std::lock_guard lock(state_mutex_);
    if (from >= traffic_.size()) {
        return {};
    }
    return {traffic_.begin() + static_cast<std::ptrdiff_t>(from), traffic_.end()};
}

void HidrawDevice::log(HidrawTrafficKind kind, std::span<const std::uint8_t> report) {
    HidrawTrafficEntry entry{platform::now(), kind, {report.begin(), report.end()}};
    std::lock_guard lock(state_mutex_);
    traffic_.push_back(std::move(entry));
}

void HidrawDevice::deliver(std::span<const std::uint8_t> report) {
    log(HidrawTrafficKind::input_received,
        uses_report_ids_ ? std::vector<std::uint8_t>(report.begin(), report.end())
                         : node_buffer(report));
    std::lock_guard lock(sink_mutex_);
    if (sink_ != nullptr) {
        sink_->input_report(report);
    }
}

void HidrawDevice::leave() {
    {
        std::lock_guard lock(state_mutex_);
        if (gone_) {
            return;
        }
        gone_ = true;
    }
    if (events_.removed) {
        events_.removed();
    }
}

void HidrawDevice::read_reports() {
    std::vector<std::uint8_t> buffer(kMaxReadBytes);
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{node_.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            leave(); // nothing more can be read from it
            return;
        }
        if (fds[1].revents != 0) {
            return; // stopping
        }
        // Reports the kernel still holds are read before a hang-up counts.
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t count = ::read(node_.fd(), buffer.data(), buffer.size());
            if (count > 0) {
                deliver({buffer.data(), static_cast<std::size_t>(count)});
                continue;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // End of file, or the node refuses reads (ENODEV and EIO: the
            // device is gone): no report can come from it again.
            leave();
            return;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            leave();
            return;
        }
    }
}

} // namespace hidcfu::hid
