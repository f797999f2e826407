/*
 * Plays a HID device whose answers a test sets up beforehand: the calls that come down to it are
 * logged and answered from stored state, and input reports go back up through the attached sink.
 * One mutex guards the tables, logs, handlers and delivery threads, another the sink pointer.
 * Handlers are copied under the first lock and run after it is released, so they may call back
 * into this object.
 */
#include "tests/support/scripted_minidriver.h"

#include <algorithm>
#include <utility>

namespace hidcfu::testing {

ScriptedMinidriver::ScriptedMinidriver(hid::DeviceAttributes attributes, Report descriptor)
    : attributes_(attributes), descriptor_(std::move(descriptor)) {}

ScriptedMinidriver::~ScriptedMinidriver() {
    // Joined with the lock released: a delivery runs the sink, and a call coming back from there
    // may need this mutex to finish.
    std::vector<std::thread> deliveries;
    {
        std::lock_guard lock(mutex_);
        deliveries.swap(deliveries_);
    }
    for (auto& delivery : deliveries) {
        platform::join_thread(delivery);
    }
}

NTSTATUS ScriptedMinidriver::get_feature(std::span<std::uint8_t> report) {
    FeatureHandler handler;
    Report answer;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        // Logged before the answer overwrites the buffer, so the log shows what was asked, with
        // the id in byte 0.
        feature_reads_.emplace_back(report.begin(), report.end());
        handler = feature_handler_;
        if (!report.empty()) {
            auto entry = features_.find(report[0]);
            if (entry != features_.end()) {
                answer = entry->second;
                found = true;
            }
        }
    }
    if (handler) {
        return handler(report);
    }
    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    // A 3-byte answer in an 8-byte buffer leaves five zeros behind it; a longer answer is cut to
    // the buffer.
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    std::copy_n(answer.begin(), std::min(answer.size(), report.size()), report.begin());
    return STATUS_SUCCESS;
}

NTSTATUS ScriptedMinidriver::set_output_report(std::span<const std::uint8_t> report) {
    OutputHandler handler;
    NTSTATUS status;
    {
        std::lock_guard lock(mutex_);
        outputs_.emplace_back(report.begin(), report.end());
        handler = output_handler_;
        // Read before the handler runs, so a handler that calls set_output_status changes the
        // result from the next report on, not this one's.
        status = output_status_;
    }
    if (handler) {
        handler(report);
    }
    return status;
}

void ScriptedMinidriver::attach(hid::InputReportSink* sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = sink;
}

void ScriptedMinidriver::set_feature(Report report) {
    std::lock_guard lock(mutex_);
    // An empty report is filed under id 0, and a read of id 0 then succeeds with zeros.
    const std::uint8_t id = report.empty() ? 0 : report[0];
    features_[id] = std::move(report);
}

void ScriptedMinidriver::set_feature_handler(FeatureHandler handler) {
    std::lock_guard lock(mutex_);
    feature_handler_ = std::move(handler);
}

void ScriptedMinidriver::set_output_handler(OutputHandler handler) {
    std::lock_guard lock(mutex_);
    output_handler_ = std::move(handler);
}

void ScriptedMinidriver::set_output_status(NTSTATUS status) {
    std::lock_guard lock(mutex_);
    output_status_ = status;
}

bool ScriptedMinidriver::send_input(std::span<const std::uint8_t> report) {
    // The mutex is not recursive: the sink must not call attach, attached or send_input on this
    // thread.
    std::lock_guard lock(sink_mutex_);
    if (sink_ == nullptr) {
        return false;
    }
    sink_->input_report(report);
    return true;
}

void ScriptedMinidriver::send_input_at(platform::Nanos at, Report report) {
    auto delivery = platform::spawn_thread([this, at, report = std::move(report)] {
        platform::sleep_until(at);
        (void)send_input(report);
    });
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(delivery));
}

std::vector<ScriptedMinidriver::Report> ScriptedMinidriver::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

std::vector<ScriptedMinidriver::Report> ScriptedMinidriver::feature_reads() const {
    std::lock_guard lock(mutex_);
    return feature_reads_;
}

bool ScriptedMinidriver::attached() const {
    std::lock_guard lock(sink_mutex_);
    return sink_ != nullptr;
}

} // namespace hidcfu::testing
