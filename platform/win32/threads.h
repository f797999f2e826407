// Threads created through CreateThread, as the verifier sees them.
#pragma once

#include <cstddef>

namespace hidcfu::platform::threads {

// CreateThread threads whose start routine has not returned yet. The threads
// are detached, so the verifier checks this is 0 before a test ends.
std::size_t running_count();

} // namespace hidcfu::platform::threads
