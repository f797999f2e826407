/*
 * Pairs each output report with the input report that follows it and turns the pairs into named
 * spans. read() first settles the report still waiting, then records the new entry as the version
 * read, an offer or a content packet. Offers go into parts_ when sent, while a content stream
 * stays in stream_ until the next offer or end() closes it. Entries must come in log order, and
 * end() must come last, or the final report and an open stream are missing from the result.
 */
#include "sim/session/arrival_timeline.h"

#include <algorithm>
#include <cstdio>

#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

namespace {

std::string hex_byte_text(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// "offer list start", "offer component 0x10", ... for an offer report.
std::string offer_name(std::span<const std::uint8_t> report) {
    // Byte 0 is the report ID, so the body's third byte sits at index 3. The caller has checked
    // the length.
    const std::uint8_t component = report[1 + 2];
    if (component == kOfferInformationId) {
        switch (static_cast<OfferInformation>(report[1])) {
        case OfferInformation::start_entire_transaction:
            return "offer transaction start";
        case OfferInformation::start_offer_list:
            return "offer list start";
        case OfferInformation::end_offer_list:
            return "offer list end";
        }
        return "offer information " + hex_byte_text(report[1]);
    }
    if (component == kOfferCommandId) {
        return "offer command " + hex_byte_text(report[1]);
    }
    return "offer component " + hex_byte_text(component);
}

} // namespace

ArrivalTimeline::ArrivalTimeline(const hid::CfuReportLayout& layout, Nanos started,
                                 bool count_streamed)
    : layout_(layout), started_(started), count_streamed_(count_streamed), last_(started) {}

void ArrivalTimeline::read(const TrafficEntry& entry) {
    if (waiting_ != Waiting::nothing) {
        if (entry.kind == TrafficKind::input_sent) {
            settle(&entry);
        } else if (entry.kind == TrafficKind::output_received) {
            settle(nullptr);
        }
    }
    if (entry.kind == TrafficKind::feature_sent && !versions_read_) {
        versions_read_ = true;
        // Clamped so that discovery never ends before it starts.
        const Nanos asked = std::max(entry.requested, started_);
        parts_.push_back({"discovery", Phase::discovery, started_, asked, {}});
        parts_.push_back({"version query", Phase::versions, asked, entry.time, {}});
        last_ = entry.time;
        // A report sent before this read may still be answered later; that answer ends its span
        // but leaves last_ here.
        waiting_moves_last_ = false;
        return;
    }
    if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
        return;
    }
    const auto& report = entry.report;
    waiting_ = Waiting::other;
    waiting_sent_ = entry.time;
    waiting_moves_last_ = true;
    if (report[0] == layout_.offer_id && report.size() >= 1 + kOfferBodySize) {
        // The stream's end was set by the settling above, so it can be stored ahead of the offer.
        close_stream();
        // Placed now, among the spans before its answer; the answer ends it.
        parts_.push_back({offer_name(report), Phase::offers, entry.time, entry.time, {}});
        waiting_ = Waiting::offer;
        // An index, not a pointer: a version read may grow parts_ before the answer comes.
        waiting_span_ = parts_.size() - 1;
    } else if (report[0] == layout_.content_id && report.size() > 2) {
        if (!stream_) {
            stream_ = TimelineSpan{"content stream", Phase::stream, entry.time, entry.time, {}};
        }
        // Counted on sending, as a running total: two packets of 52 bytes are noted as 52, then
        // 104.
        streamed_bytes_ += report[2];
        waiting_ = Waiting::content;
    }
}

void ArrivalTimeline::end() {
    settle(nullptr);
    close_stream();
}

void ArrivalTimeline::settle(const TrafficEntry* answer) {
    // Cleared at once, so a report is settled only once and a repeated end() adds nothing.
    const Waiting waited = std::exchange(waiting_, Waiting::nothing);
    if (waited == Waiting::nothing) {
        return;
    }
    // Without an answer the send time stands in, which leaves an unanswered offer with zero
    // length.
    const Nanos answered = answer != nullptr ? answer->time : waiting_sent_;
    if (waited == Waiting::offer) {
        TimelineSpan& offer = parts_[waiting_span_];
        offer.end = answered;
        // An answer too short to hold the status byte still ends the span, but is labelled as
        // none.
        if (answer != nullptr && answer->report.size() > 13) {
            offer.args.emplace_back("status", std::string(offer_status_name(answer->report[13])));
            if (answer->report[13] == static_cast<std::uint8_t>(OfferStatus::reject)) {
                offer.args.emplace_back("reason",
                                        std::string(reject_reason_name(answer->report[9])));
            }
        } else {
            offer.args.emplace_back("status", "no answer");
        }
    } else if (waited == Waiting::content) {
        stream_->end = answered;
        if (count_streamed_) {
            streamed_.emplace_back(answered, streamed_bytes_);
        }
    }
    if (waiting_moves_last_) {
        last_ = std::max(last_, answered);
    }
}

void ArrivalTimeline::close_stream() {
    if (stream_) {
        parts_.push_back(std::move(*stream_));
        stream_.reset();
    }
}

ArrivalTimeline read_arrival_timeline(const hid::CfuReportLayout& layout, Nanos started,
                                      const TrafficLog& traffic, std::size_t from, std::size_t to,
                                      bool count_streamed) {
    ArrivalTimeline timeline(layout, started, count_streamed);
    const std::size_t first = traffic.first_number();
    // Entry numbers run over the whole log, which may have dropped its oldest: with first 100,
    // from 90 and to 103, indices 0 to 2 are read.
    for (std::size_t i = std::max(from, first); i < std::min(to, traffic.end_number()); ++i) {
        timeline.read(traffic[i - first]);
    }
    timeline.end();
    return timeline;
}

} // namespace hidcfu::sim
