// The scenario reader over any text. A file is read whole or refused with a
// ScenarioError that names the file; no other exception escapes. A scenario
// that is read holds at least one device, and every device it describes can
// be built: its report descriptor parses, and the five CFU reports sit in it
// with the ids and counts the file gave, where the driver's discovery looks.
//
// Input: the scenario text.
#include <hidpi.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/hid/descriptor_parser.h"
#include "sim/cfu_device.h"
#include "sim/scenario.h"

namespace {

using hidcfu::hid::Capability;
using hidcfu::hid::ReportType;

struct CfuReport {
    std::uint16_t usage;
    ReportType type;
    std::uint8_t hidcfu::hid::CfuReportLayout::*id;
    std::uint16_t hidcfu::hid::CfuReportLayout::*count;
};

constexpr CfuReport kCfuReports[] = {
    {0x62, ReportType::feature, &hidcfu::hid::CfuReportLayout::version_id,
     &hidcfu::hid::CfuReportLayout::version_count},
    {0x8A, ReportType::input, &hidcfu::hid::CfuReportLayout::offer_response_id,
     &hidcfu::hid::CfuReportLayout::offer_response_count},
    {0x66, ReportType::input, &hidcfu::hid::CfuReportLayout::content_response_id,
     &hidcfu::hid::CfuReportLayout::content_response_count},
    {0x8E, ReportType::output, &hidcfu::hid::CfuReportLayout::offer_id,
     &hidcfu::hid::CfuReportLayout::offer_count},
    {0x61, ReportType::output, &hidcfu::hid::CfuReportLayout::content_id,
     &hidcfu::hid::CfuReportLayout::content_count},
};

void check_device(const hidcfu::sim::DeviceScenario& scenario, std::size_t index) {
    const auto& reports = scenario.device.reports;
    const std::vector<std::uint8_t> descriptor = hidcfu::sim::build_report_descriptor(reports);
    if (reports.raw_descriptor) {
        // A descriptor given as bytes is the device's own business.
        return;
    }
    const auto parsed = hidcfu::hid::parse_report_descriptor(descriptor);
    if (const auto* error = std::get_if<hidcfu::hid::ParseError>(&parsed)) {
        FUZZ_CHECK(false, "device %zu was read, but its descriptor does not parse: %s", index,
                   error->message.c_str());
    }
    const auto& collections = std::get<hidcfu::hid::ParsedDescriptor>(parsed).collections;
    FUZZ_CHECK(collections.size() == 1 && collections[0].usage_page == reports.layout.usage_page &&
                   collections[0].usage == reports.layout.collection_usage,
               "device %zu's collection is not the one the file names", index);
    for (const CfuReport& cfu : kCfuReports) {
        // The first value capability of the usage and type on the collection's
        // page is the one the driver's lookup hands back.
        const Capability* found = nullptr;
        for (const Capability& cap : collections[0].capabilities) {
            if (!cap.is_button && cap.report_type == cfu.type &&
                cap.usage_page == reports.layout.usage_page && cfu.usage >= cap.usage_minimum &&
                cfu.usage <= cap.usage_maximum) {
                found = &cap;
                break;
            }
        }
        FUZZ_CHECK(found != nullptr && found->report_id == reports.layout.*cfu.id &&
                       found->report_count == reports.layout.*cfu.count,
                   "device %zu: usage %02x is not declared as the file gave it", index, cfu.usage);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    hidcfu::sim::Scenario scenario;
    try {
        scenario = hidcfu::sim::parse_scenario(text, "fuzz.json", "/nonexistent/scenarios");
    } catch (const hidcfu::sim::ScenarioError& error) {
        const std::string_view what = error.what();
        FUZZ_CHECK(what.starts_with("fuzz.json: ") && what.size() > 11,
                   "an error that does not name the file: %s", error.what());
        return 0;
    } catch (const std::exception& error) {
        FUZZ_CHECK(false, "the reader let another exception out: %s", error.what());
    }
    FUZZ_CHECK(!scenario.devices.empty(), "a scenario read without a device");
    FUZZ_CHECK(scenario.source == "fuzz.json", "the scenario names its source \"%s\"",
               scenario.source.c_str());
    for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
        check_device(scenario.devices[i], i);
    }
    return 0;
}
