// Small helpers shared by the HID tests: parse a descriptor that must parse,
// and turn it into the preparsed blob the class driver hands out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <hidpi.h>

#include "platform/hid/descriptor_builder.h"
#include "platform/hid/descriptor_parser.h"
#include "platform/hid/preparsed_data.h"

namespace hidcfu::hid::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline ParsedDescriptor parse_ok(const Bytes& descriptor) {
    ParseResult result = parse_report_descriptor(descriptor);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "descriptor should parse: " << error->message;
        return {};
    }
    return std::get<ParsedDescriptor>(std::move(result));
}

inline Bytes preparsed_for(const Bytes& descriptor) {
    const ParsedDescriptor parsed = parse_ok(descriptor);
    if (parsed.collections.empty()) {
        return {};
    }
    return build_preparsed_data(parsed.collections.front(), parsed.uses_report_ids);
}

inline PHIDP_PREPARSED_DATA as_preparsed(Bytes& blob) {
    return reinterpret_cast<PHIDP_PREPARSED_DATA>(blob.data());
}

} // namespace hidcfu::hid::testing_support
