// The chart at the end of `hidcfu run` on a terminal: one line per device of
// where its time went, discovery, versions, offers, stream and reset, as a bar
// of letters (d, v, o, s, r) and in milliseconds.
#pragma once

#include <cstddef>
#include <string>

#include "sim/session/session.h"

namespace hidcfu::tools {

// The lines for a terminal of `columns` columns, each at most columns - 1
// characters; empty when no device has a phase to show.
std::string time_chart(const sim::SessionResult& result, std::size_t columns);

} // namespace hidcfu::tools
