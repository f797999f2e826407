// hidcfu devices: the real CFU devices of this machine, as hidraw nodes
// whose report descriptor carries the five CFU reports the way the driver
// finds them. Listing reads sysfs only: nothing is opened, nothing is sent.
// --versions loads the driver module over each device in turn, with no image
// to offer, and reads the versions through the driver's private code as an
// application would; only the version feature report reaches the device.
//
// --json: {"devices": [{"node", "vendor_id", "product_id", "name", "serial",
// "bus_path", "version_number", "collection"}]}; ids and numbers as numbers.
// With --versions each device also has "protocol_revision" and "versions"
// ([{"component_id", "version"}]), both null when they could not be read,
// and "versions_problem" (null, or why not). Exit status 1 when the versions
// of some device could not be read.
#include <algorithm>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/hid/hidraw_enumeration.h"
#include "sim/session/cfu_collection.h"
#include "sim/session/hidraw_session.h"
#include "tools/commands.h"
#include "tools/json_output.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

struct DevicesOptions {
    bool json = false;
    bool versions = false;
};

// What the driver read of one device, or why it read nothing.
struct VersionsRead {
    std::optional<sim::FirmwareVersionsRead> versions;
    std::string problem;
};

VersionsRead read_versions(const hid::HidrawDeviceInfo& info) {
    sim::HidrawSessionOptions session;
    session.device = info.node;
    session.dry_run = true;
    session.module = sim::default_module_path();
    VersionsRead read;
    try {
        const auto result = sim::run_hidraw_session(session);
        const auto& device = result.session.devices.at(0);
        if (!device.problems.empty()) {
            read.problem = device.problems.front();
        } else if (!device.versions_before || !NT_SUCCESS(device.versions_before->status)) {
            read.problem = "the driver read no versions";
        } else {
            read.versions = device.versions_before;
        }
    } catch (const sim::SessionError& error) {
        read.problem = error.what();
    }
    return read;
}

std::string versions_line(const VersionsRead& read) {
    if (!read.versions) {
        return "not read: " + read.problem;
    }
    std::string text = fmt::format("protocol revision {}:", read.versions->protocol_revision);
    if (read.versions->components.empty()) {
        text += " no components";
    }
    for (std::size_t i = 0; i < read.versions->components.size(); ++i) {
        const auto& component = read.versions->components[i];
        text += fmt::format("{} component 0x{:02X} 0x{:08X}", i ? "," : "", component.component,
                            component.version);
    }
    return text;
}

void add_versions(const VersionsRead& read, json& entry) {
    if (!read.versions) {
        entry["protocol_revision"] = nullptr;
        entry["versions"] = nullptr;
        entry["versions_problem"] = read.problem;
        return;
    }
    json list = json::array();
    for (const auto& component : read.versions->components) {
        list.push_back({{"component_id", component.component}, {"version", component.version}});
    }
    entry["protocol_revision"] = read.versions->protocol_revision;
    entry["versions"] = std::move(list);
    entry["versions_problem"] = nullptr;
}

std::vector<sim::CfuNode> cfu_devices() {
    try {
        return sim::list_cfu_nodes(*sim::kernel_hidraw_system());
    } catch (const sim::SessionError& error) {
        throw ToolError(error.what());
    }
}

int list_devices(const DevicesOptions& options) {
    const auto devices = cfu_devices();
    std::vector<VersionsRead> versions;
    if (options.versions) {
        for (const auto& device : devices) {
            versions.push_back(read_versions(device.info));
        }
    }
    const bool all_read = std::all_of(versions.begin(), versions.end(),
                                      [](const VersionsRead& read) { return read.versions; });
    const int status = all_read ? exit_ok : exit_negative;
    if (options.json) {
        json list = json::array();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& info = devices[i].info;
            json entry = {{"node", info.node},
                          {"vendor_id", info.vendor_id},
                          {"product_id", info.product_id},
                          {"name", info.name},
                          {"serial", info.serial},
                          {"bus_path", info.bus_path},
                          {"version_number", info.version_number},
                          {"collection", devices[i].collection}};
            if (options.versions) {
                add_versions(versions[i], entry);
            }
            list.push_back(std::move(entry));
        }
        print_json(json{{"devices", list}});
        return status;
    }
    if (devices.empty()) {
        std::cout << "no CFU devices (hidraw nodes whose descriptor carries the five CFU "
                     "reports)\n";
        return exit_ok;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& info = devices[i].info;
        // Name and bus path come from the device itself: printed made harmless.
        std::cout << fmt::format(
            "{}  {:04X}:{:04X}  {}  {}\n", info.node, info.vendor_id, info.product_id,
            info.name.empty() ? "(no name)" : printable(info.name),
            info.bus_path.empty() ? "(no bus path)" : printable(info.bus_path));
        if (options.versions) {
            std::cout << "  versions  " << printable(versions_line(versions[i])) << "\n";
        }
    }
    return status;
}

} // namespace

void add_devices_command(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<DevicesOptions>();
    CLI::App* command = app.add_subcommand(
        "devices", "List the CFU devices of this machine: hidraw nodes whose report descriptor "
                   "carries the five CFU reports (node, vendor:product, name, bus path)");
    command->add_flag("--json", options->json, "Print the list as one JSON document");
    command->add_flag("--versions", options->versions,
                      "Load the driver module over each device and print the component versions "
                      "it reads (no image is offered)");
    run_when_chosen(command, action, options, &list_devices);
}

} // namespace hidcfu::tools
