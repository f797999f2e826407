// SIGINT and SIGTERM for the `hidcfu` command. They are taken by one thread
// of their own (blocked in every other thread), so what a signal starts runs
// as ordinary code, never inside a signal handler.
//
// A command that can end early and still report (`run`) asks for the first
// signal: it then only sets the flag that command watches, and the command
// winds down (devices taken out as a removal would, outputs written, summary
// printed) and exits with 128 + the signal's number. Any other signal, and a
// first signal for any other command, removes the temporary files and
// directories the process holds and ends it at once with that status.
#pragma once

#include <atomic>
#include <optional>

namespace hidcfu::tools::interruption {

// Called first thing in main(), before any thread starts.
void start();

// How a command that winds down on a signal ends.
enum class Ending {
    // With 128 + the signal's number, as a shell reports a process a
    // signal ended: the work was cut short.
    interrupted,
    // With its own status: a signal is the ordinary way to end it.
    normal,
};

// The flag a command winding down watches: the first signal's number, or 0.
const std::atomic<int>& wind_down_on_first_signal(Ending ending = Ending::interrupted);

// The status the process must end with for a signal it wound down after, if
// it must: 128 + the signal's number.
std::optional<int> exit_status();

} // namespace hidcfu::tools::interruption
