// A HID device for tests that sit the real HID class driver under the filter:
// it declares whatever descriptor a test builds, answers feature reads from a
// table or a handler, records output reports, and sends input reports when
// the test says so, at once or at an exact platform time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/hid/minidriver.h"
#include "platform/win32/clock.h"

namespace hidcfu::testing {

class ScriptedMinidriver final : public hid::Minidriver {
public:
    using Report = std::vector<std::uint8_t>;
    // Answers a feature read in place of the table; may take platform time.
    using FeatureHandler = std::function<NTSTATUS(std::span<std::uint8_t> report)>;
    // Sees every output report after it was recorded.
    using OutputHandler = std::function<void(std::span<const std::uint8_t> report)>;

    ScriptedMinidriver(hid::DeviceAttributes attributes, Report descriptor);
    // Waits for every scheduled input report to be delivered or dropped.
    ~ScriptedMinidriver() override;
    ScriptedMinidriver(const ScriptedMinidriver&) = delete;
    ScriptedMinidriver& operator=(const ScriptedMinidriver&) = delete;

    hid::DeviceAttributes attributes() const override { return attributes_; }
    Report report_descriptor() const override { return descriptor_; }
    NTSTATUS get_feature(std::span<std::uint8_t> report) override;
    NTSTATUS set_output_report(std::span<const std::uint8_t> report) override;
    void attach(hid::InputReportSink* sink) override;

    // The whole report (id in byte 0) a feature read of that id returns;
    // a read of an id without an entry fails with STATUS_UNSUCCESSFUL.
    void set_feature(Report report);
    void set_feature_handler(FeatureHandler handler);
    void set_output_handler(OutputHandler handler);
    void set_output_status(NTSTATUS status);

    // Hands an input report to the class driver now, on the calling thread.
    // False when no class driver is attached.
    bool send_input(std::span<const std::uint8_t> report);
    // Sends an input report from a thread of its own once platform time
    // reaches `at`.
    void send_input_at(platform::Nanos at, Report report);

    std::vector<Report> outputs() const;
    std::vector<Report> feature_reads() const;
    bool attached() const;

private:
    const hid::DeviceAttributes attributes_;
    const Report descriptor_;

    mutable std::mutex mutex_; // never held while calling the sink or a handler
    std::map<std::uint8_t, Report> features_;
    FeatureHandler feature_handler_;
    OutputHandler output_handler_;
    NTSTATUS output_status_ = STATUS_SUCCESS;
    std::vector<Report> outputs_;
    std::vector<Report> feature_reads_;
    std::vector<std::thread> deliveries_;

    // Held across each call into the sink, so that once attach(nullptr)
    // returns no report reaches the class driver any more.
    mutable std::mutex sink_mutex_;
    hid::InputReportSink* sink_ = nullptr;
};

} // namespace hidcfu::testing
