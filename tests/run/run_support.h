// Running the built `hidcfu` binary as a user would: arguments in, exit
// status, standard output and standard error out; through a pipe or inside a
// pseudo-terminal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/scratch_directory.h"

namespace hidcfu::run_testing {

struct Outcome {
    int status = -1; // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::filesystem::path hidcfu_binary();
std::filesystem::path source_dir();

// Runs hidcfu with `args` in `directory` (the source tree by default), its
// output going to pipes.
// `environment` entries ("NAME=value") are added to the program's.
Outcome run_hidcfu(const std::vector<std::string>& args,
                   const std::filesystem::path& directory = source_dir(),
                   const std::vector<std::string>& environment = {});
// The same inside a pseudo-terminal of `columns` columns: standard output and
// error both arrive in `out`, as a person at a terminal sees them.
Outcome run_hidcfu_in_terminal(const std::vector<std::string>& args, unsigned short columns = 120);

// `run --json` output, parsed; fails the test when it is not one document.
nlohmann::json json_of(const Outcome& outcome);

// A fresh directory for one test, removed when the object goes.
class TestDirectory {
public:
    const std::filesystem::path& path() const { return scratch_.path(); }
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    ScratchDirectory scratch_{"hidcfu-run-test"};
};

} // namespace hidcfu::run_testing
