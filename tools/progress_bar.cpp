#include "tools/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "tools/terminal_text.h"

namespace hidcfu::tools {

namespace {

constexpr std::size_t kFallbackColumns = 80;
constexpr std::size_t kWidestBar = 30;
constexpr std::size_t kNarrowestBar = 8;

double done_part(const sim::DeviceProgress& device) {
    if (device.total_bytes == 0) {
        return device.phase == "done" ? 1.0 : 0.0;
    }
    return static_cast<double>(device.bytes) / static_cast<double>(device.total_bytes);
}

std::string bar_of(const sim::DeviceProgress& device, std::size_t width) {
    const double part = done_part(device);
    const auto filled = std::min(width, static_cast<std::size_t>(part * width + 0.5));
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

} // namespace

std::size_t terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return kFallbackColumns;
}

bool progress_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

std::string progress_line(const sim::DeviceProgress& device, std::size_t columns) {
    const std::size_t room = columns > 0 ? columns - 1 : 0;
    // A real device names itself: its name is printed made harmless.
    const std::string name = printable(device.name);
    const std::string left = fmt::format("{:<12} {:<10} ", name, device.phase);
    const std::string amount =
        fmt::format(" {:>7.1f} / {:.1f} KiB", device.bytes / 1024.0, device.total_bytes / 1024.0);
    const std::string rate = fmt::format("  {:.1f} KiB/s", device.bytes_per_second / 1024.0);
    // What is left at the rate so far, while the stream goes on; the first
    // thing to go on a narrow terminal.
    std::string estimate;
    if (device.phase == "streaming" && device.bytes_per_second > 0 &&
        device.total_bytes > device.bytes) {
        estimate =
            fmt::format("  {:.0f} s left", static_cast<double>(device.total_bytes - device.bytes) /
                                               device.bytes_per_second);
    }
    std::string line;
    for (const std::string& right : {amount + rate + estimate, amount + rate, amount}) {
        const std::size_t fixed = left.size() + right.size() + 2;
        if (fixed + kNarrowestBar <= room) {
            line = left + bar_of(device, std::min(kWidestBar, room - fixed)) + right;
            break;
        }
    }
    if (line.empty()) {
        // Too narrow for a bar: the least that still says where it stands.
        line = fmt::format("{} {} {:.0f}%", name, device.phase, 100.0 * done_part(device));
    }
    return line.substr(0, room);
}

void ProgressBar::draw(const std::vector<sim::DeviceProgress>& devices, bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!final && lines_ > 0 && now - last_ < std::chrono::milliseconds(50)) {
        return;
    }
    last_ = now;
    // Asked at every frame, so a resized terminal gets lines of its new width.
    const std::size_t columns = terminal_width(STDERR_FILENO);
    std::string frame;
    if (lines_ > 0) {
        frame += fmt::format("\x1b[{}A", lines_);
    }
    for (const auto& device : devices) {
        frame += "\r\x1b[2K" + progress_line(device, columns) + "\n";
    }
    lines_ = devices.size();
    // One write per frame, so the frame never interleaves with other output.
    std::fwrite(frame.data(), 1, frame.size(), stderr);
    std::fflush(stderr);
}

LiveProgress::LiveProgress(bool live) : state_(live ? std::make_shared<State>() : nullptr) {}

std::function<void(const std::vector<sim::DeviceProgress>&)> LiveProgress::callback() {
    if (!state_) {
        return {};
    }
    return [state = state_](const std::vector<sim::DeviceProgress>& devices) {
        state->last = devices;
        state->bar.draw(devices, false);
    };
}

void LiveProgress::finish() {
    if (state_ && !state_->last.empty()) {
        state_->bar.draw(state_->last, true);
    }
}

} // namespace hidcfu::tools
