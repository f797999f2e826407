/*
 * Parses a report descriptor and tries each top-level collection in turn until one passes the
 * driver's own lookups. Each collection gets a verdict that counts the reports found before the
 * first failure. The first verdict without a problem supplies the index and layout; failing that,
 * the one that got furthest supplies the message. The lookup table, the layout switch and the
 * count all share one order and must change together.
 */
#include "sim/session/cfu_collection.h"

#include <hidpi.h>

#include <array>
#include <cstdio>
#include <variant>
#include <vector>

#include "platform/hid/descriptor_builder.h"
#include "platform/hid/descriptor_parser.h"
#include "platform/hid/preparsed_data.h"

namespace hidcfu::sim {

namespace {

// One lookup: the type and usage are what is searched for, the text serves only the message when
// it is missing.
struct CfuReport {
    HIDP_REPORT_TYPE type;
    std::uint16_t usage;
    const char* what;
};

// In the order the driver looks them up.
constexpr std::array<CfuReport, 5> kCfuReports{{
    {HidP_Feature, hid::kCfuVersionUsage, "the version report"},
    {HidP_Input, hid::kCfuOfferResponseUsage, "the offer response"},
    {HidP_Input, hid::kCfuContentResponseUsage, "the content response"},
    {HidP_Output, hid::kCfuOfferUsage, "the offer report"},
    {HidP_Output, hid::kCfuContentUsage, "the content report"},
}};

std::string hex(unsigned value, int digits) {
    char text[16];
    // The width is a minimum: 0x8E with two digits prints as 0x8E, and a value needing more digits
    // is printed in full.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

const char* type_name(HIDP_REPORT_TYPE type) {
    switch (type) {
    case HidP_Input:
        return "input";
    case HidP_Output:
        return "output";
    default:
        return "feature";
    }
}

// How far the driver's discovery gets over one collection: the number of
// reports found before the first it lacks, and what that one is.
struct Verdict {
    std::size_t found = 0;
    std::string problem; // empty: the driver can work with it
    hid::CfuReportLayout layout;
};

// Where the driver's lookup of report `index` (in kCfuReports order) puts
// what it found.
void take_into(hid::CfuReportLayout& layout, std::size_t index, const HIDP_VALUE_CAPS& value) {
    const std::uint8_t id = value.ReportID;
    const std::uint16_t count = value.ReportCount;
    // The cases are positions in kCfuReports, so reordering the table without them would put ids
    // into the wrong fields. The last position, 4, falls to the default.
    switch (index) {
    case 0:
        layout.version_id = id;
        layout.version_count = count;
        break;
    case 1:
        layout.offer_response_id = id;
        layout.offer_response_count = count;
        break;
    case 2:
        layout.content_response_id = id;
        layout.content_response_count = count;
        break;
    case 3:
        layout.offer_id = id;
        layout.offer_count = count;
        break;
    default:
        layout.content_id = id;
        layout.content_count = count;
        break;
    }
}

// Runs the lookups on preparsed data built for this collection and stops at the first that fails.
// The layout is complete only when the problem is empty.
Verdict judge(const hid::TopLevelCollection& collection, bool uses_report_ids) {
    std::vector<std::uint8_t> preparsed = hid::build_preparsed_data(collection, uses_report_ids);
    // Points into the vector, which has to stay alive and unchanged through the HidP calls below.
    auto* data = reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed.data());
    HIDP_CAPS caps{};
    // HidP success is a positive code, not zero, and failures are negative, so the sign is what
    // tells them apart.
    if (HidP_GetCaps(data, &caps) < 0) {
        return {0, "its preparsed data was refused"};
    }
    Verdict verdict;
    verdict.layout.usage_page = caps.UsagePage;
    verdict.layout.collection_usage = caps.Usage;
    for (const CfuReport& report : kCfuReports) {
        HIDP_VALUE_CAPS value{};
        // Counts elements, not bytes, and the call writes to it, so it is set anew for each
        // report.
        USHORT length = 1;
        if (HidP_GetSpecificValueCaps(report.type, caps.UsagePage, 0, report.usage, &value, &length,
                                      data) < 0) {
            verdict.problem = std::string("no ") + type_name(report.type) + " value with usage " +
                              hex(report.usage, 2) + " (" + report.what + ") on usage page " +
                              hex(caps.UsagePage, 4);
            return verdict;
        }
        // The count of reports found so far is also this report's table index, so it is raised
        // only after the call.
        take_into(verdict.layout, verdict.found, value);
        ++verdict.found;
    }
    // Checked after the five lookups, so a collection with a sixth value has a found count of 5
    // and ranks ahead of one that lacks a report.
    const unsigned values =
        caps.NumberInputValueCaps + caps.NumberOutputValueCaps + caps.NumberFeatureValueCaps;
    if (values != kCfuReports.size()) {
        verdict.problem = std::to_string(values) +
                          " value reports besides buttons where the driver takes exactly the five "
                          "CFU ones";
    }
    return verdict;
}

} // namespace

CfuCollectionSearch find_cfu_collection(std::span<const std::uint8_t> descriptor) {
    CfuCollectionSearch search;
    hid::ParseResult parsed = hid::parse_report_descriptor(descriptor);
    if (const auto* error = std::get_if<hid::ParseError>(&parsed)) {
        search.problem = "its report descriptor does not parse: " + error->message;
        return search;
    }
    const auto& result = std::get<hid::ParsedDescriptor>(parsed);
    std::optional<Verdict> closest;
    std::size_t closest_index = 0;
    for (std::size_t i = 0; i < result.collections.size(); ++i) {
        Verdict verdict = judge(result.collections[i], result.uses_report_ids);
        // The first workable collection wins; later ones are not judged.
        if (verdict.problem.empty()) {
            search.collection = i;
            search.layout = verdict.layout;
            return search;
        }
        // Strictly greater, so a tie keeps the earlier collection: counts of 2, 3 and 3 select
        // index 1.
        if (!closest || verdict.found > closest->found) {
            closest = std::move(verdict);
            closest_index = i;
        }
    }
    const auto& collection = result.collections[closest_index];
    search.problem = "collection " + std::to_string(closest_index) + " (usage page " +
                     hex(collection.usage_page, 4) + ", usage " + hex(collection.usage, 4) +
                     "): " + closest->problem;
    return search;
}

} // namespace hidcfu::sim
