// What crossed a simulated device's edge, report by report, in the order it
// happened: the device's traffic log.
//
// A long update logs two reports a content packet, a hundred thousand and
// more, so the log keeps them compactly: a small fixed record per entry and
// the reports' bytes back to back in blocks, never a heap block per report.
// A reader that follows the log as it grows (the session) can let go of what
// it has read, so the log holds only what nobody has read yet; entries keep
// their numbers over the device's whole log either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "platform/win32/clock.h"

namespace hidcfu::sim {

using platform::Nanos;

enum class TrafficKind : std::uint8_t {
    output_received, // an output report the host sent
    input_sent,      // an input report handed to the sink
    input_dropped,   // an answer that never went up (lost, no sink, device gone)
    feature_sent,    // the answer to a feature read
};

// One entry as the log hands it out. Its report stays in the log: the entry
// is good while the log that gave it holds the entry and lives.
struct TrafficEntry {
    // Platform time; over a link, an output report's entry has the moment its
    // transfer began, an input report's the poll that carried it.
    Nanos time = 0;
    TrafficKind kind = TrafficKind::output_received;
    std::span<const std::uint8_t> report; // byte 0 the report id
    // A feature read's answer also says when its request reached the device.
    Nanos requested = 0;
};

class TrafficLog {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = TrafficEntry;
        using difference_type = std::ptrdiff_t;
        using reference = TrafficEntry;
        using pointer = void;

        struct Arrow {
            TrafficEntry entry;
            const TrafficEntry* operator->() const { return &entry; }
        };

        Iterator() = default;
        Iterator(const TrafficLog* log, std::size_t at) : log_(log), at_(at) {}
        TrafficEntry operator*() const { return (*log_)[at_]; }
        Arrow operator->() const { return {(*log_)[at_]}; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        const TrafficLog* log_ = nullptr;
        std::size_t at_ = 0;
    };

    TrafficLog() = default;
    // A log of these entries, their reports copied in (a test's fixture).
    TrafficLog(std::initializer_list<TrafficEntry> entries);

    // Copies the report in.
    void append(const TrafficEntry& entry);
    // Takes back the latest held entry of this kind with these bytes, if
    // any: a report logged as it left that then never got through. The
    // entries after it move up a number.
    bool withdraw_last(TrafficKind kind, std::span<const std::uint8_t> report);

    // The entries held, `[0]` the first of them.
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    TrafficEntry operator[](std::size_t i) const;
    // Throws std::out_of_range past the entries held.
    TrafficEntry at(std::size_t i) const;
    TrafficEntry front() const { return (*this)[0]; }
    TrafficEntry back() const { return (*this)[size() - 1]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // Numbers over the device's whole log: the first entry held, and one
    // past the last entry ever logged. A log nobody let go of starts at 0,
    // so its numbers and its positions agree.
    std::size_t first_number() const { return first_number_; }
    std::size_t end_number() const { return first_number_ + records_.size(); }

    // A copy of the held entries numbered `from` on.
    TrafficLog since(std::size_t from) const;
    // Lets go of the entries numbered below `number`.
    void drop_before(std::size_t number);
    // Hands every held entry over; this log is left empty and numbers its
    // next entry after them.
    TrafficLog take();

private:
    // Reports are packed into blocks of this size; a report larger than a
    // block gets a block of its own. No block ever grows once made, so a
    // report's bytes never move while the log lives.
    static constexpr std::size_t kBlockBytes = 16 * 1024;

    struct Record {
        Nanos time = 0;
        std::uint32_t block = 0;  // over the whole log, as `first_block_`
        std::uint32_t offset = 0; // in its block; a feature answer's request time first
        std::uint32_t size = 0;   // the report's bytes
        TrafficKind kind = TrafficKind::output_received;
    };

    std::span<const std::uint8_t> bytes_of(const Record& record) const;

    std::deque<Record> records_;
    std::deque<std::vector<std::uint8_t>> blocks_;
    std::size_t first_number_ = 0;
    std::uint32_t first_block_ = 0; // the number of `blocks_.front()`
};

} // namespace hidcfu::sim
