// hidcfu help [COMMAND...], and the refusal of a command name the program
// does not know, both of which list the commands there are.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/commands.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

const CLI::App* find_command(const CLI::App& app, const std::string& name) {
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->check_name(name)) {
            return command;
        }
    }
    return nullptr;
}

std::string command_list(const CLI::App& app) {
    std::string list;
    for (const CLI::App* command : app.get_subcommands({})) {
        list += (list.empty() ? "" : ", ") + command->get_name();
    }
    return list;
}

// "hidcfu offer" for the offer command, "hidcfu" for the program itself.
std::string command_path(const std::vector<std::string>& words) {
    std::string path = "hidcfu";
    for (const std::string& word : words) {
        path += " " + word;
    }
    return path;
}

// The command the words name, one level of subcommands per word; throws
// ToolError at the first word that names none.
const CLI::App& command_named(const CLI::App& app, const std::vector<std::string>& words) {
    const CLI::App* current = &app;
    std::vector<std::string> walked;
    for (const std::string& word : words) {
        const CLI::App* next = find_command(*current, word);
        if (next == nullptr) {
            walked.push_back(word);
            throw ToolError(fmt::format(
                "unknown command '{}'; the commands of {} are: {}", fmt::join(walked, " "),
                command_path({walked.begin(), walked.end() - 1}), command_list(*current)));
        }
        walked.push_back(word);
        current = next;
    }
    return *current;
}

} // namespace

void add_help_command(CLI::App& app, CommandAction& action) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* help =
        app.add_subcommand("help", "Print the help of hidcfu or of one of its commands");
    help->add_option("command", *words, "The command, as typed after hidcfu (e.g. offer build)")
        ->type_name("COMMAND");
    help->callback([&app, &action, words] {
        action = [&app, words] {
            // App::help() would follow the command selected on this command
            // line, which is `help` itself; format the one named instead.
            const CLI::App& command = command_named(app, *words);
            std::cout << app.get_formatter()->make_help(&command, command_path(*words),
                                                        CLI::AppFormatMode::Normal);
            return static_cast<int>(exit_ok);
        };
    });
}

void label_commands(CLI::App& app) {
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    for (CLI::App* command : app.get_subcommands(std::function<bool(CLI::App*)>{})) {
        command->group("Commands");
        label_commands(*command);
    }
}

void refuse_unknown_command(const CLI::App& app, int argc, char** argv) {
    // Follow the words that name commands, as long as the command reached has
    // commands of its own; an option or a command's own argument ends the walk.
    const CLI::App* current = &app;
    std::vector<std::string> walked;
    for (int i = 1; i < argc && !current->get_subcommands({}).empty(); ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') {
            return;
        }
        walked.push_back(word);
        current = &command_named(app, walked);
    }
    if (walked.empty() && argc == 1) {
        throw ToolError(fmt::format("no command given; the commands are: {} (see hidcfu help)",
                                    command_list(app)));
    }
}

} // namespace hidcfu::tools
