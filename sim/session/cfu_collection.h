// Which top-level collection of a HID device carries the five CFU reports,
// found the way the driver finds them: over the collection's preparsed data,
// with HidP_GetCaps and one HidP_GetSpecificValueCaps per report on the
// collection's own usage page, and exactly five value capabilities in all.
// A device that is not a CFU device is told apart from one before anything
// is sent to it, with the report it lacks named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/hid/descriptor_builder.h"

namespace hidcfu::sim {

struct CfuCollectionSearch {
    // Index, in declaration order, of the first collection the driver can
    // work with; nullopt when there is none.
    std::optional<std::size_t> collection;
    // That collection's report ids and value counts, as the driver will
    // take them.
    hid::CfuReportLayout layout;
    // Why there is none: the parser's refusal, or what the collection that
    // came closest lacks ("no output value with usage 0x8E (the offer
    // report) on usage page 0xFF0B").
    std::string problem;
};

CfuCollectionSearch find_cfu_collection(std::span<const std::uint8_t> descriptor);

} // namespace hidcfu::sim
