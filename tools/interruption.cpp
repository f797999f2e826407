/*
 * Hands SIGINT and SIGTERM to one detached thread, which either records the first signal for the
 * command to act on or ends the process. The atomics carry that choice between the watcher and the
 * command, and exit_status turns the outcome into a status at the end.
 */
#include "tools/interruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/host/temporary_paths.h"

namespace hidcfu::tools::interruption {

namespace {

std::atomic<int> first_signal{0};
std::atomic<bool> winding_down{false};
std::atomic<bool> signal_ends_normally{false};

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void end_now(int signal_number) {
    // Done by hand because _exit runs no destructors or exit handlers.
    platform::host::remove_temporaries();
    ::_exit(128 + signal_number);
}

void watch(sigset_t set) {
    for (;;) {
        int signal_number = 0;
        if (::sigwait(&set, &signal_number) != 0) {
            continue;
        }
        int none = 0;
        // Succeeds once only, while the value is still 0. After SIGINT (2), a later SIGTERM leaves
        // the 2 in place and the process ends with 130, not 143.
        const bool first = first_signal.compare_exchange_strong(none, signal_number);
        if (!first || !winding_down.load()) {
            end_now(first ? signal_number : first_signal.load());
        }
    }
}

} // namespace

void start() {
    const sigset_t set = handled_signals();
    // Threads started later inherit the mask, so only the watcher takes them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch, set).detach();
}

const std::atomic<int>& wind_down_on_first_signal(Ending ending) {
    signal_ends_normally.store(ending == Ending::normal);
    winding_down.store(true);
    return first_signal;
}

std::optional<int> exit_status() {
    const int signal_number = first_signal.load();
    if (signal_number == 0 || signal_ends_normally.load()) {
        return std::nullopt;
    }
    return 128 + signal_number;
}

} // namespace hidcfu::tools::interruption
