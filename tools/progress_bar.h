// The live progress of `hidcfu run` on a terminal: one line per device,
// redrawn in place on standard error, each line cut to the terminal's width
// so that it never wraps (a wrapped line would leave its tail behind at the
// next redraw).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/session/session.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

// Whether a person watches standard error: the bar is drawn only then.
bool progress_terminal();

// The width of the terminal on `fd`, asked anew each time so that a resized
// terminal is followed; 80 when it cannot be told.
std::size_t terminal_width(int fd);

// One device's line for a terminal of `columns` columns: at most columns - 1
// characters, the bar shrinking first, the rate going next, and on a very
// narrow terminal only name, phase and percentage.
std::string progress_line(const sim::DeviceProgress& device, std::size_t columns);

class ProgressBar {
public:
    // Redraws at most every 50 ms, and always for the final frame.
    void draw(const std::vector<sim::DeviceProgress>& devices, bool final);

private:
    std::size_t lines_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// The bar a session feeds while it runs, drawn only when `live` (a person
// watches): `callback` goes into the session's options, `finish` draws the
// last frame for good once the session is over.
class LiveProgress {
public:
    explicit LiveProgress(bool live);
    // Empty when nobody watches, so the session reports nothing.
    std::function<void(const std::vector<sim::DeviceProgress>&)> callback();
    void finish();

private:
    struct State {
        ProgressBar bar;
        std::vector<sim::DeviceProgress> last;
    };
    std::shared_ptr<State> state_;
};

// Runs `run(session)` with a live bar per device when `live`; a session's
// refusal of its input becomes the command's one-line error.
template <class Options, class Run>
auto run_with_live_progress(Options& session, bool live, Run run) {
    LiveProgress progress(live);
    session.progress = progress.callback();
    try {
        auto result = run(session);
        progress.finish();
        return result;
    } catch (const sim::SessionError& error) {
        throw ToolError(error.what());
    }
}

} // namespace hidcfu::tools
