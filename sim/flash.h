// The flash of one simulated component. Every content packet writes its bytes
// at its own address, wherever that is: an image is whatever set of runs the
// packets wrote, and a later packet's bytes replace earlier ones at the same
// addresses. Writes go to a staging image while the stream lasts; the last
// block commits it, and an aborted stream leaves the committed image as it
// was, the way a dual-bank part keeps its running image until a new one is
// complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hidcfu::sim {

// Bytes at consecutive addresses.
struct FlashRun {
    std::uint32_t start_address = 0;
    std::vector<std::uint8_t> bytes;

    // The address one past the last byte, in 64 bits so a run that ends at
    // the top of the 32-bit space is still representable.
    std::uint64_t end_address() const { return std::uint64_t{start_address} + bytes.size(); }
    bool operator==(const FlashRun&) const = default;
};

// What an image wrote: its runs in rising address order, none empty, and no
// two touching (bytes at consecutive addresses are one run), so two images
// holding the same bytes at the same addresses compare equal.
class FlashImage {
public:
    FlashImage() = default;
    // The image of one run; an image of contiguous bytes is just that.
    FlashImage(FlashRun run);
    // The image of runs already in its form: rising, none empty, no two
    // touching. Throws std::invalid_argument for any others.
    explicit FlashImage(std::vector<FlashRun> runs);

    // Writes `data` from `address` on; the caller keeps it inside 32 bits.
    void write(std::uint32_t address, std::span<const std::uint8_t> data);

    const std::vector<FlashRun>& runs() const { return runs_; }
    bool empty() const { return runs_.empty(); }
    // Bytes held, over all runs.
    std::uint64_t size() const;
    std::uint32_t start_address() const { return runs_.empty() ? 0 : runs_.front().start_address; }
    std::uint64_t end_address() const { return runs_.empty() ? 0 : runs_.back().end_address(); }
    // The bytes from the first address to the end, what no run holds read as
    // erased flash (0xFF): what a dump of the part would show.
    std::vector<std::uint8_t> dump() const;
    // Gives back what the runs' storage holds beyond their bytes: an image
    // written a packet at a time grew in steps, up to twice its size.
    void shrink_to_fit();

    bool operator==(const FlashImage&) const = default;

private:
    std::vector<FlashRun> runs_;
};

class ComponentFlash {
public:
    enum class Write { written, past_address_space };

    // Opens a new, empty staging image, dropping any unfinished one.
    void begin() { staging_ = FlashImage{}; }

    bool staging() const { return staging_.has_value(); }

    Write write(std::uint32_t address, std::span<const std::uint8_t> data) {
        if (std::uint64_t{address} + data.size() > (std::uint64_t{1} << 32)) {
            return Write::past_address_space;
        }
        if (!staging_) {
            staging_ = FlashImage{};
        }
        staging_->write(address, data);
        return Write::written;
    }

    void commit() {
        if (staging_) {
            committed_ = std::move(*staging_);
            committed_->shrink_to_fit();
            staging_.reset();
        }
    }
    void discard() { staging_.reset(); }

    const std::optional<FlashImage>& committed() const { return committed_; }

private:
    std::optional<FlashImage> staging_;
    std::optional<FlashImage> committed_;
};

} // namespace hidcfu::sim
