// SIGINT and SIGTERM while `hidcfu run` streams: the first ends the run as a
// removal of every device would, still writes the outputs and prints the
// summary marked interrupted, and exits 128 + the signal; a second ends the
// process at once. Either way nothing of the run is left in the temp
// directory. The signal is sent when the command's own progress display
// shows a device streaming, so the test decides the moment, not a timer.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/etw/trace_file.h"
#include "sim/scenario.h"
#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

namespace fs = std::filesystem;

// The built-in scenario, its content answered slowly enough that a stream
// lasts many seconds of real time.
std::string slow_scenario() {
    std::string text(sim::default_scenario_json());
    const std::string fast = "\"content_ms\": 3";
    const auto at = text.find(fast);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the built-in scenario has no content_ms of 3";
        return text;
    }
    return text.replace(at, fast.size(), "\"content_ms\": 200");
}

struct Interrupted {
    int status = -1; // exit status; -1 when the process did not exit
    std::string out; // all it printed, on its terminal
};

// Reads what the process prints until `until` appears (or it ends), then
// sends the signals, then reads to the end.
Interrupted interrupt(const fs::path& directory, const std::vector<int>& signals,
                      const std::string& until = "streaming") {
    int terminal = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 160;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        const std::string tmp = (directory / "tmp").string();
        if (::chdir(directory.c_str()) != 0 || ::setenv("TMPDIR", tmp.c_str(), 1) != 0) {
            ::_exit(126);
        }
        const std::string binary = hidcfu_binary().string();
        ::execl(binary.c_str(), binary.c_str(), "run", "slow.json", "--trace", "run.trace",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Interrupted result;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    bool sent = false;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0) {
            break; // a pseudo-terminal says EIO once the process has gone
        }
        result.out.append(chunk, static_cast<std::size_t>(got));
        if (!sent && result.out.find(until) != std::string::npos) {
            for (int signal_number : signals) {
                ::kill(pid, signal_number);
            }
            sent = true;
        }
    }
    ::close(terminal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(sent) << "never saw \"" << until << "\":\n" << result.out;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        names.push_back(fs::relative(entry.path(), directory).string());
    }
    return names;
}

class RunInterruption : public ::testing::TestWithParam<int> {};

TEST_P(RunInterruption, FirstSignalRemovesTheDevicesAndStillReports) {
    const int signal_number = GetParam();
    TestDirectory directory;
    directory.write("slow.json", slow_scenario());
    fs::create_directories(directory.path() / "tmp");

    const Interrupted run = interrupt(directory.path(), {signal_number});
    EXPECT_EQ(run.status, 128 + signal_number) << run.out;
    EXPECT_NE(run.out.find("result: interrupted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("outcome    the run was interrupted; the device was taken out"),
              std::string::npos)
        << run.out;
    // The driver's cleanup ran and left the books clean.
    EXPECT_NE(run.out.find("verifier: no findings"), std::string::npos) << run.out;
    // What happened up to the signal is written.
    EXPECT_FALSE(etw::read_trace_file(directory.path() / "run.trace").empty());
    EXPECT_EQ(names_in(directory.path() / "tmp"), std::vector<std::string>{})
        << "the run's scratch directory outlived it";
    for (const std::string& name : names_in(directory.path())) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RunInterruption, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                             return param_info.param == SIGINT ? "sigint" : "sigterm";
                         });

TEST(RunInterruption, SecondSignalEndsAtOnceAndStillRemovesTheScratchDirectory) {
    TestDirectory directory;
    directory.write("slow.json", slow_scenario());
    fs::create_directories(directory.path() / "tmp");

    // Two different signals: two of one kind sent together may merge into
    // one delivery. Whichever the process takes first names the exit.
    const Interrupted run = interrupt(directory.path(), {SIGTERM, SIGINT});
    EXPECT_TRUE(run.status == 130 || run.status == 143) << run.status << "\n" << run.out;
    EXPECT_EQ(names_in(directory.path() / "tmp"), std::vector<std::string>{});
}

} // namespace
} // namespace hidcfu::run_testing
