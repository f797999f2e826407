// hidcfu update: updates one real CFU device through hidraw. The driver
// module runs unchanged over the device the user named: versions, offers,
// streaming, the reset and the new arrival, versions after. The summary,
// --json shape and exit status are those of `hidcfu run`; the live bar goes
// to stderr when it is a terminal.
//
// --dry-run reads the versions (the driver gets no image to offer) and says
// which images of --images it would offer; the --json document then has
// "dry_run": true and "would_offer": [{"slot", "source", "component_id",
// "version", "payload_bytes", "records"}].

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "platform/etw/trace_file.h"
#include "platform/wdf/reg_file.h"
#include "sim/session/hidraw_session.h"
#include "sim/session/timeline.h"
#include "tools/commands.h"
#include "tools/interruption.h"
#include "tools/json_output.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/progress_bar.h"
#include "tools/run_report.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

struct UpdateOptions {
    std::string device;
    std::string images;
    std::string registry;
    std::string arrival_timeout = "30";
    std::optional<std::string> trace;
    std::optional<std::string> timeline;
    std::optional<std::string> save_registry;
    bool dry_run = false;
    bool json = false;
    bool quiet = false;
};

// An hour is far past any reset a device takes.
constexpr std::uint64_t kMaxArrivalTimeoutSeconds = 3600;

struct UpdateOutputs {
    std::optional<OutputFile> trace;
    std::optional<OutputFile> save_registry;
    std::optional<OutputFile> timeline;
};

// Checked before anything is sent to the device.
UpdateOutputs check_outputs(const UpdateOptions& options) {
    UpdateOutputs outputs;
    std::vector<const OutputFile*> given;
    if (options.trace) {
        given.push_back(&outputs.trace.emplace("--trace", *options.trace));
    }
    if (options.save_registry) {
        given.push_back(&outputs.save_registry.emplace("--save-registry", *options.save_registry));
    }
    if (options.timeline) {
        given.push_back(&outputs.timeline.emplace("--timeline", *options.timeline));
    }
    refuse_shared_outputs(given);
    return outputs;
}

sim::HidrawSessionOptions session_options(const UpdateOptions& options) {
    sim::HidrawSessionOptions session;
    session.device = options.device;
    session.images = options.images;
    session.dry_run = options.dry_run;
    if (!options.registry.empty()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(options.registry, error)) {
            throw ToolError("--registry " + options.registry + ": no such file");
        }
        session.registry_file = options.registry;
    }
    const std::uint64_t seconds =
        parse_number(options.arrival_timeout, kMaxArrivalTimeoutSeconds, "--arrival-timeout");
    // One patience for both halves of the reset: leaving and coming back.
    session.reset_timeout = std::chrono::seconds(seconds);
    session.arrival_timeout = std::chrono::seconds(seconds);
    session.module = sim::default_module_path();
    return session;
}

sim::HidrawSessionResult update_with_progress(sim::HidrawSessionOptions& session,
                                              const UpdateOptions& options,
                                              const UpdateOutputs& outputs) {
    if (outputs.trace) {
        // Kept up with the update, a whole file every time: a person can
        // decode what happened so far while a long update still runs.
        // A write that fails is not retried until the end, where its error
        // is reported after the summary: the update itself goes on.
        auto failed = std::make_shared<bool>(false);
        session.trace_so_far = [&outputs, failed](const std::vector<etw::TraceEvent>& events) {
            if (*failed) {
                return;
            }
            try {
                outputs.trace->write(etw::encode_trace(events));
            } catch (const ToolError&) {
                *failed = true;
            }
        };
    }
    return run_with_live_progress(
        session, !options.quiet && !options.json && progress_terminal(),
        [](const sim::HidrawSessionOptions& ready) { return sim::run_hidraw_session(ready); });
}

void write_outputs(const UpdateOutputs& outputs, const sim::SessionResult& result) {
    if (outputs.trace) {
        outputs.trace->write(etw::encode_trace(result.trace));
    }
    if (outputs.save_registry) {
        // As `hidcfu run` writes it, and the registry editor exports and
        // imports it: UTF-16LE with a BOM.
        outputs.save_registry->write(wdf::reg::file_bytes(result.registry_text));
    }
    if (outputs.timeline) {
        const std::string text = sim::timeline_json(result);
        outputs.timeline->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
}

json would_offer_json(const std::vector<sim::SlotResult>& slots) {
    json list = json::array();
    for (const auto& slot : slots) {
        list.push_back({{"slot", slot.slot},
                        {"source", slot.source},
                        {"component_id", slot.component},
                        {"version", slot.version},
                        {"payload_bytes", slot.payload_bytes},
                        {"records", slot.records}});
    }
    return list;
}

std::string would_offer_text(const std::vector<sim::SlotResult>& slots) {
    std::string text = "\ndry run: no offer was sent\n";
    if (slots.empty()) {
        return text + "  would offer nothing: no offer image for the device\n";
    }
    for (const auto& slot : slots) {
        text += fmt::format("  would offer slot {}: component 0x{:02X} version 0x{:08X} ({}, "
                            "{} bytes in {} records)\n",
                            slot.slot, slot.component, slot.version, slot.source,
                            slot.payload_bytes, slot.records);
    }
    return text;
}

int update(const UpdateOptions& options) {
    const UpdateOutputs outputs = check_outputs(options);
    sim::HidrawSessionOptions session = session_options(options);
    // The first SIGINT or SIGTERM takes the device out as an unplugging
    // would, and what happened up to then is still written and reported.
    session.stop = &interruption::wind_down_on_first_signal();
    const sim::HidrawSessionResult result = update_with_progress(session, options, outputs);
    // The summary is printed even when an output cannot be written: it is
    // the only record of the update left then.
    std::optional<ToolError> output_failure;
    try {
        write_outputs(outputs, result.session);
    } catch (const ToolError& error) {
        output_failure = error;
    }
    if (options.json) {
        json report = run_report_json(result.session, options.device);
        report["device"] = result.node;
        report["dry_run"] = options.dry_run;
        if (options.dry_run) {
            report["would_offer"] = would_offer_json(result.would_offer);
        }
        print_json(std::move(report));
    } else if (!options.quiet) {
        std::cout << run_report_text(result.session, result.node, "update");
        if (options.dry_run) {
            std::cout << would_offer_text(result.would_offer);
        }
    }
    if (output_failure) {
        throw *output_failure;
    }
    return result.session.complete() ? exit_ok : exit_negative;
}

} // namespace

void add_update_command(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<UpdateOptions>();
    CLI::App* command = app.add_subcommand(
        "update", "Update a real CFU device through hidraw: host the driver module over the "
                  "device named (a /dev/hidrawN node or VID:PID), follow its reset and new "
                  "arrival, and report the outcome as `hidcfu run` does");
    command->add_option("device", options->device, "/dev/hidrawN, or VID:PID in hex")
        ->required()
        ->type_name("DEVICE");
    command->add_option("--images", options->images, "Image directory (the device's \"Path\")")
        ->required()
        ->type_name("DIR");
    command
        ->add_option("--registry", options->registry,
                     "Start from this .reg file; a \"Path\" it sets for the device wins")
        ->type_name("FILE");
    command
        ->add_option("--arrival-timeout", options->arrival_timeout,
                     "Seconds a device that took an image may take to reset and come back "
                     "(default 30)")
        ->type_name("SECONDS");
    command->add_option("--trace", options->trace, "Write the captured trace events to FILE")
        ->type_name("FILE");
    command
        ->add_option("--timeline", options->timeline,
                     "Write the update as a trace-event timeline (JSON, for Perfetto or "
                     "chrome://tracing)")
        ->type_name("FILE");
    command
        ->add_option("--save-registry", options->save_registry,
                     "Write the registry after the run to FILE.reg")
        ->type_name("FILE");
    command->add_flag("--dry-run", options->dry_run,
                      "Read the versions and show which images would be offered; send no offer");
    command->add_flag("--json", options->json, "Print the summary as one JSON document");
    command->add_flag("--quiet", options->quiet, "Print nothing; the exit status tells");
    run_when_chosen(command, action, options, &update);
}

} // namespace hidcfu::tools
