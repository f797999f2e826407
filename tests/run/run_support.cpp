/*
 * Starts the built program in a child process, collects what it prints and reports how it ended.
 * Both runners follow the same path: build the argument list, fork, change directory and exec in
 * the child, then drain the output in the parent and only after that wait for the exit status.
 * They differ in the channel, two pipes or one pseudo-terminal. The remaining helpers prepare
 * input files and parse the captured output.
 */
#include "tests/run/run_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>

namespace hidcfu::run_testing {

namespace fs = std::filesystem;

fs::path hidcfu_binary() {
    return fs::path(HIDCFU_BINARY_DIR) / "bin" / "hidcfu";
}

fs::path source_dir() {
    return HIDCFU_SOURCE_DIR;
}

namespace {

// The pointers borrow the strings' own storage, so `args` must outlive the result and stay
// unmodified. execv finds the end of the list by the closing null.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Reads every fd until all are closed.
void drain(std::array<int, 2> fds, std::array<std::string*, 2> into) {
    // A negative descriptor counts as closed from the start, which lets the terminal runner pass a
    // single stream.
    std::array<bool, 2> open{fds[0] >= 0, fds[1] >= 0};
    while (open[0] || open[1]) {
        std::array<pollfd, 2> polls{};
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, so a finished stream cannot keep waking the loop
            // while the other is still open.
            polls[i] = {open[i] ? fds[i] : -1, POLLIN, 0};
        }
        if (::poll(polls.data(), 2, -1) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come without POLLIN, and data may still be waiting behind it; only a
            // read returning 0 or an error closes the stream.
            if (open[i] && (polls[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n <= 0) {
                    open[i] = false;
                } else {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
}

int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that never reached the program shows here as 126 (chdir failed) or 127 (execv
    // failed).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

Outcome run_hidcfu(const std::vector<std::string>& args, const fs::path& directory,
                   const std::vector<std::string>& environment) {
    std::vector<std::string> full{hidcfu_binary().string()};
    full.insert(full.end(), args.begin(), args.end());
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        if (::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        // putenv stores the pointer itself; the child's copy of the strings lasts until execv, and
        // the parent's environment stays unchanged.
        for (const auto& entry : environment) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        auto argv = argv_of(full);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    // End of file arrives only once no write end is open, hence the closes above. Waiting before
    // draining could deadlock, with the child blocked on a full pipe.
    drain({out[0], err[0]}, {&outcome.out, &outcome.err});
    ::close(out[0]);
    ::close(err[0]);
    outcome.status = exit_status(pid);
    return outcome;
}

Outcome run_hidcfu_in_terminal(const std::vector<std::string>& args, unsigned short columns) {
    std::vector<std::string> full{hidcfu_binary().string()};
    full.insert(full.end(), args.begin(), args.end());
    int terminal = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        if (::chdir(source_dir().c_str()) != 0) {
            ::_exit(126);
        }
        auto argv = argv_of(full);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return outcome;
    }
    std::string ignored;
    // A pseudo-terminal reports EIO instead of end of file once the child
    // has gone; drain treats both as the end.
    drain({terminal, -1}, {&outcome.out, &ignored});
    ::close(terminal);
    outcome.status = exit_status(pid);
    return outcome;
}

nlohmann::json json_of(const Outcome& outcome) {
    try {
        return nlohmann::json::parse(outcome.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "not one JSON document: " << error.what() << "\n"
                      << outcome.out << "\nstderr: " << outcome.err;
        // Becomes a JSON null, so the caller continues after the recorded failure.
        return nullptr;
    }
}

fs::path TestDirectory::write(const std::string& name, const std::string& content) const {
    const fs::path file = path() / name;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

} // namespace hidcfu::run_testing
