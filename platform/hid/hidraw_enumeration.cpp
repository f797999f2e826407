/*
 * Turns libudev and sysfs data into HidrawDeviceInfo records, and waits for hidraw events. The
 * listing and the lookup of a single node differ in how they find the udev device, but both hand
 * it to one shared routine that reads and parses its properties. They make a new udev context per
 * call, while a monitor keeps its own for as long as it lives. Comparing two records needs no udev
 * at all.
 */
#include "platform/hid/hidraw_enumeration.h"

#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hidcfu::hid {

namespace {

// One deleter serves four libudev types: overload resolution picks the unref that matches the
// pointer.
struct UdevDeleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
    void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
template <class T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

UdevPtr<udev> new_udev() {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        throw std::runtime_error(std::string("udev cannot be used: ") + std::strerror(errno));
    }
    return context;
}

// libudev returns null for a property or attribute that is absent, and building a std::string from
// null is undefined behaviour.
std::string text_or_empty(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// A number written in hex, as sysfs and uevents write ids; nullopt for
// anything else.
std::optional<std::uint32_t> hex_number(const std::string& text) {
    // Eight hex digits are 32 bits, so a longer text could exceed the return type.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // The whole text must be consumed: for "12G" strtoul stops after two characters, so the result
    // is nullopt rather than 0x12.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> read_sysfs_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the same empty result as an empty file; callers cannot
    // tell the two apart.
    if (!in) {
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hidraw device `device` as sysfs describes it; nullopt for one that is
// not (or no longer) a hidraw node of a HID device.
std::optional<HidrawDeviceInfo> describe(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    // libudev ties a parent to its child device and hands out no reference of its own, so this
    // pointer stays raw and must not go into a UdevPtr.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    if (node == nullptr || hid == nullptr) {
        return std::nullopt;
    }
    HidrawDeviceInfo info;
    info.node = node;
    info.sys_path = text_or_empty(udev_device_get_syspath(device));
    // HID_ID is "bus:vendor:product", each in hex ("0003:00001209:0000C0F0").
    const std::string id = text_or_empty(udev_device_get_property_value(hid, "HID_ID"));
    const auto first = id.find(':');
    // Without a first colon this becomes npos too, so the single test below covers both colons.
    const auto second = first == std::string::npos ? first : id.find(':', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    const auto bus = hex_number(id.substr(0, first));
    // In the sample id the colons are at 4 and 13, so the vendor is the 8 characters from 5,
    // "00001209", and the product starts at 14.
    const auto vendor = hex_number(id.substr(first + 1, second - first - 1));
    const auto product = hex_number(id.substr(second + 1));
    if (!bus || !vendor || !product) {
        return std::nullopt;
    }
    info.bus_type = *bus;
    // HID_ID pads these ids to eight digits; the low 16 bits are kept, so 00001209 becomes 0x1209.
    info.vendor_id = static_cast<std::uint16_t>(*vendor);
    info.product_id = static_cast<std::uint16_t>(*product);
    info.name = text_or_empty(udev_device_get_property_value(hid, "HID_NAME"));
    info.serial = text_or_empty(udev_device_get_property_value(hid, "HID_UNIQ"));
    info.bus_path = text_or_empty(udev_device_get_property_value(hid, "HID_PHYS"));
    info.report_descriptor =
        read_sysfs_file(text_or_empty(udev_device_get_syspath(hid)) + "/report_descriptor");

    // Must come after the HID values are stored, because it overrides them. A device with no USB
    // parent keeps HID_UNIQ, HID_PHYS and version 0.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
        // The USB device's port path survives a reset; the HID phys names
        // the interface as well, which is the same thing said longer.
        info.bus_path = text_or_empty(udev_device_get_sysname(usb));
        // Replaced only when the attribute exists; otherwise the HID_UNIQ value stands.
        if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) {
            info.serial = serial;
        }
        if (auto version =
                hex_number(text_or_empty(udev_device_get_sysattr_value(usb, "bcdDevice")))) {
            info.version_number = static_cast<std::uint16_t>(*version);
        }
    }
    return info;
}

// The N of "hidrawN", for listing in the kernel's order.
unsigned long node_number(const std::string& node) {
    // For "/dev/hidraw12" the last non-digit is the "w" at 10, so the tail is "12". Comparing
    // numbers puts hidraw2 before hidraw10, which comparing text would not. A name without
    // trailing digits counts as 0.
    const auto digits = node.find_last_not_of("0123456789");
    const std::string tail = digits == std::string::npos ? node : node.substr(digits + 1);
    return tail.empty() ? 0 : std::strtoul(tail.c_str(), nullptr, 10);
}

} // namespace

std::vector<HidrawDeviceInfo> list_hidraw_devices() {
    auto context = new_udev();
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    // The order matters: the subsystem match has to be in place before the scan, which collects
    // what matches.
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        throw std::runtime_error("udev cannot list the hidraw devices");
    }
    std::vector<HidrawDeviceInfo> devices;
    udev_list_entry* entry = nullptr;
    // The entries belong to the enumerator, which therefore has to outlive this loop. An entry's
    // name is the device's sysfs path.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) {
            continue; // gone between the scan and now
        }
        if (auto info = describe(device.get())) {
            devices.push_back(std::move(*info));
        }
    }
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        return node_number(a.node) < node_number(b.node);
    });
    return devices;
}

std::optional<HidrawDeviceInfo> describe_hidraw_node(const std::string& node) {
    struct stat status {};
    // stat follows symbolic links, so a link to a node works. The device number used below has
    // meaning only for a device file.
    if (::stat(node.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        return std::nullopt;
    }
    auto context = new_udev();
    UdevPtr<udev_device> device(udev_device_new_from_devnum(context.get(), 'c', status.st_rdev));
    // Other character devices have a udev entry as well, so the subsystem decides whether this is
    // a hidraw node.
    if (!device || text_or_empty(udev_device_get_subsystem(device.get())) != "hidraw") {
        return std::nullopt;
    }
    return describe(device.get());
}

bool same_device(const HidrawDeviceInfo& original, const HidrawDeviceInfo& candidate) {
    if (original.vendor_id != candidate.vendor_id || original.product_id != candidate.product_id ||
        original.bus_path != candidate.bus_path) {
        return false;
    }
    // The test is one-sided: an original without a serial accepts a candidate with serial "A1",
    // but with the two swapped the answer is false. Pass the device that left first.
    return original.serial.empty() || original.serial == candidate.serial;
}

// Keeps the libudev types out of the header. Members are destroyed in reverse order, so the
// monitor goes before its context.
struct HidrawMonitor::Impl {
    UdevPtr<udev> context;
    UdevPtr<udev_monitor> monitor;
};

HidrawMonitor::HidrawMonitor() : impl_(std::make_unique<Impl>()) {
    impl_->context = new_udev();
    // Without udevd (a minimal system) only the kernel's events come.
    const bool udevd_runs = ::access("/run/udev/control", F_OK) == 0;
    impl_->monitor.reset(
        udev_monitor_new_from_netlink(impl_->context.get(), udevd_runs ? "udev" : "kernel"));
    // The filter is installed before receiving starts, so no event of another subsystem is queued
    // in between.
    if (!impl_->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor.get(), "hidraw", nullptr) <
            0 ||
        udev_monitor_enable_receiving(impl_->monitor.get()) < 0) {
        throw std::runtime_error("udev cannot watch hidraw devices arrive and leave");
    }
}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
HidrawMonitor::~HidrawMonitor() = default;

bool HidrawMonitor::wait(std::chrono::milliseconds timeout) {
    pollfd fd{udev_monitor_get_fd(impl_->monitor.get()), POLLIN, 0};
    // A negative timeout is raised to 0, since poll would take it as waiting without end.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    // Covers a time-out and a failed poll alike, including one cut short by a signal, so false can
    // come before the timeout has passed.
    if (ready <= 0) {
        return false;
    }
    bool any = false;
    // Every event queued so far: the caller looks at the nodes afresh.
    while (UdevPtr<udev_device> device{udev_monitor_receive_device(impl_->monitor.get())}) {
        any = true;
    }
    // Still false when poll woke but the monitor yielded no device.
    return any;
}

} // namespace hidcfu::hid
