/*
 * Keeps each report as a small record pointing into append-only byte blocks, and rebuilds an entry
 * from its record on every read. An entry read back only views the block's bytes. Entry and block
 * numbers go on counting as old ones are released, so a record finds its block by subtracting the
 * number of the front one.
 */
#include "sim/traffic_log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace hidcfu::sim {

TrafficLog::TrafficLog(std::initializer_list<TrafficEntry> entries) {
    for (const TrafficEntry& entry : entries) {
        append(entry);
    }
}

void TrafficLog::append(const TrafficEntry& entry) {
    const bool timed_request = entry.kind == TrafficKind::feature_sent;
    const std::size_t needed = entry.report.size() + (timed_request ? sizeof(Nanos) : 0);
    // A new block is opened rather than letting this one reallocate, which would move bytes that
    // entries already handed out still point at.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < needed) {
        blocks_.emplace_back().reserve(std::max(needed, kBlockBytes));
    }
    std::vector<std::uint8_t>& block = blocks_.back();
    Record record;
    record.time = entry.time;
    // With first_block_ at 3 and two blocks held this gives 4, which stays right when front blocks
    // are popped.
    record.block = first_block_ + static_cast<std::uint32_t>(blocks_.size() - 1);
    record.offset = static_cast<std::uint32_t>(block.size());
    // Counts the report alone, not the request time stored ahead of a feature answer.
    record.size = static_cast<std::uint32_t>(entry.report.size());
    record.kind = entry.kind;
    if (timed_request) {
        std::uint8_t requested[sizeof(Nanos)];
        std::memcpy(requested, &entry.requested, sizeof requested);
        block.insert(block.end(), std::begin(requested), std::end(requested));
    }
    block.insert(block.end(), entry.report.begin(), entry.report.end());
    records_.push_back(record);
}

bool TrafficLog::withdraw_last(TrafficKind kind, std::span<const std::uint8_t> report) {
    for (std::size_t i = records_.size(); i-- > 0;) {
        const TrafficEntry entry = (*this)[i];
        if (entry.kind == kind &&
            std::equal(entry.report.begin(), entry.report.end(), report.begin(), report.end())) {
            // Its bytes stay in their block until the block goes.
            records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// The span runs on to the end of the block, past the record's own bytes; the caller cuts it to
// size.
std::span<const std::uint8_t> TrafficLog::bytes_of(const Record& record) const {
    const auto& block = blocks_[record.block - first_block_];
    return std::span<const std::uint8_t>(block).subspan(record.offset);
}

TrafficEntry TrafficLog::operator[](std::size_t i) const {
    const Record& record = records_[i];
    auto bytes = bytes_of(record);
    TrafficEntry entry;
    entry.time = record.time;
    entry.kind = record.kind;
    if (record.kind == TrafficKind::feature_sent) {
        std::memcpy(&entry.requested, bytes.data(), sizeof entry.requested);
        bytes = bytes.subspan(sizeof entry.requested);
    }
    entry.report = bytes.first(record.size);
    return entry;
}

TrafficEntry TrafficLog::at(std::size_t i) const {
    if (i >= size()) {
        throw std::out_of_range("traffic log: entry " + std::to_string(i) + " of " +
                                std::to_string(size()) + " held");
    }
    return (*this)[i];
}

TrafficLog TrafficLog::since(std::size_t from) const {
    TrafficLog tail;
    tail.first_number_ = std::max(from, first_number_);
    for (std::size_t i = tail.first_number_ - first_number_; i < records_.size(); ++i) {
        tail.append((*this)[i]);
    }
    return tail;
}

void TrafficLog::drop_before(std::size_t number) {
    // With entries 10 to 14 held, a number of 100 drops all five and leaves first_number_ at 15.
    while (!records_.empty() && first_number_ < number) {
        records_.pop_front();
        ++first_number_;
    }
    // A block goes once no held entry is in it; the last one stays while it
    // has room for the next report.
    const std::uint32_t kept = records_.empty()
                                   ? first_block_ + static_cast<std::uint32_t>(blocks_.size()) - 1
                                   : records_.front().block;
    // Records lie in block order, so the front one names the oldest block still needed. With no
    // blocks at all, kept is one below first_block_ and can wrap, but the size test ends the loop
    // first.
    while (blocks_.size() > 1 && first_block_ < kept) {
        blocks_.pop_front();
        ++first_block_;
    }
}

TrafficLog TrafficLog::take() {
    TrafficLog taken;
    taken.first_number_ = first_number_;
    taken.first_block_ = first_block_;
    // Both counters must advance while the containers still have their sizes. The taken log keeps
    // the old first_block_, so its records still find their blocks.
    first_number_ += records_.size();
    first_block_ += static_cast<std::uint32_t>(blocks_.size());
    taken.records_ = std::exchange(records_, {});
    taken.blocks_ = std::exchange(blocks_, {});
    return taken;
}

} // namespace hidcfu::sim
