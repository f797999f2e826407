// One device slot of the kernel's user-space HID driver: an open /dev/uhid.
//
// Each open of /dev/uhid can hold one HID device at a time. `create` makes
// the kernel add it (the HID core parses its report descriptor, hid-generic
// binds it, hidraw gives it a node), `destroy` removes it again the way an
// unplug would, and a new `create` on the same slot is a new arrival. What
// the kernel asks of the device (feature reads, output reports, open and
// close of its nodes) comes back as events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hid/minidriver.h"

namespace hidcfu::sim {

// /dev/uhid cannot be used, or the kernel refused a request. One line.
class UhidError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The node could not be opened at all (missing module, no permission): not
// a fault of the scenario, the machine has to be set up first.
class UhidUnavailable : public UhidError {
public:
    using UhidError::UhidError;
};

inline constexpr const char* kUhidNode = "/dev/uhid";

// How the device introduces itself to the kernel.
struct UhidIdentity {
    std::string name;          // HID_NAME, at most 127 bytes kept
    std::string physical_path; // HID_PHYS: where it sits, stable across resets
    std::string unique_id;     // HID_UNIQ: its serial, stable across resets
    hid::DeviceAttributes attributes;
};

enum class UhidEventKind {
    start,      // the kernel took the device (a driver bound it)
    stop,       // the kernel let it go
    open,       // somebody opened one of its nodes: the first user
    close,      // the last user closed it
    output,     // an output report (interrupt OUT, or a SET_REPORT the core turned into one)
    get_report, // a GET_REPORT the kernel waits for: answer with reply_get_report
    set_report, // a SET_REPORT the kernel waits for: answer with reply_set_report
    other,      // an event this device has no use for
};

enum class UhidReportType { feature, output, input };

struct UhidEvent {
    UhidEventKind kind = UhidEventKind::other;
    std::uint32_t request = 0; // get_report, set_report: the id the reply names
    std::uint8_t report_id = 0;
    UhidReportType report_type = UhidReportType::output;
    std::vector<std::uint8_t> data; // output, set_report: the report, id first
};

class UhidNode {
public:
    // Opens `path` for reading and writing; throws UhidUnavailable with the
    // remedy when that is impossible.
    explicit UhidNode(const std::filesystem::path& path = kUhidNode);
    ~UhidNode();
    UhidNode(const UhidNode&) = delete;
    UhidNode& operator=(const UhidNode&) = delete;

    // Announces the device on the USB bus. Throws UhidError.
    void create(const UhidIdentity& identity, std::span<const std::uint8_t> descriptor);
    // Removes the device; nothing happens when none is there.
    void destroy();
    bool created() const { return created_; }

    // An input report, id first. Throws UhidError.
    void input(std::span<const std::uint8_t> report);
    // `error` is an errno value, 0 for success; `report` is sent only then.
    void reply_get_report(std::uint32_t request, std::uint16_t error,
                          std::span<const std::uint8_t> report);
    void reply_set_report(std::uint32_t request, std::uint16_t error);

    // Waits up to `timeout_ms` (-1: for ever) for the next event, or until
    // `wake_fd` (an eventfd, -1: none) becomes readable. None on either.
    std::optional<UhidEvent> next_event(int timeout_ms, int wake_fd = -1);

private:
    void write_event(const void* event, std::size_t size, const char* what);

    std::filesystem::path path_;
    int fd_ = -1;
    bool created_ = false;
};

} // namespace hidcfu::sim
