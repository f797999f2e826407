// The report descriptor parser and the parser calls the driver makes over its
// preparsed data. Any bytes are taken whole or refused with an error inside
// the descriptor; what is taken lays every field inside its report, survives
// the trip through preparsed data unchanged, and HidP_GetCaps and
// HidP_GetSpecificValueCaps report exactly the capabilities parsed, the way
// the driver's report discovery looks them up. Preparsed data with any byte
// changed is refused, never read past its end.
//
// Input: the descriptor.
#include <hidpi.h>
#include <ntstatus.h>

#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/hid/descriptor_parser.h"
#include "platform/hid/preparsed_data.h"

namespace {

using hidcfu::hid::Capability;
using hidcfu::hid::ParsedDescriptor;
using hidcfu::hid::ParseError;
using hidcfu::hid::PreparsedView;
using hidcfu::hid::ReportType;
using hidcfu::hid::TopLevelCollection;

// The order matters: the loop over t indexes this with the same number it compares to ReportType,
// so entry 0 must be input, 1 output and 2 feature.
constexpr HIDP_REPORT_TYPE kTypes[] = {HidP_Input, HidP_Output, HidP_Feature};

// Runs before the parser calls are checked, so those checks can rely on usage ranges that are not
// reversed. A collection without capabilities passes.
void check_layout(const TopLevelCollection& collection) {
    for (std::size_t i = 0; i < collection.capabilities.size(); ++i) {
        const Capability& cap = collection.capabilities[i];
        const auto* report = collection.find_report(cap.report_type, cap.report_id);
        // This check has to come first, since the ones below read the report's length through the
        // pointer.
        FUZZ_CHECK(report != nullptr, "capability %zu names report %u that is not declared", i,
                   cap.report_id);
        // Widened to 64 bits before the multiplication, so a large size times a large count cannot
        // wrap to a small number and pass.
        const std::uint64_t bits = static_cast<std::uint64_t>(cap.bit_size) * cap.report_count;
        // byte_length counts one byte that bit offsets leave out, hence the minus one. Three 8-bit
        // fields at offset 0 take 24 bits and need a byte_length of at least 4: (4 - 1) * 8 = 24.
        FUZZ_CHECK(cap.bit_offset + bits <=
                       (static_cast<std::uint64_t>(report->byte_length) - 1) * 8,
                   "capability %zu (bits %u..+%llu) passes the end of its %u-byte report", i,
                   cap.bit_offset, static_cast<unsigned long long>(bits), report->byte_length);
        // Equal ends pass: the ranges are inclusive, so they stand for a single usage or index.
        FUZZ_CHECK(cap.usage_minimum <= cap.usage_maximum &&
                       cap.data_index_minimum <= cap.data_index_maximum,
                   "capability %zu has a reversed range", i);
        FUZZ_CHECK(cap.link_collection < collection.nodes.size(),
                   "capability %zu names link collection %u of %zu", i, cap.link_collection,
                   collection.nodes.size());
        FUZZ_CHECK(report->byte_length <= collection.byte_length(cap.report_type),
                   "report longer than the longest of its type");
    }
}

// Compares what the HidP calls answer with the collection: first the header and totals, then the
// full list of value capabilities per type, then single lookups. Button capabilities are compared
// by count alone.
void check_parser_calls(const TopLevelCollection& collection,
                        const std::vector<std::uint8_t>& blob) {
    // The handle is the blob's own bytes, not a copy, so the blob has to outlive the calls. The
    // cast drops const because the API takes a non-const pointer.
    auto* preparsed =
        reinterpret_cast<PHIDP_PREPARSED_DATA>(const_cast<std::uint8_t*>(blob.data()));
    HIDP_CAPS caps;
    // Zeroed so that a field the call leaves unwritten reads as 0 and not as whatever was on the
    // stack.
    std::memset(&caps, 0, sizeof(caps));
    FUZZ_CHECK(HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS,
               "HidP_GetCaps refused the preparsed data it was built for");
    FUZZ_CHECK(caps.UsagePage == collection.usage_page && caps.Usage == collection.usage &&
                   caps.NumberLinkCollectionNodes == collection.nodes.size(),
               "caps header differs from the collection");
    FUZZ_CHECK(caps.InputReportByteLength == collection.byte_length(ReportType::input) &&
                   caps.OutputReportByteLength == collection.byte_length(ReportType::output) &&
                   caps.FeatureReportByteLength == collection.byte_length(ReportType::feature),
               "caps report lengths differ from the collection");

    std::size_t values[3] = {};
    std::size_t buttons[3] = {};
    for (const Capability& cap : collection.capabilities) {
        // Two feature values and one input button give values[2] = 2 and buttons[0] = 1.
        ++(cap.is_button ? buttons : values)[static_cast<int>(cap.report_type)];
    }
    FUZZ_CHECK(
        caps.NumberInputValueCaps == values[0] && caps.NumberOutputValueCaps == values[1] &&
            caps.NumberFeatureValueCaps == values[2] && caps.NumberInputButtonCaps == buttons[0] &&
            caps.NumberOutputButtonCaps == buttons[1] && caps.NumberFeatureButtonCaps == buttons[2],
        "caps counts differ from the capabilities parsed");

    for (int t = 0; t < 3; ++t) {
        // Every value capability of the type, in declaration order.
        std::vector<const Capability*> wanted;
        for (const Capability& cap : collection.capabilities) {
            if (!cap.is_button && static_cast<int>(cap.report_type) == t) {
                wanted.push_back(&cap);
            }
        }
        // One entry more than expected, so the vector is never empty and a surplus match has room
        // to show in the count. With two wanted, room goes in as 3 and must come back as 2.
        std::vector<HIDP_VALUE_CAPS> all(wanted.size() + 1);
        USHORT room = static_cast<USHORT>(all.size());
        const NTSTATUS status =
            HidP_GetSpecificValueCaps(kTypes[t], 0, 0, 0, all.data(), &room, preparsed);
        FUZZ_CHECK(room == wanted.size(), "%u value caps of type %d, %zu parsed", room, t,
                   wanted.size());
        // For a type with no value capability the lookup must say not found and bring room down to
        // 0; a success with no entries fails here.
        FUZZ_CHECK(status == (wanted.empty() ? HIDP_STATUS_USAGE_NOT_FOUND : HIDP_STATUS_SUCCESS),
                   "value caps lookup of type %d said %08x", t, static_cast<unsigned>(status));
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const Capability& cap = *wanted[i];
            const HIDP_VALUE_CAPS& got = all[i];
            // Range and NotRange share storage in a union, so is_range decides which member may be
            // read.
            const USAGE usage = cap.is_range ? got.Range.UsageMin : got.NotRange.Usage;
            // Entry i is held against the i-th wanted capability, so the right set in the wrong
            // order fails too.
            FUZZ_CHECK(got.ReportID == cap.report_id && got.UsagePage == cap.usage_page &&
                           got.ReportCount == cap.report_count && got.BitSize == cap.bit_size &&
                           usage == cap.usage_minimum && got.LinkCollection == cap.link_collection,
                       "value cap %zu of type %d differs from its capability", i, t);
        }

        // The lookup the driver's discovery makes: one room, by page and
        // usage, no link collection; the first declared match comes back, and
        // a second match is reported, not written.
        for (std::size_t i = 0; i < wanted.size() && i < 16; ++i) {
            const Capability& cap = *wanted[i];
            // Asking for the top of the range tests that the upper end is inclusive: a capability
            // over 0x30 to 0x32 is looked up by 0x32.
            const USAGE usage = cap.usage_maximum;
            // A plain scan works out the expected answer. It meets at least cap itself, whose
            // range check_layout has already checked, so "not found" is never a right answer
            // below.
            const Capability* first = nullptr;
            std::size_t matches = 0;
            for (const Capability* other : wanted) {
                // A page or usage of 0 asks for any.
                if ((cap.usage_page == 0 || other->usage_page == cap.usage_page) &&
                    (usage == 0 ||
                     (usage >= other->usage_minimum && usage <= other->usage_maximum))) {
                    first = first ? first : other;
                    ++matches;
                }
            }
            HIDP_VALUE_CAPS one;
            USHORT length = 1;
            const NTSTATUS found = HidP_GetSpecificValueCaps(kTypes[t], cap.usage_page, 0, usage,
                                                             &one, &length, preparsed);
            FUZZ_CHECK(length == 1 && first != nullptr && one.ReportID == first->report_id &&
                           one.ReportCount == first->report_count,
                       "lookup of usage %04x:%04x did not give its first capability",
                       cap.usage_page, usage);
            // If two capabilities cover the usage, matches is 2: length stays 1, the entry is the
            // earlier of them, and the status must be buffer too small.
            FUZZ_CHECK(found == (matches > 1 ? HIDP_STATUS_BUFFER_TOO_SMALL : HIDP_STATUS_SUCCESS),
                       "lookup of usage %04x:%04x with %zu matches said %08x", cap.usage_page,
                       usage, matches, static_cast<unsigned>(found));
        }
    }
}

} // namespace

// A refused descriptor ends after its error is checked. A taken one goes collection by collection
// through layout, round trip, parser calls and damaged copies; a broken rule aborts inside
// FUZZ_CHECK, so the return value is 0 on both paths.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result =
        hidcfu::hid::parse_report_descriptor(std::span<const std::uint8_t>(data, size));
    if (const auto* error = std::get_if<ParseError>(&result)) {
        // An offset equal to size is allowed, as an error may lie at the very end; for an empty
        // descriptor 0 is the one offset that passes.
        FUZZ_CHECK(error->offset <= size, "error at offset %zu of a %zu-byte descriptor",
                   error->offset, size);
        FUZZ_CHECK(!error->message.empty(), "an error without a message");
        return 0;
    }
    const ParsedDescriptor& parsed = std::get<ParsedDescriptor>(result);
    FUZZ_CHECK(!parsed.collections.empty(), "a descriptor taken without a collection");

    for (const TopLevelCollection& collection : parsed.collections) {
        check_layout(collection);
        const std::vector<std::uint8_t> blob =
            hidcfu::hid::build_preparsed_data(collection, parsed.uses_report_ids);
        const auto view = PreparsedView::open(std::span<const std::uint8_t>(blob));
        // The total size must match as well, so the blob carries no bytes the view does not
        // account for.
        FUZZ_CHECK(view.has_value() && view->total_size() == blob.size(),
                   "preparsed data built from a collection does not open");
        // Counts are compared before contents, so the loops below index within both the view and
        // the collection.
        FUZZ_CHECK(view->capability_count() == collection.capabilities.size() &&
                       view->node_count() == collection.nodes.size() &&
                       view->report_count() == collection.reports.size(),
                   "preparsed data holds other counts than the collection");
        for (std::size_t i = 0; i < collection.capabilities.size(); ++i) {
            FUZZ_CHECK(view->capability(i) == collection.capabilities[i],
                       "capability %zu changed on its way through preparsed data", i);
        }
        for (std::size_t i = 0; i < collection.nodes.size(); ++i) {
            FUZZ_CHECK(view->node(i) == collection.nodes[i], "link node %zu changed", i);
        }
        for (std::size_t i = 0; i < collection.reports.size(); ++i) {
            FUZZ_CHECK(view->report(i) == collection.reports[i], "report %zu changed", i);
        }
        check_parser_calls(collection, blob);

        // A changed byte anywhere is refused, and a blob cut short never opens.
        std::vector<std::uint8_t> changed = blob;
        // Flips one bit, placed by the input's size so that a replay hits the same one. A 50-byte
        // descriptor with a 200-byte blob changes byte 50 by 0x04 (50 % 8 = 2). The modulo keeps
        // the index inside the blob.
        changed[size % changed.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
        FUZZ_CHECK(!PreparsedView::open(std::span<const std::uint8_t>(changed)).has_value(),
                   "preparsed data with byte %zu changed still opens", size % changed.size());
        FUZZ_CHECK(!PreparsedView::open(std::span<const std::uint8_t>(blob).first(blob.size() - 1))
                        .has_value(),
                   "preparsed data cut short still opens");
    }
    return 0;
}
