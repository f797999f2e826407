/*
 * Opens hidraw nodes, owns their descriptors and issues the hidraw ioctls. Opening a path checks
 * that it really is a hidraw node, then switches it to blocking mode before handing it out. A node
 * makes its ioctls through a HidrawControl, which reports failure as a negative errno value; the
 * node's own methods turn that into a HidrawError with the path in its text.
 */
#include "platform/hid/hidraw_node.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace hidcfu::hid {

namespace {

// Folds the -1 and errno pair into one value. It has to wrap the ioctl directly, before another
// call can change errno.
int ioctl_result(int result) {
    return result < 0 ? -errno : result;
}

class KernelControl final : public HidrawControl {
public:
    int raw_info(int fd, HidrawInfo& info) override {
        hidraw_devinfo raw{};
        const int result = ioctl_result(::ioctl(fd, HIDIOCGRAWINFO, &raw));
        if (result >= 0) {
            info.bus_type = raw.bustype;
            // The kernel struct holds the ids as signed 16-bit values: 0xC0F0 arrives as -16144,
            // and the cast restores 49392.
            info.vendor_id = static_cast<std::uint16_t>(raw.vendor);
            info.product_id = static_cast<std::uint16_t>(raw.product);
        }
        return result;
    }

    int report_descriptor(int fd, std::vector<std::uint8_t>& descriptor) override {
        int size = 0;
        if (const int result = ioctl_result(::ioctl(fd, HIDIOCGRDESCSIZE, &size)); result < 0) {
            return result;
        }
        // hidraw_report_descriptor is a fixed block of the largest size the
        // kernel hands out; the size ioctl says how much of it is the device's.
        auto raw = std::make_unique<hidraw_report_descriptor>();
        // An input to the next ioctl: the kernel reads it to learn how many bytes to copy into
        // value.
        raw->size = static_cast<std::uint32_t>(size);
        if (const int result = ioctl_result(::ioctl(fd, HIDIOCGRDESC, raw.get())); result < 0) {
            return result;
        }
        // The clamp keeps the copy inside the fixed value array whatever size says.
        const std::size_t count = std::min<std::size_t>(raw->size, HID_MAX_DESCRIPTOR_SIZE);
        descriptor.assign(raw->value, raw->value + count);
        return 0;
    }

    int get_feature(int fd, std::span<std::uint8_t> report) override {
        // The buffer length is encoded in the request number itself. Byte 0 must hold the report
        // id on entry; on success the result is the number of bytes read.
        return ioctl_result(::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data()));
    }
};

std::string errno_text(int error) {
    return std::strerror(error);
}

} // namespace

std::shared_ptr<HidrawControl> kernel_hidraw_control() {
    // KernelControl has no state, so all nodes opened here share one instance, created on first
    // use.
    static const std::shared_ptr<HidrawControl> control = std::make_shared<KernelControl>();
    return control;
}

HidrawNode HidrawNode::open(const std::string& path) {
    // Opened without blocking, so a path that names a FIFO or some other
    // device cannot hold us before it is found not to be a hidraw node.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the message strings may change errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw HidrawError(HidrawFailure::no_such_node, path + ": no such device node");
        }
        if (error == EACCES || error == EPERM) {
            throw HidrawError(HidrawFailure::no_permission,
                              path + ": permission denied (reading and writing it is needed)");
        }
        throw HidrawError(HidrawFailure::io, path + ": cannot be opened: " + errno_text(error));
    }
    // The node owns fd from here on, so each throw below closes it through the destructor.
    HidrawNode node(fd, path, kernel_hidraw_control());
    struct stat status {};
    HidrawInfo info;
    // fstat examines the file actually opened, even if the path has since come to name another.
    // Being a character device is not enough: the hidraw ioctl must succeed too, and its info is
    // then discarded.
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) ||
        node.control().raw_info(fd, info) < 0) {
        throw HidrawError(HidrawFailure::not_hidraw, path + ": not a hidraw device node");
    }
    // Reads wait in poll; the write of an output report blocks until the
    // kernel has taken it, which is when a send is over.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw HidrawError(HidrawFailure::io,
                          path + ": cannot be set to blocking writes: " + errno_text(errno));
    }
    return node;
}

HidrawNode::HidrawNode(int fd, std::string path, std::shared_ptr<HidrawControl> control)
    : fd_(fd), path_(std::move(path)), control_(std::move(control)) {}

HidrawNode::~HidrawNode() {
    // A node that was moved from holds -1 and closes nothing.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source is left with fd -1 and a null control, so it may be destroyed or assigned to, but its
// ioctl methods must not be called.
HidrawNode::HidrawNode(HidrawNode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      control_(std::move(other.control_)) {}

HidrawNode& HidrawNode::operator=(HidrawNode&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        control_ = std::move(other.control_);
    }
    return *this;
}

HidrawInfo HidrawNode::info() const {
    HidrawInfo info;
    if (const int result = control_->raw_info(fd_, info); result < 0) {
        // result is a negated errno value, so it is negated again for the message text.
        throw HidrawError(HidrawFailure::io,
                          path_ + ": HIDIOCGRAWINFO failed: " + errno_text(-result));
    }
    return info;
}

std::vector<std::uint8_t> HidrawNode::report_descriptor() const {
    std::vector<std::uint8_t> descriptor;
    if (const int result = control_->report_descriptor(fd_, descriptor); result < 0) {
        throw HidrawError(HidrawFailure::io,
                          path_ + ": reading the report descriptor failed: " + errno_text(-result));
    }
    return descriptor;
}

} // namespace hidcfu::hid
