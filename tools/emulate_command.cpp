// hidcfu emulate: presents the scenario's simulated devices to the Linux
// kernel through /dev/uhid, so a host on the real HID stack (`hidcfu update`
// over hidraw) can update them, then says what each device saw.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "sim/scenario.h"
#include "sim/uhid/emulator.h"
#include "tools/commands.h"
#include "tools/emulate_report.h"
#include "tools/interruption.h"
#include "tools/json_output.h"
#include "tools/output_file.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

struct EmulateOptions {
    std::string scenario;
    std::string flash_dump;
    std::string node = sim::kUhidNode;
    bool json = false;
    bool quiet = false;
};

// A file name that says which device and component the flash is of, with
// only characters that are safe in any file name.
std::string dump_name(std::size_t index, const std::string& device, std::uint8_t component) {
    std::string name = std::to_string(index) + "-";
    for (const char c : device) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        name += plain ? c : '_';
    }
    return name + fmt::format("-0x{:02X}.bin", component);
}

FlashDumps write_flash_dumps(const sim::EmulatorResult& result, OutputDirectory& output) {
    FlashDumps dumps;
    std::vector<std::pair<std::string, std::string>> staged;
    try {
        for (std::size_t i = 0; i < result.devices.size(); ++i) {
            for (const auto& component : result.devices[i].summary.components) {
                if (!component.committed) {
                    continue;
                }
                const std::string name = dump_name(i, result.devices[i].name, component.id);
                staged.emplace_back(output.stage(name, component.committed->dump()), name);
                dumps[{i, component.id}] = (output.path() / name).string();
            }
        }
    } catch (...) {
        for (const auto& [temporary, name] : staged) {
            output.discard(temporary);
        }
        throw;
    }
    for (const auto& [temporary, name] : staged) {
        output.commit(temporary, name);
    }
    return dumps;
}

int emulate(const EmulateOptions& options) {
    sim::EmulatorOptions emulator;
    try {
        emulator.scenario = options.scenario.empty() ? sim::default_scenario()
                                                     : sim::load_scenario(options.scenario);
    } catch (const sim::ScenarioError& error) {
        throw ToolError(error.what());
    }
    // Opened before any device appears, so a run is never wasted on a dump
    // that cannot be written.
    std::unique_ptr<OutputDirectory> dump_directory;
    if (!options.flash_dump.empty()) {
        dump_directory = std::make_unique<OutputDirectory>("--flash-dump", options.flash_dump);
    }
    emulator.node = options.node;
    // Ctrl-C and a plain kill end the run the same way: the devices are
    // removed and the report is still printed. It is how an emulator is
    // meant to end, so the exit status stays its own.
    emulator.stop = &interruption::wind_down_on_first_signal(interruption::Ending::normal);
    if (!options.quiet) {
        emulator.log = [](const std::string& line) {
            std::cerr << "hidcfu emulate: " << line << std::endl;
        };
    }

    sim::EmulatorResult result;
    try {
        result = sim::run_emulator(emulator);
    } catch (const sim::UhidError& error) {
        throw ToolError(error.what());
    }

    FlashDumps dumps;
    if (dump_directory) {
        dumps = write_flash_dumps(result, *dump_directory);
    }
    const std::string scenario = emulator.scenario.source;
    if (options.json) {
        print_json(emulate_report_json(result, scenario, dumps));
    } else if (!options.quiet) {
        std::cout << emulate_report_text(result, scenario, dumps);
    }
    const bool clean = !result.stopped && std::all_of(result.devices.begin(), result.devices.end(),
                                                      [](const sim::EmulatedDeviceResult& device) {
                                                          return device.problems.empty();
                                                      });
    return clean ? exit_ok : exit_negative;
}

} // namespace

void add_emulate_command(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<EmulateOptions>();
    CLI::App* command = app.add_subcommand(
        "emulate",
        "Present the scenario's simulated devices (the built-in default when none is given) to "
        "the Linux kernel through /dev/uhid until each is done or Ctrl-C, then report what each "
        "saw; needs the uhid module and root");
    command->add_option("scenario", options->scenario, "Scenario file (JSON)")->type_name("FILE");
    command
        ->add_option("--flash-dump", options->flash_dump,
                     "Write each component's flash into this directory (its parent must exist)")
        ->type_name("DIR");
    command->add_option("--uhid", options->node, "The uhid node (default /dev/uhid)")
        ->type_name("FILE");
    command->add_flag("--json", options->json, "Print the report as one JSON document");
    command->add_flag("--quiet", options->quiet,
                      "Print no report and no arrival lines; the exit status tells");
    run_when_chosen(command, action, options, emulate);
}

} // namespace hidcfu::tools
