// Running the built `hidcfu` command as a user would, in a scratch directory
// of its own, and the small file helpers the command-line tests share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/scratch_directory.h"

// Starts the built binary as a child process and hands its exit status and captured output back to
// the test. SetUp creates the scratch directory that path() and hidcfu() work from, so a fixture
// overriding it must call it before using either. Each run sends output to two files there, loads
// them into a CommandResult and deletes them. A run also switches the working directory of the
// whole test process for a moment, so runs must not overlap on several threads.
extern char** environ;

namespace hidcfu::tools::testing {

inline const std::filesystem::path& hidcfu_binary() {
    static const std::filesystem::path binary =
        std::filesystem::path(HIDCFU_BINARY_DIR) / "bin" / "hidcfu";
    return binary;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; check existence
// separately where the difference matters.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Opening a stream creates the file but not its folders, so these come first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    write_bytes(path, {text.begin(), text.end()});
}

struct CommandResult {
    int status = -1; // exit status; -1 when the command did not exit normally
    std::string out;
    std::string err;

    // Throws when the output is not exactly one JSON document, including when it is empty.
    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

// A fresh directory per test, removed afterwards; commands run inside it.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("hidcfu-tools");
        dir_ = scratch_->path();
        // A fatal failure here keeps the test body from running.
        ASSERT_TRUE(std::filesystem::exists(hidcfu_binary())) << hidcfu_binary();
    }
    void TearDown() override { scratch_.reset(); }

    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Standard input is `input` (nothing when not given).
    CommandResult hidcfu(const std::vector<std::string>& args,
                         const std::filesystem::path& input = "/dev/null") const {
        // With files instead of pipes, a child that prints a lot cannot block while the parent
        // waits for it to exit.
        std::filesystem::path out = dir_ / ".stdout";
        std::filesystem::path err = dir_ / ".stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // Paths in arguments are relative to the test's directory.
        std::string previous = std::filesystem::current_path().string();
        // The child inherits this directory at spawn, so the binary's own path has to be absolute.
        // The parent can switch back as soon as posix_spawn returns.
        std::filesystem::current_path(dir_);
        std::vector<std::string> argv_text = {hidcfu_binary().string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // By reference, because argv points into these strings; argv_text must stay unchanged
        // until the spawn.
        for (std::string& arg : argv_text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        std::filesystem::current_path(previous);
        posix_spawn_file_actions_destroy(&actions);
        CommandResult result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return result;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        // An exit code of 2 gives 2, while death by a signal gives -1, so a crash cannot pass for
        // a refusal.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return result;
    }

    std::optional<hidcfu::ScratchDirectory> scratch_;
    std::filesystem::path dir_;
};

} // namespace hidcfu::tools::testing
