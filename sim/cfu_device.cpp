#include "sim/cfu_device.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "formats/offer.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {
namespace {

// How long past its time, in real time, an answer that no read waits for
// may stay with the device for the host's next read to take up: far less
// than any latency a device or bus adds, far more than a host takes from
// its send to its read.
constexpr Nanos kUnawaitedAnswerGrace = 100'000;

std::vector<std::uint8_t> zero_extended(std::span<const std::uint8_t> report, std::size_t size) {
    // The body after the report id, as firmware sees it in a buffer of its
    // report's size: a short report reads as zeros past its end.
    std::vector<std::uint8_t> body(size, 0);
    if (report.size() > 1) {
        std::copy_n(report.begin() + 1, std::min(report.size() - 1, size), body.begin());
    }
    return body;
}

std::uint32_t report_length(const ExtraReport& extra) {
    return extra.buttons ? (extra.count + 7u) / 8u + 1u : extra.count + 1u;
}

const ExtraReport* find_extra(const ReportConfig& reports, ReportType type, std::uint8_t id) {
    for (const auto& extra : reports.extra) {
        if (extra.type == type && extra.id == id) {
            return &extra;
        }
    }
    return nullptr;
}

void declare_main(hid::DescriptorBuilder& builder, ReportType type, std::uint32_t flags) {
    switch (type) {
    case ReportType::input:
        builder.input(flags);
        break;
    case ReportType::output:
        builder.output(flags);
        break;
    case ReportType::feature:
        builder.feature(flags);
        break;
    }
}

} // namespace

std::vector<std::uint8_t> build_report_descriptor(const ReportConfig& reports) {
    if (reports.raw_descriptor) {
        return *reports.raw_descriptor;
    }
    hid::DescriptorBuilder builder;
    builder.usage_page(reports.layout.usage_page)
        .usage(reports.layout.collection_usage)
        .collection(hid::kCollectionApplication);
    hid::append_cfu_reports(builder, reports.layout);
    for (const auto& extra : reports.extra) {
        if (extra.buttons) {
            // Push/pop keeps the 8-bit value state of the CFU reports intact
            // for any value report declared after the buttons.
            builder.push()
                .report_id(extra.id)
                .usage_page(0x09)
                .usage_minimum(1)
                .usage_maximum(extra.count)
                .logical_minimum(0)
                .logical_maximum(1)
                .report_size(1)
                .report_count(extra.count);
            declare_main(builder, extra.type, hid::kDataVarAbs);
            if (const std::uint32_t padding = (8 - extra.count % 8) % 8; padding != 0) {
                builder.report_count(padding);
                declare_main(builder, extra.type, hid::kMainConstant);
            }
            builder.pop();
        } else {
            builder.report_id(extra.id).usage(extra.usage).report_count(extra.count);
            declare_main(builder, extra.type, hid::kDataVarAbs);
        }
    }
    builder.end_collection();
    return builder.bytes();
}

CfuDevice::CfuDevice(DeviceConfig config, DeviceEvents events)
    : config_(std::move(config)), events_(std::move(events)),
      descriptor_(build_report_descriptor(config_.reports)) {
    for (const auto& firmware : config_.components) {
        ComponentState state;
        state.firmware = firmware;
        components_.push_back(std::move(state));
    }
    thread_ = platform::spawn_thread([this] { run(); });
}

CfuDevice::~CfuDevice() {
    {
        auto delivery = platform::lock_state(delivery_mutex_);
        stopping_ = true;
        wake_.wake_all();
    }
    // The thread may still be inside a delivery that waits in platform time
    // (a host's handler); joining through the clock lets that time pass.
    platform::join_thread(thread_);
}

hid::DeviceAttributes CfuDevice::attributes() const {
    return {config_.vendor_id, config_.product_id, config_.version_number};
}

std::vector<std::uint8_t> CfuDevice::report_descriptor() const {
    return descriptor_;
}

void CfuDevice::attach(hid::InputReportSink* sink) {
    auto delivery = platform::lock_state(delivery_mutex_);
    sink_ = sink;
    // Detaching promises that no sink call is under way once we return; the
    // thread that delivers may itself detach from inside its delivery.
    while (sink == nullptr && deliverer_ != std::thread::id{} &&
           deliverer_ != std::this_thread::get_id()) {
        platform::block(delivery, delivered_, std::nullopt);
    }
}

bool CfuDevice::removed() const {
    std::lock_guard state(state_mutex_);
    return gone_;
}

bool CfuDevice::reset_pending() const {
    std::lock_guard state(state_mutex_);
    return reset_pending_;
}

// ---------------------------------------------------------------------------
// Delivery

void CfuDevice::run() {
    auto delivery = platform::lock_state(delivery_mutex_);
    while (!stopping_) {
        if (deliverer_ != std::thread::id{}) {
            // A reader is taking up what is due; what is left goes on from
            // where it stops.
            platform::block(delivery, {&wake_, &delivered_}, std::nullopt);
            continue;
        }
        if (notices_.empty()) {
            platform::block(delivery, wake_, std::nullopt);
            continue;
        }
        const Nanos due = notices_.front().due;
        // A deadline already passed returns at once, so a zero-latency
        // answer leaves without time moving. The end of a latency is
        // something the device does at that moment, not a wait giving up: a
        // host whose wait ends at the same instant sees the answer first.
        if (platform::block(delivery, wake_, due, platform::Deadline::wake_up)) {
            continue; // something changed: new notice, stop, reboot
        }
        if (deliverer_ != std::thread::id{} || notices_.empty() || notices_.front().due > due) {
            continue;
        }
        if (leaves_to_the_next_read(notices_.front())) {
            // Only real time waits here, so the rank of its end does not
            // matter; as a time-out it does not wake early to spin to it.
            in_grace_ = true;
            platform::block(delivery, wake_, due + kUnawaitedAnswerGrace);
            in_grace_ = false;
            continue;
        }
        Notice notice = std::move(notices_.front());
        notices_.pop_front();
        hid::InputReportSink* sink = sink_;
        deliverer_ = std::this_thread::get_id();
        delivery.unlock();

        switch (notice.kind) {
        case NoticeKind::report:
            send_up(sink, notice);
            break;
        case NoticeKind::removal:
            if (events_.surprise_removal) {
                events_.surprise_removal();
            }
            break;
        case NoticeKind::reset:
            if (events_.reset_requested) {
                events_.reset_requested();
            }
            break;
        }

        delivery.lock();
        deliverer_ = {};
        delivered_.wake_all();
    }
}

bool CfuDevice::leaves_to_the_next_read(const Notice& notice) const {
    // In virtual time every answer leaves at its very instant, so a run is
    // the same whichever thread gets there. In real time an answer nobody
    // waits for yet is left a moment to the read the host is about to make,
    // which then takes it up on its own thread; handed over from here, the
    // two threads would meet over the same state on two processors every
    // exchange.
    return notice.kind == NoticeKind::report &&
           platform::clock_mode() == platform::ClockMode::real && sink_ != nullptr &&
           platform::now() < notice.due + kUnawaitedAnswerGrace && !sink_->awaited();
}

bool CfuDevice::left_to_the_next_read(const Pending& pending) const {
    // The device's thread waits for a read to take up an earlier answer and
    // looks at the queue again by that answer's grace end, which comes no
    // later than these answers' own: answers already due that no read waits
    // for are the next read's to take up, and waking the thread would only
    // have it race that read.
    const Nanos now = platform::now();
    return in_grace_ && !pending.removal && sink_ != nullptr &&
           std::all_of(pending.notices.begin(), pending.notices.end(),
                       [now](const Notice& notice) {
                           return notice.kind == NoticeKind::report && notice.due <= now;
                       }) &&
           !sink_->awaited();
}

void CfuDevice::send_up(hid::InputReportSink* sink, const Notice& notice) {
    // Logged before it goes up, so the log never shows the host's next
    // report ahead of the answer it reacted to.
    {
        const Nanos now = platform::now();
        std::lock_guard state(state_mutex_);
        log(now, sink ? TrafficKind::input_sent : TrafficKind::input_dropped, notice.report);
    }
    if (sink) {
        sink->input_report(notice.report);
    }
}

void CfuDevice::deliver_due_reports() {
    auto delivery = platform::lock_state(delivery_mutex_);
    // Behind a delivery under way (the device's own, or this very thread's
    // from inside a sink call) the reader waits its turn like any other.
    if (stopping_ || sink_ == nullptr || deliverer_ != std::thread::id{}) {
        return;
    }
    const Nanos now = platform::now();
    bool delivered = false;
    // Only answers: a removal or a reset is the device's own doing, on its
    // own thread, and every answer behind one waits for it.
    while (!notices_.empty() && notices_.front().kind == NoticeKind::report &&
           notices_.front().due <= now && sink_ != nullptr) {
        Notice notice = std::move(notices_.front());
        notices_.pop_front();
        hid::InputReportSink* sink = sink_;
        deliverer_ = std::this_thread::get_id();
        delivered = true;
        delivery.unlock();
        send_up(sink, notice);
        delivery.lock();
        deliverer_ = {};
    }
    if (delivered) {
        delivered_.wake_all();
    }
}

void CfuDevice::queue(Pending pending) {
    std::vector<Notice> dropped;
    {
        auto delivery = platform::lock_state(delivery_mutex_);
        if (pending.removal) {
            // Answers still on their way die with the device.
            for (auto& notice : notices_) {
                if (notice.kind == NoticeKind::report) {
                    dropped.push_back(std::move(notice));
                }
            }
            notices_.clear();
        }
        for (auto& notice : pending.notices) {
            // Equal due times keep their order: an answer and the extra
            // report behind it arrive in that order.
            auto at =
                std::upper_bound(notices_.begin(), notices_.end(), notice.due,
                                 [](Nanos due, const Notice& queued) { return due < queued.due; });
            notices_.insert(at, std::move(notice));
        }
        if (!left_to_the_next_read(pending)) {
            wake_.wake_all();
        }
    }
    for (const auto& notice : dropped) {
        traffic_.append({notice.due, TrafficKind::input_dropped, notice.report});
    }
}

// ---------------------------------------------------------------------------
// Reports from the host

bool CfuDevice::takes_output_reports_at_once() const {
    return std::none_of(config_.faults.begin(), config_.faults.end(),
                        [](const Fault& fault) { return fault.kind == FaultKind::stall; });
}

NTSTATUS CfuDevice::set_output_report(std::span<const std::uint8_t> report) {
    try {
        // A stalled report holds the sender for the whole delay before the
        // device looks at it at all; the class driver calls the device one
        // report at a time, so the counts peeked here are still the report's
        // own when it is taken.
        Nanos stall = 0;
        if (!report.empty()) {
            std::lock_guard state(state_mutex_);
            const auto& layout = config_.reports.layout;
            const Fault* fault =
                report[0] == layout.offer_id     ? fault_at(FaultChannel::exchange, exchange_count_)
                : report[0] == layout.content_id ? fault_at(FaultChannel::packet, packet_count_)
                                                 : nullptr;
            if (fault && fault->kind == FaultKind::stall && !gone_) {
                stall = fault->delay;
            }
        }
        if (stall > 0) {
            platform::sleep_for(stall);
        }
    } catch (const std::exception&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const auto taken = take_output_report(report);
    if (taken.done_at) {
        platform::sleep_until(*taken.done_at);
    }
    return taken.status;
}

hid::Minidriver::OutputReportTaken
CfuDevice::take_output_report(std::span<const std::uint8_t> report) {
    try {
        // Over a link the device has the report once its control transfer
        // is over, and the sender waits for the status stage; the device
        // acts on it now, as of that moment.
        const Nanos began = platform::now();
        Nanos now = began;
        if (config_.link) {
            now = began +
                  control_transfer_time(*config_.link, static_cast<std::uint32_t>(report.size()));
        }
        const std::optional<Nanos> done_at =
            config_.link ? std::optional<Nanos>(now) : std::nullopt;
        std::lock_guard state(state_mutex_);
        if (gone_) {
            return {STATUS_DEVICE_NOT_CONNECTED, done_at};
        }
        log(began, TrafficKind::output_received, report);
        if (report.empty()) {
            note("an output report without a report id");
            return {STATUS_INVALID_PARAMETER, done_at};
        }
        const auto& layout = config_.reports.layout;
        Pending pending;
        NTSTATUS status = STATUS_SUCCESS;
        if (report[0] == layout.offer_id) {
            status = on_offer_report(report, now, pending);
        } else if (report[0] == layout.content_id) {
            status = on_content_report(report, now, pending);
        } else if (const ExtraReport* extra =
                       find_extra(config_.reports, ReportType::output, report[0])) {
            if (report.size() != report_length(*extra)) {
                note("output report " + hex_byte(report[0]) + " of " +
                     std::to_string(report.size()) + " bytes, declared " +
                     std::to_string(report_length(*extra)));
            }
        } else {
            note("output report with undeclared report id " + hex_byte(report[0]));
            return {STATUS_INVALID_PARAMETER, done_at};
        }
        queue(std::move(pending));
        return {status, done_at};
    } catch (const std::exception&) {
        return {STATUS_INSUFFICIENT_RESOURCES, std::nullopt};
    }
}

NTSTATUS CfuDevice::on_offer_report(std::span<const std::uint8_t> report, Nanos now, Pending& out) {
    const std::uint32_t index = exchange_count_++;
    ++counters_.offer_reports;
    const Fault* fault = fault_at(FaultChannel::exchange, index);
    if (fault && fault->kind == FaultKind::surprise_removal) {
        remove_now(now, out);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const auto& layout = config_.reports.layout;
    if (report.size() != layout.offer_count + 1u) {
        note("offer report of " + std::to_string(report.size()) + " bytes, declared " +
             std::to_string(layout.offer_count + 1u));
    }
    const auto body = zero_extended(report, kOfferBodySize);
    std::uint8_t status = static_cast<std::uint8_t>(OfferStatus::accept);
    std::uint8_t reason = 0;
    bool end_of_list = false;

    switch (body[2]) {
    case kOfferInformationId: {
        ++counters_.offer_information;
        const std::uint8_t code = body[0];
        if (code == static_cast<std::uint8_t>(OfferInformation::start_entire_transaction)) {
            transaction_open_ = true;
            offer_list_open_ = false;
            committed_in_transaction_ = false;
            if (offer_) {
                abort_stream();
            }
        } else if (code == static_cast<std::uint8_t>(OfferInformation::start_offer_list)) {
            if (!transaction_open_) {
                note("offer list started outside a transaction");
            }
            offer_list_open_ = true;
        } else if (code == static_cast<std::uint8_t>(OfferInformation::end_offer_list)) {
            if (!offer_list_open_) {
                note("offer list ended without being started");
            }
            offer_list_open_ = false;
            end_of_list = true;
        } else {
            note("unknown offer information code " + hex_byte(code));
        }
        break;
    }
    case kOfferCommandId:
        note("offer command " + hex_byte(body[0]) + " is not supported");
        status = static_cast<std::uint8_t>(OfferStatus::not_supported);
        break;
    default:
        judge_offer(body, status, reason);
        break;
    }

    if (fault && fault->kind == FaultKind::error_status) {
        status = static_cast<std::uint8_t>(fault->status);
        reason = fault->reason;
    } else if (fault && fault->kind == FaultKind::busy) {
        status = static_cast<std::uint8_t>(OfferStatus::busy);
        reason = 0;
    }
    const bool is_offer = body[2] != kOfferInformationId && body[2] != kOfferCommandId;
    if (is_offer) {
        counters_.offers_judged.push_back(
            {counters_.resets + 1, body[2], read_le32(body, 4), body[1], status, reason});
        if (status == static_cast<std::uint8_t>(OfferStatus::accept)) {
            if (offer_ && offer_->streaming) {
                note("offer for component " + hex_byte(body[2]) +
                     " in the middle of a content stream");
            }
            abort_stream();
            offer_ = AcceptedOffer{body[2], read_le32(body, 4), body[1], false, 1};
            ++component_or_add(body[2]).accepted_offers;
        } else if (offer_) {
            abort_stream();
        }
    }

    std::vector<std::uint8_t> response(1 + kResponseBodySize, 0);
    response[0] = layout.offer_response_id;
    response[1 + 3] = body[3]; // token
    response[1 + 8] = reason;
    response[1 + 12] = status;
    answer(std::move(response), config_.timing.offer, fault, now, out);

    if (end_of_list && committed_in_transaction_ && config_.reset.after_update) {
        request_reset(answer_due(config_.timing.offer, fault, now), out);
    }
    return STATUS_SUCCESS;
}

void CfuDevice::judge_offer(std::span<const std::uint8_t> body, std::uint8_t& status,
                            std::uint8_t& reason) {
    const std::uint32_t index = counters_.offers++;
    const formats::OfferFields offer = formats::decode_offer(body.first<formats::kOfferSize>());
    const std::uint8_t id = offer.component_id;
    if (!offer_list_open_) {
        note("offer for component " + hex_byte(id) + " outside an offer list");
    }
    if (ComponentState* state = component(id)) {
        ++state->offers;
    }

    for (const auto& rule : config_.offer_overrides) {
        if ((rule.offer_index || rule.component) &&
            (!rule.offer_index || *rule.offer_index == index) &&
            (!rule.component || *rule.component == id)) {
            status = rule.status;
            reason = rule.reason;
            return;
        }
    }

    const ComponentState* state = component(id);
    // Firmware reads an offer only in the protocol revision it speaks; the
    // reserved bits beside the revision, bank and milestone mean nothing to
    // it.
    if (offer.protocol_revision != (config_.protocol_revision & kProtocolRevisionMask)) {
        status = static_cast<std::uint8_t>(OfferStatus::reject);
        reason = static_cast<std::uint8_t>(RejectReason::protocol_revision);
    } else if (state == nullptr || !state->configured || id < kFirstComponentId ||
               id > kLastComponentId) {
        status = static_cast<std::uint8_t>(OfferStatus::reject);
        reason = static_cast<std::uint8_t>(RejectReason::invalid_component);
    } else if (state->pending_version) {
        // An image waits for the reset; a second one would overwrite the
        // bank that is about to start.
        status = static_cast<std::uint8_t>(OfferStatus::reject);
        reason = static_cast<std::uint8_t>(RejectReason::swap_pending);
    } else if (offer.force_ignore_version || offer.version_raw > state->firmware.version) {
        status = static_cast<std::uint8_t>(OfferStatus::accept);
        reason = 0;
    } else {
        status = static_cast<std::uint8_t>(OfferStatus::reject);
        reason = static_cast<std::uint8_t>(RejectReason::old_firmware);
    }
}

NTSTATUS CfuDevice::on_content_report(std::span<const std::uint8_t> report, Nanos now,
                                      Pending& out) {
    const std::uint32_t index = packet_count_++;
    ++counters_.content_packets;
    const Fault* fault = fault_at(FaultChannel::packet, index);
    if (fault && fault->kind == FaultKind::surprise_removal) {
        remove_now(now, out);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const auto& layout = config_.reports.layout;
    if (report.size() != layout.content_count + 1u) {
        note("content report of " + std::to_string(report.size()) + " bytes, declared " +
             std::to_string(layout.content_count + 1u));
    }
    const auto body = zero_extended(report, kContentBodySize);
    std::uint8_t status = 0;
    if (fault && fault->kind == FaultKind::error_status) {
        status = static_cast<std::uint8_t>(fault->status);
        if (offer_) {
            ++component_or_add(offer_->component).packets;
        }
    } else {
        status = check_content(body, index);
    }
    if (status != static_cast<std::uint8_t>(ContentStatus::success) && offer_) {
        // Firmware forgets an offer whose stream failed; the host must offer
        // again before it may send content.
        component_or_add(offer_->component).last_content_status = status;
        abort_stream();
    }
    counters_.last_content_status = status;
    ++counters_.content_statuses[status];

    std::vector<std::uint8_t> response(1 + kResponseBodySize, 0);
    response[0] = layout.content_response_id;
    response[1 + 0] = body[2]; // sequence number, as received
    response[1 + 1] = body[3];
    response[1 + 4] = status;
    answer(std::move(response), config_.timing.content, fault, now, out);
    if (force_reset_) {
        force_reset_ = false;
        request_reset(answer_due(config_.timing.content, fault, now), out);
    }
    return STATUS_SUCCESS;
}

std::uint8_t CfuDevice::check_content(std::span<const std::uint8_t> body,
                                      std::uint32_t packet_index) {
    const std::uint8_t flags = body[0];
    const std::uint8_t length = body[1];
    const std::uint16_t sequence = read_le16(body, 2);
    const std::uint32_t address = read_le32(body, 4);
    // Named only when something is wrong with it: every packet of every
    // update passes here, and most pass.
    const auto which = [&] {
        return "content packet " + std::to_string(packet_index) + " (sequence " +
               std::to_string(sequence) + ")";
    };

    if (!offer_) {
        note(which() + " without an accepted offer");
        return static_cast<std::uint8_t>(ContentStatus::no_offer);
    }
    ComponentState& state = component_or_add(offer_->component);
    ++state.packets;
    if (length == 0 || length > kContentDataMax) {
        note(which() + ": data length " + std::to_string(length) + ", expected 1 to 52");
        return static_cast<std::uint8_t>(ContentStatus::invalid);
    }
    if (!offer_->streaming) {
        if (sequence != 1) {
            note(which() + ": a stream starts at sequence 1");
            return static_cast<std::uint8_t>(ContentStatus::invalid);
        }
        // An image of one packet is both first and last; hosts flag it with
        // the last-block flag alone, which firmware takes as a start too.
        if ((flags & (kContentFirstBlock | kContentLastBlock)) == 0) {
            note(which() + ": the first packet lacks the first-block flag");
            return static_cast<std::uint8_t>(ContentStatus::invalid);
        }
        state.flash.begin();
        offer_->streaming = true;
    } else {
        if (sequence != offer_->next_sequence) {
            note(which() + ": expected sequence " + std::to_string(offer_->next_sequence));
            return static_cast<std::uint8_t>(ContentStatus::invalid);
        }
        if ((flags & kContentFirstBlock) != 0) {
            note(which() + ": first-block flag in the middle of a stream");
            return static_cast<std::uint8_t>(ContentStatus::invalid);
        }
    }
    const auto data = body.subspan(kContentHeaderSize, length);
    switch (state.flash.write(address, data)) {
    case ComponentFlash::Write::written:
        break;
    case ComponentFlash::Write::past_address_space:
        note(which() + ": data runs past the end of the address space");
        return static_cast<std::uint8_t>(ContentStatus::invalid_address);
    }
    state.bytes += length;
    counters_.content_bytes += length;
    offer_->next_sequence = static_cast<std::uint16_t>(sequence + 1);
    state.last_content_status = static_cast<std::uint8_t>(ContentStatus::success);

    if ((flags & kContentLastBlock) != 0) {
        state.flash.commit();
        state.pending_version = offer_->version;
        committed_in_transaction_ = true;
        if ((offer_->flags & kOfferForceImmediateReset) != 0) {
            // The answer to this packet goes first; the reset follows it.
            force_reset_ = true;
        }
        offer_.reset();
    }
    return static_cast<std::uint8_t>(ContentStatus::success);
}

Nanos CfuDevice::answer_due(Nanos latency, const Fault* fault, Nanos now) const {
    const Nanos ready = now + (fault && fault->kind == FaultKind::late ? fault->delay : latency);
    if (!config_.link) {
        return ready;
    }
    return next_poll(*config_.link, ready + config_.link->processing);
}

void CfuDevice::answer(std::vector<std::uint8_t> report, Nanos latency, const Fault* fault,
                       Nanos now, Pending& out) {
    if (fault && fault->kind == FaultKind::no_answer) {
        traffic_.append({now, TrafficKind::input_dropped, report});
        return;
    }
    Nanos due = answer_due(latency, fault, now);
    if (config_.link) {
        // A poll carries one report: an answer ready while an earlier one
        // still waits for its poll takes the poll after that one.
        due = claim_poll(due);
    }
    if (fault && fault->kind == FaultKind::wrong_report_id) {
        report[0] = fault->report_id.value_or(report[0] == 0xFF ? 1 : report[0] + 1);
    }
    std::vector<std::uint8_t> extra;
    if (fault && fault->kind == FaultKind::extra_report) {
        extra = fault->extra_report.empty() ? report : fault->extra_report;
    }
    out.notices.push_back({due, NoticeKind::report, std::move(report)});
    if (!extra.empty()) {
        out.notices.push_back(
            {config_.link ? claim_poll(due) : due, NoticeKind::report, std::move(extra)});
    }
}

Nanos CfuDevice::claim_poll(Nanos due) {
    const Nanos period =
        frame_length(config_.link->speed) * static_cast<Nanos>(config_.link->interrupt_interval);
    if (last_poll_ && due <= *last_poll_) {
        due = *last_poll_ + period;
    }
    last_poll_ = due;
    return due;
}

void CfuDevice::request_reset(Nanos answered, Pending& out) {
    // One reset covers every image committed so far.
    committed_in_transaction_ = false;
    reset_pending_ = true;
    out.notices.push_back({answered + config_.reset.delay, NoticeKind::reset, {}});
}

void CfuDevice::abort_stream() {
    if (offer_) {
        if (ComponentState* state = component(offer_->component)) {
            state->flash.discard();
        }
        offer_.reset();
    }
}

void CfuDevice::remove_now(Nanos now, Pending& out) {
    gone_ = true;
    abort_stream();
    out.removal = true;
    out.notices.push_back({now, NoticeKind::removal, {}});
}

// ---------------------------------------------------------------------------
// Version report

NTSTATUS CfuDevice::get_feature(std::span<std::uint8_t> report) {
    try {
        const Nanos requested = platform::now();
        Nanos delay = config_.timing.version;
        const Fault* fault = nullptr;
        {
            const Nanos now = platform::now();
            std::lock_guard state(state_mutex_);
            if (gone_) {
                return STATUS_DEVICE_NOT_CONNECTED;
            }
            if (report.empty()) {
                note("a feature read without a report id");
                return STATUS_INVALID_PARAMETER;
            }
            const auto& layout = config_.reports.layout;
            if (report[0] != layout.version_id) {
                const ExtraReport* extra =
                    find_extra(config_.reports, ReportType::feature, report[0]);
                if (extra == nullptr) {
                    note("feature read of undeclared report id " + hex_byte(report[0]));
                    return STATUS_INVALID_PARAMETER;
                }
                if (report.size() != report_length(*extra)) {
                    return STATUS_INVALID_BUFFER_SIZE;
                }
                std::fill(report.begin() + 1, report.end(), std::uint8_t{0});
                return STATUS_SUCCESS;
            }
            if (report.size() != layout.version_count + 1u) {
                note("feature read of " + std::to_string(report.size()) +
                     " bytes, the version report has " + std::to_string(layout.version_count + 1u));
                return STATUS_INVALID_BUFFER_SIZE;
            }
            ++counters_.version_reads;
            fault = fault_at(FaultChannel::version_read, version_read_count_++);
            if (fault && fault->kind == FaultKind::surprise_removal) {
                Pending pending;
                remove_now(now, pending);
                queue(std::move(pending));
                return STATUS_DEVICE_NOT_CONNECTED;
            }
            if (fault && fault->kind == FaultKind::late) {
                delay = fault->delay;
            }
        }

        // Over a link the device sees the request after the setup stage and
        // holds the data stage back until its answer is ready; the caller
        // has the report once the status stage is over.
        Nanos transfer_end = 0;
        if (config_.link) {
            const LinkConfig& link = *config_.link;
            const Nanos began = platform::now();
            const Nanos setup = setup_stage_time(link);
            const Nanos ready = began + setup + link.processing + delay;
            transfer_end = ready +
                           control_transfer_time(link, static_cast<std::uint32_t>(report.size())) -
                           setup;
            platform::sleep_until(ready);
        } else {
            platform::sleep_for(delay);
        }
        struct HoldUntil {
            Nanos until;
            ~HoldUntil() { platform::sleep_until(until); }
        } hold{transfer_end};

        const Nanos now = platform::now();
        std::lock_guard state(state_mutex_);
        if (gone_) {
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (fault && fault->kind == FaultKind::error_status) {
            return fault->status != 0 ? static_cast<NTSTATUS>(fault->status) : STATUS_UNSUCCESSFUL;
        }
        const auto body = version_body_locked();
        std::fill(report.begin() + 1, report.end(), std::uint8_t{0});
        std::copy_n(body.begin(), std::min(body.size(), report.size() - 1), report.begin() + 1);
        if (fault && fault->kind == FaultKind::wrong_report_id) {
            report[0] = fault->report_id.value_or(report[0] == 0xFF ? 1 : report[0] + 1);
        }
        traffic_.append({now, TrafficKind::feature_sent, report, requested});
        return STATUS_SUCCESS;
    } catch (const std::exception&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

std::vector<std::uint8_t> CfuDevice::version_report_body() const {
    std::lock_guard state(state_mutex_);
    return version_body_locked();
}

std::vector<std::uint8_t> CfuDevice::version_body_locked() const {
    if (config_.version_report_body) {
        return *config_.version_report_body;
    }
    std::vector<std::uint8_t> body(config_.reports.layout.version_count, 0);
    std::vector<const ComponentState*> reported;
    for (const auto& state : components_) {
        if (state.configured) {
            reported.push_back(&state);
        }
    }
    std::vector<std::uint8_t> full(kVersionHeaderSize + kVersionEntrySize * reported.size(), 0);
    full[0] = static_cast<std::uint8_t>(reported.size());
    full[3] = static_cast<std::uint8_t>((config_.protocol_revision & kProtocolRevisionMask) |
                                        (config_.extension_flag ? kExtensionFlag : 0));
    for (std::size_t i = 0; i < reported.size(); ++i) {
        const auto& firmware = reported[i]->firmware;
        const std::size_t at = kVersionHeaderSize + kVersionEntrySize * i;
        write_le32(full, at, firmware.version);
        full[at + 4] = firmware.bank & 0x03;
        full[at + 5] = firmware.id;
        full[at + 6] = firmware.vendor[0];
        full[at + 7] = firmware.vendor[1];
    }
    // A report declared too short for every entry carries what fits.
    std::copy_n(full.begin(), std::min(full.size(), body.size()), body.begin());
    return body;
}

// ---------------------------------------------------------------------------
// Reset and inspection

void CfuDevice::reboot() {
    std::vector<Notice> dropped;
    std::lock_guard state(state_mutex_);
    for (auto& component_state : components_) {
        if (component_state.pending_version) {
            component_state.firmware.version = *component_state.pending_version;
            component_state.pending_version.reset();
        }
        component_state.flash.discard();
    }
    offer_.reset();
    transaction_open_ = false;
    offer_list_open_ = false;
    committed_in_transaction_ = false;
    gone_ = false;
    reset_pending_ = false;
    last_poll_.reset();
    ++counters_.resets;
    {
        auto delivery = platform::lock_state(delivery_mutex_);
        for (auto& notice : notices_) {
            if (notice.kind == NoticeKind::report) {
                dropped.push_back(std::move(notice));
            }
        }
        notices_.clear();
        wake_.wake_all();
    }
    for (const auto& notice : dropped) {
        traffic_.append({notice.due, TrafficKind::input_dropped, notice.report});
    }
}

DeviceSummary CfuDevice::summary() const {
    std::lock_guard state(state_mutex_);
    return summary_locked(true);
}

DeviceSummary CfuDevice::counters() const {
    std::lock_guard state(state_mutex_);
    return summary_locked(false);
}

bool CfuDevice::flash_holds(std::uint8_t id, const FlashImage& image) const {
    std::lock_guard state(state_mutex_);
    for (const auto& component_state : components_) {
        if (component_state.firmware.id == id && component_state.flash.committed()) {
            return *component_state.flash.committed() == image;
        }
    }
    return false;
}

DeviceSummary CfuDevice::summary_locked(bool with_images) const {
    DeviceSummary summary = counters_;
    for (const auto& component_state : components_) {
        ComponentSummary entry;
        entry.id = component_state.firmware.id;
        entry.configured = component_state.configured;
        entry.version = component_state.firmware.version;
        entry.bank = component_state.firmware.bank;
        entry.pending_version = component_state.pending_version;
        if (with_images) {
            entry.committed = component_state.flash.committed();
        }
        entry.last_content_status = component_state.last_content_status;
        entry.offers = component_state.offers;
        entry.accepted_offers = component_state.accepted_offers;
        entry.packets = component_state.packets;
        entry.bytes = component_state.bytes;
        summary.components.push_back(std::move(entry));
    }
    return summary;
}

TrafficLog CfuDevice::traffic() const {
    std::lock_guard state(state_mutex_);
    return traffic_;
}

std::size_t CfuDevice::traffic_size() const {
    std::lock_guard state(state_mutex_);
    return traffic_.end_number();
}

TrafficLog CfuDevice::traffic_since(std::size_t from) const {
    std::lock_guard state(state_mutex_);
    return traffic_.since(from);
}

void CfuDevice::forget_traffic_before(std::size_t number) {
    std::lock_guard state(state_mutex_);
    traffic_.drop_before(number);
}

TrafficLog CfuDevice::take_traffic() {
    std::lock_guard state(state_mutex_);
    return traffic_.take();
}

// ---------------------------------------------------------------------------
// Helpers; the state lock is held.

void CfuDevice::note(std::string message) {
    counters_.protocol_errors.push_back(std::move(message));
}

void CfuDevice::log(Nanos time, TrafficKind kind, std::span<const std::uint8_t> report) {
    traffic_.append({time, kind, report});
}

const Fault* CfuDevice::fault_at(FaultChannel channel, std::uint32_t index) const {
    for (const auto& fault : config_.faults) {
        if (fault.channel == channel && fault.index == index) {
            return &fault;
        }
    }
    return nullptr;
}

CfuDevice::ComponentState* CfuDevice::component(std::uint8_t id) {
    for (auto& state : components_) {
        if (state.firmware.id == id) {
            return &state;
        }
    }
    return nullptr;
}

CfuDevice::ComponentState& CfuDevice::component_or_add(std::uint8_t id) {
    if (ComponentState* state = component(id)) {
        return *state;
    }
    // Content for a component the firmware does not have, let in by an
    // override: it gets flash of its own so a test can see what arrived.
    ComponentState state;
    state.firmware.id = id;
    state.configured = false;
    components_.push_back(std::move(state));
    return components_.back();
}

} // namespace hidcfu::sim
