// A simulated USB audio device that updates its firmware over CFU, as the
// HID class driver sees it from above: the minidriver of one HID collection.
//
// It behaves like careful CFU firmware so a faulty host shows up: offers are
// judged by version and component, every content packet is checked (flags,
// sequence, length, an accepted offer), data lands at its packet's address in
// a per-component flash image that the last block commits, and after a reset
// the component runs the new version. Whatever a host does that firmware would not expect
// is also written down in `DeviceSummary::protocol_errors`.
//
// Answers are queued, even with zero latency: `set_output_report` only
// queues them, so a host never receives an input report from inside its own
// send, just as with a real bus. The device's own platform thread sends each
// up once it is due; that thread waits only on the platform clock, so virtual
// time stays exact. A read that arrives while an answer is due and not yet
// sent takes it up on the reader's own thread (`deliver_due_reports`), as it
// would find a report already in the host's buffer, instead of waiting for a
// hand-off to that thread; in real time an answer no read waits for is left
// to that read for a moment past its time. Feature reads take their latency inline, on the
// caller's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/hid/minidriver.h"
#include "platform/win32/clock.h"
#include "sim/device_config.h"
#include "sim/flash.h"
#include "sim/traffic_log.h"

namespace hidcfu::sim {

// What the device tells whoever hosts it. Both are called on the device's
// thread with no lock held; neither may destroy the device from inside the
// call (the device's destructor joins that very thread): schedule the
// removal instead.
struct DeviceEvents {
    // The device vanished in the middle of its work (a scripted fault).
    std::function<void()> surprise_removal;
    // The device took a new image and wants to reset: remove it, call
    // `CfuDevice::reboot`, let it arrive again.
    std::function<void()> reset_requested;
};

struct ComponentSummary {
    std::uint8_t id = 0;
    bool configured = true; // false: only an override made the device accept it
    std::uint32_t version = 0;
    std::uint8_t bank = 0;
    // The version of a committed image that runs after the next reset.
    std::optional<std::uint32_t> pending_version;
    // The last image committed to this component's flash.
    std::optional<FlashImage> committed;
    std::optional<std::uint8_t> last_content_status;
    std::uint32_t offers = 0;
    std::uint32_t accepted_offers = 0;
    std::uint32_t packets = 0;
    std::uint64_t bytes = 0; // data bytes written to flash, committed or not
};

// One component offer as the device judged it: what its answer said.
struct OfferRecord {
    std::uint32_t arrival = 1; // resets before the offer, plus one
    std::uint8_t component = 0;
    std::uint32_t version = 0;
    std::uint8_t flags = 0; // offer byte 1
    std::uint8_t status = 0;
    std::uint8_t reason = 0;
};

struct DeviceSummary {
    std::uint32_t version_reads = 0;
    std::uint32_t offer_reports = 0; // offer channel: information, commands, offers
    std::uint32_t offer_information = 0;
    std::uint32_t offers = 0; // component offers
    std::uint32_t content_packets = 0;
    std::uint64_t content_bytes = 0;
    std::uint32_t resets = 0;
    std::optional<std::uint8_t> last_content_status;
    // How many content packets were answered with each status.
    std::map<std::uint8_t, std::uint32_t> content_statuses;
    std::vector<OfferRecord> offers_judged;
    std::vector<ComponentSummary> components;
    std::vector<std::string> protocol_errors;
};

// The report descriptor a device with these reports declares.
std::vector<std::uint8_t> build_report_descriptor(const ReportConfig& reports);

class CfuDevice final : public hid::Minidriver {
public:
    explicit CfuDevice(DeviceConfig config, DeviceEvents events = {});
    ~CfuDevice() override;
    CfuDevice(const CfuDevice&) = delete;
    CfuDevice& operator=(const CfuDevice&) = delete;

    hid::DeviceAttributes attributes() const override;
    std::vector<std::uint8_t> report_descriptor() const override;
    NTSTATUS get_feature(std::span<std::uint8_t> report) override;
    NTSTATUS set_output_report(std::span<const std::uint8_t> report) override;
    // With no report to stall, a report is taken the moment it is given;
    // over a link its send then ends with the transfer's status stage.
    bool takes_output_reports_at_once() const override;
    OutputReportTaken take_output_report(std::span<const std::uint8_t> report) override;
    void attach(hid::InputReportSink* sink) override;
    void deliver_due_reports() override;

    // The reset the device asked for, or a power cycle: committed images
    // start running, unfinished streams and queued answers are gone, and a
    // removed device is back. Call while no class driver is attached.
    void reboot();

    bool removed() const;
    // The device asked for a reset, or will once its reset delay is over,
    // and has not rebooted since.
    bool reset_pending() const;
    const DeviceConfig& config() const { return config_; }
    DeviceSummary summary() const;
    // The summary without a copy of each component's committed image, which
    // is as large as the payload that made it.
    DeviceSummary counters() const;
    // Whether component `id`'s committed image is exactly `image`; false when
    // it has none.
    bool flash_holds(std::uint8_t id, const FlashImage& image) const;
    // A copy of the log as held now.
    TrafficLog traffic() const;
    // The log from entry `from` on: what a watcher has not seen yet, without
    // copying the whole log under the lock the device's own work needs.
    TrafficLog traffic_since(std::size_t from) const;
    // Entries logged so far, including any let go of.
    std::size_t traffic_size() const;
    // A reader that has read the log up to entry `number` and needs none of
    // it again lets go of it, so a long update's log does not grow.
    void forget_traffic_before(std::size_t number);
    // Hands the held log over without a copy; later entries go on numbering
    // after it.
    TrafficLog take_traffic();
    // The version report body the device would answer with now.
    std::vector<std::uint8_t> version_report_body() const;

private:
    struct ComponentState {
        ComponentConfig firmware;
        bool configured = true;
        std::optional<std::uint32_t> pending_version;
        ComponentFlash flash;
        std::optional<std::uint8_t> last_content_status;
        std::uint32_t offers = 0;
        std::uint32_t accepted_offers = 0;
        std::uint32_t packets = 0;
        std::uint64_t bytes = 0;
    };

    // The offer the device accepted and, once packets flow, its stream.
    struct AcceptedOffer {
        std::uint8_t component = 0;
        std::uint32_t version = 0;
        std::uint8_t flags = 0;
        bool streaming = false;
        std::uint16_t next_sequence = 1;
    };

    enum class NoticeKind { report, removal, reset };
    struct Notice {
        Nanos due = 0;
        NoticeKind kind = NoticeKind::report;
        std::vector<std::uint8_t> report;
    };

    // Built while the state lock is held, queued before it is released, so
    // answers leave in the order the reports came in.
    struct Pending {
        std::vector<Notice> notices;
        bool removal = false;
    };

    void run();
    void queue(Pending pending);
    // The delivery lock is held.
    bool leaves_to_the_next_read(const Notice& notice) const;
    bool left_to_the_next_read(const Pending& pending) const;
    // Logs an answer and hands it to the sink; no lock held.
    void send_up(hid::InputReportSink* sink, const Notice& notice);

    NTSTATUS on_offer_report(std::span<const std::uint8_t> report, Nanos now, Pending& out);
    NTSTATUS on_content_report(std::span<const std::uint8_t> report, Nanos now, Pending& out);
    void judge_offer(std::span<const std::uint8_t> body, std::uint8_t& status,
                     std::uint8_t& reason);
    std::uint8_t check_content(std::span<const std::uint8_t> body, std::uint32_t packet_index);
    void answer(std::vector<std::uint8_t> report, Nanos latency, const Fault* fault, Nanos now,
                Pending& out);
    Nanos answer_due(Nanos latency, const Fault* fault, Nanos now) const;
    Nanos claim_poll(Nanos due);
    void request_reset(Nanos answered, Pending& out);
    void abort_stream();
    void remove_now(Nanos now, Pending& out);
    void note(std::string message);
    void log(Nanos time, TrafficKind kind, std::span<const std::uint8_t> report);
    const Fault* fault_at(FaultChannel channel, std::uint32_t index) const;
    ComponentState* component(std::uint8_t id);
    ComponentState& component_or_add(std::uint8_t id);
    std::vector<std::uint8_t> version_body_locked() const;
    DeviceSummary summary_locked(bool with_images) const;

    const DeviceConfig config_;
    const DeviceEvents events_;
    const std::vector<std::uint8_t> descriptor_;

    // Model state: the firmware, its counters and logs.
    mutable std::mutex state_mutex_;
    std::vector<ComponentState> components_;
    std::optional<AcceptedOffer> offer_;
    bool transaction_open_ = false;
    bool offer_list_open_ = false;
    bool committed_in_transaction_ = false;
    bool force_reset_ = false; // an image offered with force-immediate-reset just completed
    bool gone_ = false;
    bool reset_pending_ = false;
    std::uint32_t exchange_count_ = 0;
    std::uint32_t packet_count_ = 0;
    std::uint32_t version_read_count_ = 0;
    // Over a link: the last poll of the interrupt-IN endpoint an answer took.
    std::optional<Nanos> last_poll_;
    DeviceSummary counters_;
    TrafficLog traffic_;

    // Delivery state, under a lock of its own that is never held while the
    // state lock is taken (the state lock may be held while this one is).
    std::mutex delivery_mutex_;
    std::deque<Notice> notices_;
    hid::InputReportSink* sink_ = nullptr;
    // The thread handing a notice on with no lock held (the device's own or
    // a reader's); none while nobody is.
    std::thread::id deliverer_;
    // The device's thread waits for a read to take up the answer in front.
    bool in_grace_ = false;
    bool stopping_ = false;
    platform::WaitList wake_;
    platform::WaitList delivered_;
    std::thread thread_;
};

} // namespace hidcfu::sim
