// The HID parser calls the driver makes over preparsed data.
#include <hidpi.h>
#include <ntstatus.h>

#include <optional>

#include "platform/hid/preparsed_data.h"

namespace {

using hidcfu::hid::Capability;
using hidcfu::hid::PreparsedView;
using hidcfu::hid::ReportType;

// Any integer can arrive in the C enum, so a value outside the three cases falls through to
// nullopt, which HidP_GetSpecificValueCaps reports as HIDP_STATUS_INVALID_REPORT_TYPE.
std::optional<ReportType> report_type_of(HIDP_REPORT_TYPE type) {
    switch (type) {
    case HidP_Input:
        return ReportType::input;
    case HidP_Output:
        return ReportType::output;
    case HidP_Feature:
        return ReportType::feature;
    }
    return std::nullopt;
}

// Selects value capabilities only; buttons are rejected first. A zero page, link collection or
// usage switches that test off, so 0 for link_collection means any node, although 0 is also the
// index of the top-level node.
bool matches(const Capability& cap, ReportType type, USAGE usage_page, USHORT link_collection,
             USAGE usage) {
    if (cap.is_button || cap.report_type != type) {
        return false;
    }
    if (usage_page != 0 && cap.usage_page != usage_page) {
        return false;
    }
    if (link_collection != 0 && cap.link_collection != link_collection) {
        return false;
    }
    // One test serves both forms, which relies on a single usage having equal ends. A range
    // 0x30..0x32 matches usage 0x31, and the caller then gets the whole range as one entry.
    return usage == 0 || (usage >= cap.usage_minimum && usage <= cap.usage_maximum);
}

HIDP_VALUE_CAPS value_caps_of(const Capability& cap) {
    HIDP_VALUE_CAPS out{};
    out.UsagePage = cap.usage_page;
    out.ReportID = cap.report_id;
    out.IsAlias = FALSE;
    out.BitField = cap.bit_field;
    out.LinkCollection = cap.link_collection;
    out.LinkUsage = cap.link_usage;
    out.LinkUsagePage = cap.link_usage_page;
    out.IsRange = cap.is_range ? TRUE : FALSE;
    // Capability carries no string or designator indices, so these flags are fixed and the related
    // members keep the zeros from the initialisation.
    out.IsStringRange = FALSE;
    out.IsDesignatorRange = FALSE;
    out.IsAbsolute = cap.is_absolute() ? TRUE : FALSE;
    out.HasNull = cap.has_null() ? TRUE : FALSE;
    out.BitSize = cap.bit_size;
    out.ReportCount = cap.report_count;
    out.UnitsExp = cap.unit_exponent;
    out.Units = cap.units;
    out.LogicalMin = cap.logical_minimum;
    out.LogicalMax = cap.logical_maximum;
    out.PhysicalMin = cap.physical_minimum;
    out.PhysicalMax = cap.physical_maximum;
    // Range and NotRange share storage in a union, so only the side announced by IsRange is
    // filled; writing both would overwrite the first.
    if (cap.is_range) {
        out.Range.UsageMin = cap.usage_minimum;
        out.Range.UsageMax = cap.usage_maximum;
        out.Range.DataIndexMin = cap.data_index_minimum;
        out.Range.DataIndexMax = cap.data_index_maximum;
    } else {
        out.NotRange.Usage = cap.usage_minimum;
        out.NotRange.DataIndex = cap.data_index_minimum;
    }
    return out;
}

} // namespace

// The preparsed data is checked before the output pointer, so that status wins when both are bad.
// Capabilities is written only on success.
extern "C" NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData,
                                        PHIDP_CAPS Capabilities) {
    const auto view = PreparsedView::open(static_cast<const void*>(PreparsedData));
    if (!view) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    if (Capabilities == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HIDP_CAPS caps{};
    caps.Usage = view->usage();
    caps.UsagePage = view->usage_page();
    caps.InputReportByteLength = view->byte_length(ReportType::input);
    caps.OutputReportByteLength = view->byte_length(ReportType::output);
    caps.FeatureReportByteLength = view->byte_length(ReportType::feature);
    caps.NumberLinkCollectionNodes = view->node_count();
    caps.NumberInputDataIndices = view->data_index_count(ReportType::input);
    caps.NumberOutputDataIndices = view->data_index_count(ReportType::output);
    caps.NumberFeatureDataIndices = view->data_index_count(ReportType::feature);
    // Counts capabilities, not usages: a button range 1..8 adds one. The value counts use the same
    // is_button split as matches(), so NumberInputValueCaps is enough room for an input query with
    // every filter zero.
    for (std::size_t i = 0; i < view->capability_count(); ++i) {
        const Capability cap = view->capability(i);
        // Each enumerator must have a case below, or the pointer is still null at the increment.
        USHORT* counter = nullptr;
        switch (cap.report_type) {
        case ReportType::input:
            counter = cap.is_button ? &caps.NumberInputButtonCaps : &caps.NumberInputValueCaps;
            break;
        case ReportType::output:
            counter = cap.is_button ? &caps.NumberOutputButtonCaps : &caps.NumberOutputValueCaps;
            break;
        case ReportType::feature:
            counter = cap.is_button ? &caps.NumberFeatureButtonCaps : &caps.NumberFeatureValueCaps;
            break;
        }
        ++*counter;
    }
    *Capabilities = caps;
    return HIDP_STATUS_SUCCESS;
}

// On entry *ValueCapsLength is the room in ValueCaps; on return it is the
// number of capabilities written. When more match than fit, the ones that
// fit are written and the call says so.
extern "C" NTSTATUS WINAPI HidP_GetSpecificValueCaps(HIDP_REPORT_TYPE ReportType, USAGE UsagePage,
                                                     USHORT LinkCollection, USAGE Usage,
                                                     PHIDP_VALUE_CAPS ValueCaps,
                                                     PUSHORT ValueCapsLength,
                                                     PHIDP_PREPARSED_DATA PreparsedData) {
    if (ValueCapsLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The room has to be read before the count is cleared, as both use the same variable.
    const USHORT room = *ValueCapsLength;
    // Nothing is written on any failure below; the count says so.
    *ValueCapsLength = 0;
    const auto view = PreparsedView::open(static_cast<const void*>(PreparsedData));
    if (!view) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    // The parameter hides the ReportType enum inside this function, so the converted value is used
    // from here on.
    const auto type = report_type_of(ReportType);
    if (!type) {
        return HIDP_STATUS_INVALID_REPORT_TYPE;
    }
    // A null array is accepted with room 0. Such a call learns only whether something matches, not
    // how many entries are needed.
    if (ValueCaps == nullptr && room != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT written = 0;
    bool more = false;
    for (std::size_t i = 0; i < view->capability_count(); ++i) {
        const Capability cap = view->capability(i);
        if (!matches(cap, *type, UsagePage, LinkCollection, Usage)) {
            continue;
        }
        // Room is tested only after a match, so an exact fit still succeeds. With room 2 and three
        // matches, two are written and the third sets the flag; with two matches the loop ends
        // normally.
        if (written == room) {
            more = true;
            break;
        }
        ValueCaps[written++] = value_caps_of(cap);
    }
    *ValueCapsLength = written;
    // Tested before the empty case: with room 0 and a match, written is also 0 and would otherwise
    // be reported as not found.
    if (more) {
        return HIDP_STATUS_BUFFER_TOO_SMALL;
    }
    return written == 0 ? HIDP_STATUS_USAGE_NOT_FOUND : HIDP_STATUS_SUCCESS;
}
