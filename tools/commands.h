// The subcommands of `hidcfu`, one file each (<command>_command.cpp). Each
// adds its CLI11 subcommand to the app and, when the command line selects it,
// stores what to run in `action`; main() runs it after parsing, so a usage
// error never starts half a command. To add a command, write its file, declare
// its add_ function here and call it from main.cpp.
#pragma once

#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

namespace hidcfu::tools {

// Runs the selected command; returns the exit status (see tool_error.h).
using CommandAction = std::function<int()>;

// When the command line selects `command`, its action becomes `run` over the
// options the parser filled in.
template <class Options>
void run_when_chosen(CLI::App* command, CommandAction& action, std::shared_ptr<Options> options,
                     int (*run)(const Options&)) {
    command->callback(
        [&action, options, run] { action = [options, run] { return run(*options); }; });
}

void add_offer_command(CLI::App& app, CommandAction& action);
void add_payload_command(CLI::App& app, CommandAction& action);
void add_package_command(CLI::App& app, CommandAction& action);
void add_trace_command(CLI::App& app, CommandAction& action);
void add_run_command(CLI::App& app, CommandAction& action);
void add_devices_command(CLI::App& app, CommandAction& action);
void add_emulate_command(CLI::App& app, CommandAction& action);
void add_update_command(CLI::App& app, CommandAction& action);
void add_help_command(CLI::App& app, CommandAction& action);
void add_version_flag(CLI::App& app);
// Every help text lists "Commands", as a user types them, not "Subcommands".
void label_commands(CLI::App& app);

// Throws ToolError when the words before the first option name no command
// ("unknown command 'bogus'; the commands of hidcfu are: ..."), or when no
// command is given at all.
void refuse_unknown_command(const CLI::App& app, int argc, char** argv);

} // namespace hidcfu::tools
