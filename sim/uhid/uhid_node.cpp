/*
 * Turns calls on one open uhid node into events written to the kernel, and what the kernel sends
 * back into `UhidEvent` values. Opening the node comes first and either yields a usable character
 * device or throws; a device then exists from a successful `create` until `destroy`. Requests that
 * must not fail silently go through `write_event`, which throws on an error or a partial write. In
 * the other direction `next_event` delivers at most one event a call, and the `request` number in
 * it is what the two reply methods need to answer a feature read or a SET_REPORT. The descriptor
 * and the `created_` flag are the state these steps share.
 */
#include "sim/uhid/uhid_node.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hidcfu::sim {
namespace {

std::string system_reason(int error) {
    return std::strerror(error);
}

// N is deduced from the destination array, so each field gets its own limit. For a 128-byte field
// a 200-byte text is cut to 127 bytes and the zero goes to index 127; an empty text just writes
// the zero at index 0.
template <std::size_t N> void copy_text(std::uint8_t (&field)[N], const std::string& text) {
    // The kernel reads each field as a C string of at most N - 1 bytes.
    const std::size_t size = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), size);
    field[size] = 0;
}

// Any value that is neither feature nor input counts as output, so an unknown type raises no error
// here.
UhidReportType report_type(std::uint8_t rtype) {
    switch (rtype) {
    case UHID_FEATURE_REPORT:
        return UhidReportType::feature;
    case UHID_INPUT_REPORT:
        return UhidReportType::input;
    default:
        return UhidReportType::output;
    }
}

} // namespace

UhidNode::UhidNode(const std::filesystem::path& path) : path_(path) {
    // Only the kernel's node takes these writes as requests: anything else
    // (a file named by mistake) would be written into.
    struct stat status {};
    // When this stat fails, the code goes on to the open on purpose: the errno from there picks
    // the message with the right remedy.
    if (::stat(path.c_str(), &status) == 0 && !S_ISCHR(status.st_mode)) {
        throw UhidUnavailable(path.string() +
                              ": not a character device, not the kernel's uhid node");
    }
    // O_NONBLOCK makes a read with nothing queued return EAGAIN, which `next_event` relies on; the
    // waiting is done by poll alone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) {
        // The path may have come to name something else since the first check, so what was
        // actually opened is checked again. The descriptor is closed by hand before the throw
        // because the destructor does not run when a constructor throws.
        struct stat opened {};
        if (::fstat(fd_, &opened) == 0 && S_ISCHR(opened.st_mode)) {
            return;
        }
        ::close(fd_);
        throw UhidUnavailable(path.string() +
                              ": not a character device, not the kernel's uhid node");
    }
    // Saved at once, since building the message strings may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        throw UhidUnavailable(path.string() + ": " + system_reason(error) +
                              ": the kernel's uhid module is not loaded (as root: modprobe uhid)");
    }
    if (error == EACCES || error == EPERM || error == EROFS) {
        throw UhidUnavailable(path.string() + ": " + system_reason(error) +
                              ": emulating a device needs read and write access to it "
                              "(run as root, with the uhid module loaded)");
    }
    throw UhidUnavailable(path.string() + ": cannot be opened: " + system_reason(error));
}

UhidNode::~UhidNode() {
    destroy();
    // Closing the slot would remove a device that is still there anyway.
    ::close(fd_);
}

void UhidNode::write_event(const void* event, std::size_t size, const char* what) {
    const ssize_t written = ::write(fd_, event, size);
    if (written < 0) {
        throw UhidError(path_.string() + ": " + what + " failed: " + system_reason(errno));
    }
    // An event counts as sent only when the kernel took the full size; the remainder is not
    // retried, as a second write would begin a new event.
    if (static_cast<std::size_t>(written) != size) {
        throw UhidError(path_.string() + ": " + what + " was cut short: " +
                        std::to_string(written) + " of " + std::to_string(size) + " bytes taken");
    }
}

void UhidNode::create(const UhidIdentity& identity, std::span<const std::uint8_t> descriptor) {
    if (descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
        throw UhidError(identity.name + ": report descriptor of " +
                        std::to_string(descriptor.size()) + " bytes, the kernel takes at most " +
                        std::to_string(HID_MAX_DESCRIPTOR_SIZE));
    }
    // The event is larger than a thread's stack should carry comfortably.
    auto event = std::make_unique<uhid_event>();
    std::memset(event.get(), 0, sizeof *event);
    event->type = UHID_CREATE2;
    auto& create = event->u.create2;
    copy_text(create.name, identity.name);
    copy_text(create.phys, identity.physical_path);
    copy_text(create.uniq, identity.unique_id);
    // The size check above keeps this cast from losing bits and the copy below inside `rd_data`.
    create.rd_size = static_cast<std::uint16_t>(descriptor.size());
    create.bus = BUS_USB;
    create.vendor = identity.attributes.vendor_id;
    create.product = identity.attributes.product_id;
    create.version = identity.attributes.version_number;
    create.country = 0;
    std::copy(descriptor.begin(), descriptor.end(), create.rd_data);
    write_event(event.get(), sizeof *event, "creating the device");
    // Set only after the write succeeded: if `write_event` throws, `destroy` has nothing to
    // remove.
    created_ = true;
}

// Can be called repeatedly, and ignores a failed write, so the destructor can call it without an
// exception from that path.
void UhidNode::destroy() {
    if (!created_) {
        return;
    }
    created_ = false;
    uhid_event event{};
    event.type = UHID_DESTROY;
    // The slot is going away or being reused; a device the kernel no longer
    // holds has nothing left to remove.
    (void)::write(fd_, &event, sizeof event);
}

void UhidNode::input(std::span<const std::uint8_t> report) {
    // An oversized input report is refused whole, whereas `reply_get_report` shortens one to the
    // limit.
    if (report.size() > UHID_DATA_MAX) {
        throw UhidError("input report of " + std::to_string(report.size()) +
                        " bytes, the kernel takes at most " + std::to_string(UHID_DATA_MAX));
    }
    auto event = std::make_unique<uhid_event>();
    std::memset(event.get(), 0, sizeof *event);
    event->type = UHID_INPUT2;
    event->u.input2.size = static_cast<std::uint16_t>(report.size());
    std::copy(report.begin(), report.end(), event->u.input2.data);
    write_event(event.get(), sizeof *event, "sending an input report");
}

void UhidNode::reply_get_report(std::uint32_t request, std::uint16_t error,
                                std::span<const std::uint8_t> report) {
    auto event = std::make_unique<uhid_event>();
    std::memset(event.get(), 0, sizeof *event);
    event->type = UHID_GET_REPORT_REPLY;
    auto& reply = event->u.get_report_reply;
    reply.id = request;
    reply.err = error;
    // With an error the size stays 0 from the memset and `report` is ignored, so callers may pass
    // an empty span.
    if (error == 0) {
        const std::size_t size = std::min<std::size_t>(report.size(), UHID_DATA_MAX);
        reply.size = static_cast<std::uint16_t>(size);
        std::copy_n(report.begin(), size, reply.data);
    }
    write_event(event.get(), sizeof *event, "answering a feature read");
}

void UhidNode::reply_set_report(std::uint32_t request, std::uint16_t error) {
    uhid_event event{};
    event.type = UHID_SET_REPORT_REPLY;
    event.u.set_report_reply.id = request;
    event.u.set_report_reply.err = error;
    write_event(&event, sizeof event, "answering a SET_REPORT");
}

// An empty result can mean a timeout, a wake-up, an interrupting signal or a read that found
// nothing, so the caller has to check its own stop condition. `wake_fd` is only polled, never
// read: it stays readable until the caller drains it. If both descriptors are ready, the kernel's
// event is returned.
std::optional<UhidEvent> UhidNode::next_event(int timeout_ms, int wake_fd) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return std::nullopt;
        }
        throw UhidError(path_.string() +
                        ": waiting for the kernel failed: " + system_reason(errno));
    }
    if (ready == 0 || (fds[0].revents & POLLIN) == 0) {
        return std::nullopt;
    }
    // Value-initialised, so any part a short read leaves unfilled is zero.
    auto raw = std::make_unique<uhid_event>();
    const ssize_t got = ::read(fd_, raw.get(), sizeof *raw);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return std::nullopt;
        }
        throw UhidError(path_.string() +
                        ": reading the kernel's request failed: " + system_reason(errno));
    }
    if (static_cast<std::size_t>(got) < sizeof raw->type) {
        return std::nullopt;
    }
    UhidEvent event;
    switch (raw->type) {
    case UHID_START:
        event.kind = UhidEventKind::start;
        break;
    case UHID_STOP:
        event.kind = UhidEventKind::stop;
        break;
    case UHID_OPEN:
        event.kind = UhidEventKind::open;
        break;
    case UHID_CLOSE:
        event.kind = UhidEventKind::close;
        break;
    case UHID_OUTPUT: {
        event.kind = UhidEventKind::output;
        const auto& output = raw->u.output;
        event.report_type = report_type(output.rtype);
        // The size comes from the event and may exceed the array: a stated 5000 becomes 4096, the
        // value of UHID_DATA_MAX.
        const std::size_t size = std::min<std::size_t>(output.size, UHID_DATA_MAX);
        event.data.assign(output.data, output.data + size);
        // The id is copied out but also stays as the first byte of `data`; an empty report gets id
        // 0.
        event.report_id = size > 0 ? output.data[0] : 0;
        break;
    }
    case UHID_GET_REPORT:
        event.kind = UhidEventKind::get_report;
        // This number must go back unchanged in the reply, since the kernel matches answers to
        // waiting readers by it. `data` stays empty for this kind.
        event.request = raw->u.get_report.id;
        event.report_id = raw->u.get_report.rnum;
        event.report_type = report_type(raw->u.get_report.rtype);
        break;
    case UHID_SET_REPORT: {
        event.kind = UhidEventKind::set_report;
        const auto& set = raw->u.set_report;
        event.request = set.id;
        event.report_id = set.rnum;
        event.report_type = report_type(set.rtype);
        const std::size_t size = std::min<std::size_t>(set.size, UHID_DATA_MAX);
        event.data.assign(set.data, set.data + size);
        break;
    }
    default:
        event.kind = UhidEventKind::other;
        break;
    }
    return event;
}

} // namespace hidcfu::sim
