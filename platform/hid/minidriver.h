// What the HID class driver sees of the device below it: the minidriver
// interface. The simulated CFU device implements it; the class driver owns
// report buffering, per-handle queues and everything the filter talks to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <windows.h>

#include "platform/win32/clock.h"

namespace hidcfu::hid {

struct DeviceAttributes {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version_number = 0;
};

// Where a device delivers what it sends up on its own. Callable from any
// platform thread; the class driver copies the bytes before it returns.
class InputReportSink {
public:
    virtual ~InputReportSink() = default;
    // One input report, byte 0 the report id (when the device uses ids).
    virtual void input_report(std::span<const std::uint8_t> report) = 0;
    // Whether a read waits for the next report right now. A device that
    // queues its reports may leave one nobody waits for to the next read,
    // which asks for it (Minidriver::deliver_due_reports), rather than hand
    // it over from a thread of its own the moment it is due. Called with no
    // lock of the sink's held; a sink that cannot tell says true.
    virtual bool awaited() const { return true; }
};

class Minidriver {
public:
    virtual ~Minidriver() = default;
    virtual DeviceAttributes attributes() const = 0;
    virtual std::vector<std::uint8_t> report_descriptor() const = 0;
    // GET_REPORT(feature): report[0] holds the report id; the device fills the
    // whole span (its length is the report's length) or fails. May take
    // platform time (device latency).
    virtual NTSTATUS get_feature(std::span<std::uint8_t> report) = 0;
    // SET_REPORT(output) / interrupt-OUT: report[0] is the report id. Returns
    // once the device has taken the report; its answer, if any, comes later
    // through the sink.
    virtual NTSTATUS set_output_report(std::span<const std::uint8_t> report) = 0;
    // True when take_output_report never takes platform time and never
    // blocks. The class driver then calls it on the sender's own thread
    // whenever no other device call is queued or under way, sparing every
    // send two hand-offs to its device-call thread and back. A device that
    // can stall a report says false, so that a sender's time-out can still
    // end a send the device is slow to take.
    virtual bool takes_output_reports_at_once() const { return false; }
    // What a device that takes output reports at once says of one.
    struct OutputReportTaken {
        NTSTATUS status = STATUS_SUCCESS;
        // A device that models its bus has the report, but the bus still
        // carries it until this platform time (the end of a control
        // transfer's status stage): the send ends then, and a sender's
        // time-out that comes first still ends it first.
        std::optional<platform::Nanos> done_at;
    };
    // Takes an output report without blocking; only called when
    // takes_output_reports_at_once says so.
    virtual OutputReportTaken take_output_report(std::span<const std::uint8_t> report) {
        return {set_output_report(report), std::nullopt};
    }
    // A read has arrived, or has just been left pending. A device that
    // queues its input reports for a thread of its own sends up, on the
    // caller's thread before returning, those whose time has come and that
    // its thread has not sent yet, so that a reader never waits on a
    // hand-off for a report that is already there. Called with no lock held;
    // a device with no such queue does nothing.
    virtual void deliver_due_reports() {}
    // The class driver attaches when it starts and detaches (nullptr) before
    // it goes away; after attach(nullptr) returns the device calls no sink.
    virtual void attach(InputReportSink* sink) = 0;
};

} // namespace hidcfu::hid
