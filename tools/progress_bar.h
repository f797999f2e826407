// The live progress of `hidcfu run` on a terminal: one line per device,
// redrawn in place on standard error, each line cut to the terminal's width
// so that it never wraps (a wrapped line would leave its tail behind at the
// next redraw).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sim/session/session.h"

namespace hidcfu::tools {

// Whether a person watches standard error: the bar is drawn only then.
bool progress_terminal();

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

} // namespace hidcfu::tools
