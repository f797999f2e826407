// One open Linux hidraw node (/dev/hidrawN): the file and the ioctls the
// class driver's hidraw edge needs of it.
//
// Input reports come from read() and output reports go out by write() on the
// node's file descriptor; everything else is an ioctl. The ioctls sit behind
// `HidrawControl` so that a test can put a socketpair where the node would
// be and script what the kernel answers, while reads, writes, poll and the
// hang-up of a device that leaves stay real file-descriptor paths.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace hidcfu::hid {

// What HIDIOCGRAWINFO gives: the bus (BUS_USB is 3) and the ids.
struct HidrawInfo {
    std::uint32_t bus_type = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// The ioctls of a hidraw node. Each returns 0 (or a byte count) on success
// and a negative errno on failure.
class HidrawControl {
public:
    virtual ~HidrawControl() = default;
    virtual int raw_info(int fd, HidrawInfo& info) = 0;
    // HIDIOCGRDESCSIZE, then HIDIOCGRDESC of that size.
    virtual int report_descriptor(int fd, std::vector<std::uint8_t>& descriptor) = 0;
    // HIDIOCGFEATURE(report.size()): report[0] names the report on the way in;
    // returns how many bytes the device filled, report id byte counted.
    virtual int get_feature(int fd, std::span<std::uint8_t> report) = 0;
};

// The kernel's own: ioctl() on the descriptor.
std::shared_ptr<HidrawControl> kernel_hidraw_control();

// Why a node could not be opened or read, so a tool can say what to do.
enum class HidrawFailure {
    no_such_node,  // the path does not exist
    no_permission, // it exists but this user may not read and write it
    not_hidraw,    // it is not a hidraw character device
    io,            // the kernel refused a request on it
};

class HidrawError : public std::runtime_error {
public:
    HidrawError(HidrawFailure failure, const std::string& what)
        : std::runtime_error(what), failure_(failure) {}
    HidrawFailure failure() const { return failure_; }

private:
    HidrawFailure failure_;
};

// Owns the descriptor; moves, never copies.
class HidrawNode {
public:
    // Opens `path` for reading and writing. Throws HidrawError naming the
    // path and, for a refusal, what the kernel said.
    static HidrawNode open(const std::string& path);
    // Adopts an open descriptor (a test's end of a socketpair) with ioctls
    // that `control` answers.
    HidrawNode(int fd, std::string path, std::shared_ptr<HidrawControl> control);
    ~HidrawNode();
    HidrawNode(HidrawNode&& other) noexcept;
    HidrawNode& operator=(HidrawNode&& other) noexcept;
    HidrawNode(const HidrawNode&) = delete;
    HidrawNode& operator=(const HidrawNode&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    HidrawControl& control() const { return *control_; }

    // The ioctls, with errors as HidrawError(io) naming the node.
    HidrawInfo info() const;
    std::vector<std::uint8_t> report_descriptor() const;

private:
    int fd_ = -1;
    std::string path_;
    std::shared_ptr<HidrawControl> control_;
};

} // namespace hidcfu::hid
