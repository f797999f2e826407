// The flash of one simulated component: an image arrives as one contiguous
// run of bytes from the address of its first content packet. Writes go to a
// staging run while the stream lasts; the last block commits it, and an
// aborted stream leaves the committed image as it was, the way a dual-bank
// part keeps its running image until a new one is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hidcfu::sim {

struct FlashRun {
    std::uint32_t start_address = 0;
    std::vector<std::uint8_t> bytes;

    // The address one past the last byte, in 64 bits so a run that ends at
    // the top of the 32-bit space is still representable.
    std::uint64_t end_address() const { return std::uint64_t{start_address} + bytes.size(); }
    bool operator==(const FlashRun&) const = default;
};

class ComponentFlash {
public:
    enum class Write { written, not_contiguous, past_address_space };

    // Opens a new staging run at `address`, dropping any unfinished one.
    void begin(std::uint32_t address) { staging_ = FlashRun{address, {}}; }

    bool staging() const { return staging_.has_value(); }
    // Where the next byte of the open run must go.
    std::uint64_t next_address() const { return staging_ ? staging_->end_address() : 0; }

    Write write(std::uint32_t address, std::span<const std::uint8_t> data) {
        if (!staging_ || address != staging_->end_address()) {
            return Write::not_contiguous;
        }
        if (std::uint64_t{address} + data.size() > (std::uint64_t{1} << 32)) {
            return Write::past_address_space;
        }
        staging_->bytes.insert(staging_->bytes.end(), data.begin(), data.end());
        return Write::written;
    }

    void commit() {
        if (staging_) {
            committed_ = std::move(*staging_);
            staging_.reset();
        }
    }
    void discard() { staging_.reset(); }

    const std::optional<FlashRun>& committed() const { return committed_; }

private:
    std::optional<FlashRun> staging_;
    std::optional<FlashRun> committed_;
};

} // namespace hidcfu::sim
