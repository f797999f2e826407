// The HID class driver: what sits between a HID device (a Minidriver) and the
// filter above it. The framework host puts it under the filter as the stack's
// LowerDevice; everything the filter sends down ends up in `dispatch`.
//
// What it does, as the filter and applications see it:
//  - IOCTL_HID_GET_COLLECTION_INFORMATION: HID_COLLECTION_INFORMATION with the
//    preparsed data's size and the device's vendor, product and version.
//  - IOCTL_HID_GET_COLLECTION_DESCRIPTOR: the preparsed data.
//  - IOCTL_HID_GET_FEATURE: byte 0 of the output buffer names the report; the
//    device fills the report's length, the rest of a longer buffer is left.
//  - IOCTL_HID_SET_OUTPUT_REPORT (and writes): byte 0 names the report; the
//    buffer is exactly the report's length.
//  - Reads: one input report each, from the open's own queue, or pending until
//    the device sends one; cancellable.
//  - IOCTL_GET/SET_NUM_DEVICE_INPUT_BUFFERS, IOCTL_HID_FLUSH_QUEUE: the
//    open's queue depth (2 to 512, 32 at open) and emptying it.
//
// Report lengths count the report id byte, as HidP_GetCaps gives them over
// the collection's preparsed data. A device whose descriptor uses no
// report ids still exchanges buffers with a leading 0 byte here; the class
// driver takes it off on the way down and puts it on on the way up. An input
// report under an id the collection does not declare as input goes nowhere;
// one longer than declared is cut to its declared length, a shorter one
// is passed up as it came.
//
// Statuses: a buffer of the wrong size gets STATUS_INVALID_BUFFER_SIZE, a
// report id the collection does not declare STATUS_INVALID_PARAMETER, a
// per-open request on a file that is not open STATUS_INVALID_HANDLE, anything
// after stop (or before start) STATUS_DEVICE_NOT_CONNECTED, a HID request the
// device cannot do STATUS_NOT_SUPPORTED, any other code
// STATUS_INVALID_DEVICE_REQUEST.
//
// Fault sites: "HidClass.Start", "HidClass.Open", "HidClass.GetCollectionInformation",
// "HidClass.GetCollectionDescriptor", "HidClass.GetFeature",
// "HidClass.SetOutputReport", "HidClass.Write", "HidClass.Read",
// "HidClass.SetNumInputBuffers", "HidClass.InputReport" (the report is lost
// on its way into the queues). A failed device call fails its request with
// STATUS_UNSUCCESSFUL, every other site with STATUS_INSUFFICIENT_RESOURCES.
//
// Threads: `dispatch` runs on the sender's thread and never waits for the
// device. Feature reads and output reports go to the device one at a time on
// a device-call thread of the class driver's own and complete there; a
// cancellation (a sender's time-out) completes such a request at once, even
// while the device is still busy with it. Input reports arrive on the
// device's thread, and a pending read completes on that thread; a read asks
// the device first for the reports already due (`deliver_due_reports`), which
// then arrive on the reader's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hidclass.h>
#include <windows.h>

#include "platform/hid/minidriver.h"
#include "platform/wdf/lower_device.h"

namespace hidcfu::hid {

inline constexpr ULONG kDefaultInputBuffers = 32;
inline constexpr ULONG kMinInputBuffers = 2;
inline constexpr ULONG kMaxInputBuffers = 512;

struct ClassDriverStatistics {
    std::uint64_t input_reports = 0;      // reports the device sent up
    std::uint64_t discarded_reports = 0;  // not taken: empty, undeclared id, fault
    std::uint64_t overflowed_reports = 0; // pushed out of a full queue, over all opens
    std::uint64_t completed_reads = 0;    // reads completed with a report
};

class ClassDriver final : public wdf::LowerDevice {
public:
    // Serves top-level collection `collection` (in declaration order) of the
    // device's descriptor; a device with several collections gets one class
    // driver per collection.
    explicit ClassDriver(std::shared_ptr<Minidriver> device, std::size_t collection = 0);
    // Stops first if still started.
    ~ClassDriver() override;
    ClassDriver(const ClassDriver&) = delete;
    ClassDriver& operator=(const ClassDriver&) = delete;

    // Reads the device's report descriptor, builds the collection's preparsed
    // data and starts taking input reports. A descriptor that does not parse
    // (or has no such collection) leaves the driver stopped and returns
    // STATUS_DEVICE_CONFIGURATION_ERROR; `start_error` says why. Starting a
    // started driver is STATUS_INVALID_DEVICE_STATE. A stopped driver may
    // start again (the device came back).
    NTSTATUS start();
    // Detaches from the device, drops every buffered report, completes every
    // pending read and every device call not yet begun with
    // STATUS_CANCELLED, and waits for the device call under way to end.
    // Opens stay known until closed, but every request on them fails from
    // now on.
    void stop();
    bool started() const;
    std::string start_error() const;

    // wdf::LowerDevice
    NTSTATUS open(wdf::FileId file) override;
    void close(wdf::FileId file) override;
    void dispatch(std::shared_ptr<wdf::IoRequest> request) override;

    // What a test or the host session may look at.
    std::vector<std::uint8_t> preparsed_data() const; // empty while stopped
    HID_COLLECTION_INFORMATION collection_information() const;
    std::vector<wdf::FileId> open_files() const;
    // nullopt when `file` is not open.
    std::optional<std::size_t> buffered_reports(wdf::FileId file) const;
    std::optional<std::size_t> pending_reads(wdf::FileId file) const;
    ClassDriverStatistics statistics() const;

    struct Shared; // state shared with cancel routines and the device's sink

private:
    void read(std::shared_ptr<wdf::IoRequest> request);
    void queue_control(std::shared_ptr<wdf::IoRequest> request);

    std::shared_ptr<Minidriver> device_;
    std::size_t collection_;
    std::shared_ptr<Shared> shared_;
};

} // namespace hidcfu::hid
