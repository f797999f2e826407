// How the `hidcfu` command ends. Every subcommand reports bad input by throwing
// a ToolError whose text is one line: the file (and line, offset or field) and
// what is wrong there. main() prints it after "hidcfu: " and exits with its
// status, so no subcommand writes its own error lines or calls exit().
#pragma once

#include <stdexcept>
#include <string>

namespace hidcfu::tools {

enum ExitStatus : int {
    exit_ok = 0,
    // The input is fine, and the answer is "no": the device would get no
    // package, the offer would never be sent.
    exit_negative = 1,
    // Arguments or files the command cannot work with.
    exit_bad_input = 2,
};

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, ExitStatus status = exit_bad_input)
        : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

} // namespace hidcfu::tools
