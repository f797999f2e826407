// hidcfu: run a simulated firmware update and work with the files the driver
// reads (offers, payloads, image packages) and the traces it writes.
#include <malloc.h>

#include <iostream>

#include "tools/commands.h"
#include "tools/interruption.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace {

using namespace hidcfu::tools;

int run_action(const CommandAction& action) {
    try {
        return action ? action() : exit_bad_input;
    } catch (const ToolError& error) {
        std::cout.flush();
        std::cerr << "hidcfu: " << printable(error.what()) << "\n";
        return error.status();
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "hidcfu: internal error: " << printable(error.what()) << "\n";
        return exit_bad_input;
    }
}

} // namespace

int main(int argc, char** argv) {
    // An update holds a few blocks as large as its payload, each for a part
    // of the run: the driver's file buffer and its slot's copy, the device's
    // flash as it grows, the image its flash is checked against. glibc
    // raises its threshold for taking a block from the system to the size of
    // the first such block freed, and the blocks of that size taken from the
    // heap after it stay with the process once freed: a 3 MiB update's peak
    // grew by 6 MB. The default threshold held fixed gives each back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    interruption::start();

    CLI::App app{"hidcfu: run firmware updates through the hidcfu driver, and build, check and "
                 "show the files it reads",
                 "hidcfu"};
    app.require_subcommand(1);
    app.fallthrough(false);

    CommandAction action;
    add_offer_command(app, action);
    add_payload_command(app, action);
    add_package_command(app, action);
    add_trace_command(app, action);
    add_run_command(app, action);
    add_devices_command(app, action);
    add_emulate_command(app, action);
    add_update_command(app, action);
    add_help_command(app, action);
    add_version_flag(app);
    label_commands(app);

    try {
        refuse_unknown_command(app, argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::cerr << "hidcfu: " << printable(error.what()) << " (see hidcfu --help)\n";
        return exit_bad_input;
    } catch (const ToolError& error) {
        std::cerr << "hidcfu: " << printable(error.what()) << "\n";
        return error.status();
    }

    const int status = run_action(action);
    // A command that wound down after a signal still says how it ended, the
    // way a shell reports a process the signal ended.
    if (const auto interrupted = interruption::exit_status()) {
        return *interrupted;
    }
    return status;
}
