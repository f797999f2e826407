// hidcfu devices: the real CFU devices of this machine, as hidraw nodes
// whose report descriptor carries the five CFU reports the way the driver
// finds them. Listing reads sysfs only: nothing is opened, nothing is sent.
//
// --json: {"devices": [{"node", "vendor_id", "product_id", "name", "serial",
// "bus_path", "version_number", "collection"}]}; ids and numbers as numbers.
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/hid/hidraw_enumeration.h"
#include "sim/session/cfu_collection.h"
#include "tools/commands.h"
#include "tools/json_output.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

struct DevicesOptions {
    bool json = false;
};

struct CfuDevice {
    hid::HidrawDeviceInfo info;
    std::size_t collection = 0;
};

std::vector<CfuDevice> cfu_devices() {
    std::vector<hid::HidrawDeviceInfo> nodes;
    try {
        nodes = hid::list_hidraw_devices();
    } catch (const std::runtime_error& error) {
        throw ToolError(error.what());
    }
    std::vector<CfuDevice> devices;
    for (auto& node : nodes) {
        const auto search = sim::find_cfu_collection(node.report_descriptor);
        if (search.collection) {
            devices.push_back({std::move(node), *search.collection});
        }
    }
    return devices;
}

int list_devices(const DevicesOptions& options) {
    const auto devices = cfu_devices();
    if (options.json) {
        json list = json::array();
        for (const auto& device : devices) {
            const auto& info = device.info;
            list.push_back({{"node", info.node},
                            {"vendor_id", info.vendor_id},
                            {"product_id", info.product_id},
                            {"name", info.name},
                            {"serial", info.serial},
                            {"bus_path", info.bus_path},
                            {"version_number", info.version_number},
                            {"collection", device.collection}});
        }
        print_json(json{{"devices", list}});
        return exit_ok;
    }
    if (devices.empty()) {
        std::cout << "no CFU devices (hidraw nodes whose descriptor carries the five CFU "
                     "reports)\n";
        return exit_ok;
    }
    for (const auto& device : devices) {
        const auto& info = device.info;
        std::cout << fmt::format("{}  {:04X}:{:04X}  {}  {}\n", info.node, info.vendor_id,
                                 info.product_id, info.name.empty() ? "(no name)" : info.name,
                                 info.bus_path.empty() ? "(no bus path)" : info.bus_path);
    }
    return exit_ok;
}

} // namespace

void add_devices_command(CLI::App& app, CommandAction& action) {
    auto options = std::make_shared<DevicesOptions>();
    CLI::App* command = app.add_subcommand(
        "devices", "List the CFU devices of this machine: hidraw nodes whose report descriptor "
                   "carries the five CFU reports (node, vendor:product, name, bus path)");
    command->add_flag("--json", options->json, "Print the list as one JSON document");
    run_when_chosen(command, action, options, &list_devices);
}

} // namespace hidcfu::tools
