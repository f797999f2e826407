/*
 * Turns each device's phase totals into one line of text, adding a proportional letter bar when
 * the terminal is wide enough. Both legends are built first, then the longer is tried before the
 * shorter, and the bar takes the room left over. Devices with no time recorded are skipped, which
 * also keeps the bar's division away from zero.
 */
#include "tools/time_chart.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "sim/session/timeline.h"

namespace hidcfu::tools {

namespace {

struct Part {
    char letter;
    const char* name;
    sim::Nanos time;
};

double milliseconds(sim::Nanos time) {
    return static_cast<double>(time) / 1e6;
}

// `width` letters shared out in proportion to each part's time.
std::string bar_of(const std::array<Part, 5>& parts, sim::Nanos total, std::size_t width) {
    std::string bar;
    double used = 0;
    for (const Part& part : parts) {
        used += static_cast<double>(part.time) / static_cast<double>(total) * width;
        const auto upto = static_cast<std::size_t>(std::lround(used));
        bar.append(upto > bar.size() ? upto - bar.size() : 0, part.letter);
    }
    // Forces the exact width if floating-point rounding left the bar short or long.
    bar.resize(width, parts.back().letter);
    return "[" + bar + "]";
}

} // namespace

std::string time_chart(const sim::SessionResult& result, std::size_t columns) {
    std::string out;
    for (const auto& device : result.devices) {
        const sim::PhaseTotals totals = sim::phase_totals(sim::device_timeline(device));
        const std::array<Part, 5> parts = {{{'d', "discovery", totals.discovery},
                                            {'v', "versions", totals.versions},
                                            {'o', "offers", totals.offers},
                                            {'s', "stream", totals.stream},
                                            {'r', "reset", totals.reset}}};
        sim::Nanos total = 0;
        std::string figures;
        std::string letters; // the same for a narrow terminal, named by the bar's letters
        for (const Part& part : parts) {
            total += part.time;
            const char* comma = figures.empty() ? "" : ", ";
            figures += fmt::format("{}{} {:.0f}", comma, part.name, milliseconds(part.time));
            letters += fmt::format("{}{} {:.0f}", comma, part.letter, milliseconds(part.time));
        }
        if (total <= 0) {
            continue;
        }
        const std::string head = fmt::format("{:<12} ", device.name);
        const std::size_t room = columns > 0 ? columns - 1 : 0;
        // Fallback without a bar, cut to `room` below.
        std::string line = head + figures + " ms";
        for (const std::string& legend : {figures, letters}) {
            const std::string tail = " " + legend + " ms";
            // The 12 is two brackets plus a bar of at least 10 letters. With room 79, a
            // 13-character head and a 31-character tail, the bar gets 79 - 13 - 31 - 2 = 33
            // letters. The check also keeps the unsigned subtraction below from wrapping.
            if (head.size() + tail.size() + 12 <= room) {
                const std::size_t width =
                    std::min<std::size_t>(40, room - head.size() - tail.size() - 2);
                line = head + bar_of(parts, total, width) + tail;
                break;
            }
        }
        out += line.substr(0, room) + "\n";
    }
    return out.empty() ? out : "where the time went:\n" + out;
}

} // namespace hidcfu::tools
