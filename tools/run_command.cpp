// hidcfu run: hosts the driver module over simulated devices and runs one
// firmware update the way the system would, then says what happened.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "platform/etw/trace_file.h"
#include "platform/host/input_file.h"
#include "platform/wdf/reg_file.h"
#include "sim/scenario.h"
#include "sim/session/session.h"
#include "sim/session/timeline.h"
#include "sim/session/usb_capture.h"
#include "tools/commands.h"
#include "tools/interruption.h"
#include "tools/json_output.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/progress_bar.h"
#include "tools/run_report.h"
#include "tools/terminal_text.h"
#include "tools/time_chart.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

struct RunOptions {
    std::string scenario;
    std::string images;
    std::string registry;
    std::optional<std::string> devices;
    std::string time = "real";
    // Unset when not given; an empty name given is refused.
    std::optional<std::string> trace;
    std::optional<std::string> save_registry;
    std::optional<std::string> pcap;
    std::optional<std::string> timeline;
    std::string link;
    bool json = false;
    bool quiet = false;
};

constexpr std::uint64_t kMaxDevices = 64;

// The outputs asked for, each checked before the run starts: finding out after
// a whole update that a file cannot be written loses the update's record.
struct RunOutputs {
    std::optional<OutputFile> trace;
    std::optional<OutputFile> save_registry;
    std::optional<OutputFile> pcap;
    std::optional<OutputFile> timeline;
};

RunOutputs check_outputs(const RunOptions& options) {
    RunOutputs outputs;
    std::vector<const OutputFile*> given;
    const auto check = [&](std::optional<OutputFile>& output, const char* option,
                           const std::optional<std::string>& path) {
        if (path) {
            given.push_back(&output.emplace(option, *path));
        }
    };
    check(outputs.trace, "--trace", options.trace);
    check(outputs.save_registry, "--save-registry", options.save_registry);
    check(outputs.pcap, "--pcap", options.pcap);
    check(outputs.timeline, "--timeline", options.timeline);
    refuse_shared_outputs(given);
    return outputs;
}

sim::Scenario load_run_scenario(const RunOptions& options) {
    try {
        return options.scenario.empty() ? sim::default_scenario()
                                        : sim::load_scenario(options.scenario);
    } catch (const sim::ScenarioError& error) {
        throw ToolError(error.what());
    }
}

// Every device goes onto a link of this speed; one whose scenario describes
// its link keeps the rest of it.
void put_devices_on_link(const std::string& name, sim::Scenario& scenario) {
    const auto speed = sim::link_speed_from_name(name);
    if (!speed) {
        throw ToolError("--link: expected fs or hs, got " + name);
    }
    for (auto& device : scenario.devices) {
        sim::LinkConfig link = device.device.link.value_or(sim::LinkConfig{});
        link.speed = *speed;
        if (const auto error = sim::link_config_error(link)) {
            throw ToolError("--link " + name + ": device " + device.device.name + ": its link's " +
                            error->field + ": " + error->what);
        }
        device.device.link = link;
    }
}

sim::SessionOptions session_options(const RunOptions& options) {
    sim::SessionOptions session;
    session.scenario = load_run_scenario(options);
    if (!options.images.empty()) {
        session.images = options.images;
    }
    if (!options.registry.empty()) {
        if (const auto problem = platform::host::not_a_regular_file(options.registry)) {
            throw ToolError("--registry " + printable(options.registry) +
                            ": cannot read: " + *problem);
        }
        session.registry_file = options.registry;
    }
    const std::size_t described = session.scenario.devices.size();
    if (described > kMaxDevices) {
        throw ToolError(fmt::format("{}: {} devices, and a run holds at most {}",
                                    printable(session.scenario.source), described, kMaxDevices));
    }
    if (options.devices) {
        const std::uint64_t count = parse_number(*options.devices, UINT64_MAX, "--devices");
        if (count == 0 || count > kMaxDevices) {
            throw ToolError(fmt::format("--devices: {} is out of range (1 to {})",
                                        printable(*options.devices), kMaxDevices));
        }
        session.device_count = static_cast<std::size_t>(count);
        if (count < described) {
            // The scenario's later devices never arrive; a run that quietly
            // leaves some out reads like a run of all of them.
            std::cerr << fmt::format("hidcfu: warning: --devices {}: only the first {} of the "
                                     "scenario's {} devices arrive\n",
                                     count, count, described);
        }
    }
    if (!options.link.empty()) {
        put_devices_on_link(options.link, session.scenario);
    }
    session.clock =
        options.time == "virtual" ? platform::ClockMode::virtual_time : platform::ClockMode::real;
    session.module = sim::default_module_path();
    return session;
}

// Runs the session, with a live bar per device when a person watches.
sim::SessionResult run_with_progress(sim::SessionOptions& session, const RunOptions& options) {
    return run_with_live_progress(
        session, !options.quiet && !options.json && progress_terminal(),
        [](const sim::SessionOptions& ready) { return sim::run_session(ready); });
}

void write_capture(const OutputFile& file, const sim::SessionResult& result) {
    // A virtual run's capture starts at one fixed moment, 2026-01-01 00:00:00
    // UTC, so it is the same every time and still dated like a capture
    // someone made; a real run's is stamped with the wall clock.
    constexpr std::int64_t kVirtualCaptureStartUs = 1'767'225'600'000'000;
    std::int64_t epoch_us = kVirtualCaptureStartUs;
    if (result.clock == platform::ClockMode::real) {
        epoch_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() -
                   result.elapsed / 1000;
    }
    sim::UsbCapture capture(epoch_us);
    for (const auto& device : result.devices) {
        const auto& layout = device.reports.layout;
        sim::CapturedDevice captured;
        captured.attributes = device.attributes;
        captured.report_descriptor = device.report_descriptor;
        captured.max_input_report = static_cast<std::uint16_t>(
            std::max(layout.offer_response_count, layout.content_response_count) + 1);
        captured.max_output_report =
            static_cast<std::uint16_t>(std::max(layout.offer_count, layout.content_count) + 1);
        captured.link = device.link;
        for (const auto& arrival : device.arrival_times) {
            captured.arrivals.emplace_back(arrival.traffic_from, arrival.start);
        }
        capture.add_device(captured, device.traffic);
    }
    file.write(capture.bytes());
}

void write_outputs(const RunOutputs& outputs, const sim::SessionResult& result) {
    if (outputs.trace) {
        outputs.trace->write(etw::encode_trace(result.trace));
    }
    if (outputs.save_registry) {
        // As the registry editor exports and imports it: UTF-16LE with a BOM.
        outputs.save_registry->write(wdf::reg::file_bytes(result.registry_text));
    }
    if (outputs.pcap) {
        write_capture(*outputs.pcap, result);
    }
    if (outputs.timeline) {
        const std::string text = sim::timeline_json(result);
        outputs.timeline->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
}

int run(const RunOptions& options) {
    const RunOutputs outputs = check_outputs(options);
    sim::SessionOptions session = session_options(options);
    // The first SIGINT or SIGTERM ends the run as a removal of every device
    // would, and what happened up to then is still written and reported.
    session.stop = &interruption::wind_down_on_first_signal();
    // Only a capture reads the whole log once the run is over; a timeline
    // file's byte counter has a note for every packet.
    session.keep_traffic = outputs.pcap.has_value();
    session.count_streamed = outputs.timeline.has_value();
    const sim::SessionResult result = run_with_progress(session, options);
    // The summary is printed even when an output cannot be written: it is the
    // only record of the update left then.
    std::optional<ToolError> output_failure;
    try {
        write_outputs(outputs, result);
    } catch (const ToolError& error) {
        output_failure = error;
    }

    const std::string scenario = session.scenario.source;
    if (options.json) {
        print_json(run_report_json(result, scenario));
    } else if (!options.quiet) {
        std::cout << run_report_text(result, scenario);
        if (::isatty(STDOUT_FILENO) == 1) {
            std::cout << time_chart(result, terminal_width(STDOUT_FILENO));
        }
    }
    if (output_failure) {
        throw *output_failure;
    }
    return result.complete() ? exit_ok : exit_negative;
}

} // namespace

void add_run_command(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* command = app.add_subcommand(
        "run", "Run a simulated firmware update: host the driver module over simulated devices "
               "from a scenario (the built-in default when none is given) and report the outcome");
    command->add_option("scenario", options->scenario, "Scenario file (JSON)")->type_name("FILE");
    command
        ->add_option("--images", options->images,
                     "Image directory for every device (its \"Path\" value)")
        ->type_name("DIR");
    command
        ->add_option("--registry", options->registry,
                     "Start from this .reg file; a \"Path\" it sets for a device wins")
        ->type_name("FILE");
    command
        ->add_option("--devices", options->devices,
                     "Number of devices arriving at once (the scenario's devices repeat)")
        ->type_name("N");
    command->add_option("--time", options->time, "real (the default) or virtual time")
        ->type_name("CLOCK")
        ->check(CLI::IsMember({"real", "virtual"}));
    command->add_option("--trace", options->trace, "Write the captured trace events to FILE")
        ->type_name("FILE");
    command
        ->add_option("--save-registry", options->save_registry,
                     "Write the registry after the run to FILE.reg")
        ->type_name("FILE");
    command
        ->add_option("--pcap", options->pcap,
                     "Write the HID traffic as a USB capture (Linux usbmon, pcap)")
        ->type_name("FILE");
    command
        ->add_option("--timeline", options->timeline,
                     "Write the run as a trace-event timeline (JSON, for Perfetto or "
                     "chrome://tracing)")
        ->type_name("FILE");
    command
        ->add_option("--link", options->link,
                     "Put every device on a USB link: fs (full speed, 1 ms frames) or hs (high "
                     "speed, 125 us microframes); the summary compares each transaction with "
                     "the least time the link allows")
        ->type_name("SPEED")
        ->check(CLI::IsMember({"fs", "hs"}));
    command->add_flag("--json", options->json, "Print the summary as one JSON document");
    command->add_flag("--quiet", options->quiet, "Print nothing; the exit status tells");
    command->callback([&action, options] { action = [options] { return run(*options); }; });
}

} // namespace hidcfu::tools
