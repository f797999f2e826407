/*
 * Keeps a sparse flash image as runs of bytes sorted by address, with a gap of at least one byte
 * between neighbours. Construction from a list checks that rule and `write` preserves it by
 * merging whatever the new data overlaps or touches. The other methods rely on it, so `dump` can
 * lay the runs out over one span.
 */
#include "sim/flash.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace hidcfu::sim {

FlashImage::FlashImage(FlashRun run) {
    if (!run.bytes.empty()) {
        runs_.push_back(std::move(run));
    }
}

// Touching runs are refused as well as overlapping ones: after a run that ends at 0x110, the next
// may start at 0x111 at the earliest.
FlashImage::FlashImage(std::vector<FlashRun> runs) : runs_(std::move(runs)) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i].bytes.empty() ||
            (i > 0 && runs_[i].start_address <= runs_[i - 1].end_address())) {
            throw std::invalid_argument("flash image: run " + std::to_string(i) +
                                        " is empty or does not start past the one before");
        }
    }
}

void FlashImage::write(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // Widened to 64 bits so that data reaching the top of the address space does not wrap its end
    // to zero.
    const std::uint64_t start = address;
    const std::uint64_t end = start + data.size();
    // The common case of a stream: the bytes continue the last run.
    if (!runs_.empty() && runs_.back().end_address() == start) {
        // No run follows the last one, so growing it cannot run into a neighbour.
        runs_.back().bytes.insert(runs_.back().bytes.end(), data.begin(), data.end());
        return;
    }
    // Every run the new bytes overlap or touch becomes one with them; the
    // new bytes win where they overlap.
    auto first = std::find_if(runs_.begin(), runs_.end(),
                              [&](const FlashRun& run) { return run.end_address() >= start; });
    // `last` is one past the final run to merge. With runs 0x100-0x110 and 0x120-0x130 (ends
    // exclusive), 16 bytes at 0x110 touch both, leaving a single run 0x100-0x130.
    auto last = std::find_if(first, runs_.end(),
                             [&](const FlashRun& run) { return run.start_address > end; });
    FlashRun merged;
    merged.start_address = address;
    std::uint64_t merged_end = end;
    if (first != last) {
        merged.start_address = std::min<std::uint32_t>(address, first->start_address);
        merged_end = std::max(end, std::prev(last)->end_address());
    }
    // No zero survives: the new data covers every gap between the merged runs.
    merged.bytes.assign(static_cast<std::size_t>(merged_end - merged.start_address), 0);
    for (auto run = first; run != last; ++run) {
        std::copy(run->bytes.begin(), run->bytes.end(),
                  merged.bytes.begin() + (run->start_address - merged.start_address));
    }
    // Copied after the old runs so that the new bytes win.
    std::copy(data.begin(), data.end(),
              merged.bytes.begin() + static_cast<std::ptrdiff_t>(start - merged.start_address));
    const auto at = runs_.erase(first, last);
    runs_.insert(at, std::move(merged));
}

std::uint64_t FlashImage::size() const {
    std::uint64_t total = 0;
    for (const FlashRun& run : runs_) {
        total += run.bytes.size();
    }
    return total;
}

void FlashImage::shrink_to_fit() {
    for (FlashRun& run : runs_) {
        run.bytes.shrink_to_fit();
    }
    runs_.shrink_to_fit();
}

// Gaps read as 0xFF, like erased flash. The buffer covers the whole span, so two small runs far
// apart still cost the distance between them.
std::vector<std::uint8_t> FlashImage::dump() const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end_address() - start_address()),
                                    0xFF);
    for (const FlashRun& run : runs_) {
        std::copy(run.bytes.begin(), run.bytes.end(),
                  bytes.begin() + (run.start_address - start_address()));
    }
    return bytes;
}

} // namespace hidcfu::sim
