/*
 * Turns a HID report descriptor into top-level collections with their link nodes, reports and
 * capabilities, or into one error that says where and why it stopped. fetch_item cuts the bytes
 * into items and Parser::run hands each to dispatch. Global items change a state that lasts until
 * it is changed or popped, local items gather usages for the next main item, and main items use
 * both to open or close collections and declare fields. Bits are tallied per report over the whole
 * descriptor and become lengths after the last item. The first error ends the parse, so no partial
 * result comes out.
 */
#include "platform/hid/descriptor_parser.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace hidcfu::hid {

// The return after the switch serves values outside the enumerators. Leaving out a default lets a
// compiler warn when a new enumerator has no case.
std::string_view to_string(ReportType type) {
    switch (type) {
    case ReportType::input:
        return "input";
    case ReportType::output:
        return "output";
    case ReportType::feature:
        return "feature";
    }
    return "unknown";
}

// make_error puts these words into its message right after the fixed opening, so they are part of
// the text a user reads.
std::string_view to_string(ParseErrorCode code) {
    switch (code) {
    case ParseErrorCode::descriptor_too_long:
        return "descriptor too long";
    case ParseErrorCode::truncated_item:
        return "truncated item";
    case ParseErrorCode::unknown_item:
        return "unknown item";
    case ParseErrorCode::push_stack_overflow:
        return "push stack overflow";
    case ParseErrorCode::pop_without_push:
        return "pop without push";
    case ParseErrorCode::collection_too_deep:
        return "collection too deep";
    case ParseErrorCode::too_many_collections:
        return "too many collections";
    case ParseErrorCode::end_collection_without_collection:
        return "end collection without collection";
    case ParseErrorCode::unclosed_collection:
        return "unclosed collection";
    case ParseErrorCode::no_collection:
        return "no collection";
    case ParseErrorCode::field_outside_collection:
        return "field outside collection";
    case ParseErrorCode::field_too_large:
        return "field too large";
    case ParseErrorCode::report_too_long:
        return "report too long";
    case ParseErrorCode::report_id_zero:
        return "report id zero";
    case ParseErrorCode::report_id_out_of_range:
        return "report id out of range";
    case ParseErrorCode::report_id_mixing:
        return "report id mixing";
    case ParseErrorCode::report_id_spans_collections:
        return "report id spans collections";
    case ParseErrorCode::usage_page_out_of_range:
        return "usage page out of range";
    case ParseErrorCode::usage_maximum_without_minimum:
        return "usage maximum without minimum";
    case ParseErrorCode::usage_minimum_without_maximum:
        return "usage minimum without maximum";
    case ParseErrorCode::usage_range_reversed:
        return "usage range reversed";
    case ParseErrorCode::usage_range_spans_pages:
        return "usage range spans pages";
    case ParseErrorCode::too_many_usages:
        return "too many usages";
    case ParseErrorCode::too_many_capabilities:
        return "too many capabilities";
    case ParseErrorCode::data_indices_exhausted:
        return "data indices exhausted";
    case ParseErrorCode::delimiter_mismatch:
        return "delimiter mismatch";
    }
    return "unknown error";
}

// Gives the longest report of the type, id byte included, or 0 if the collection has none. In the
// default CFU layout the output reports take 17 and 61 bytes, so output gives 61.
std::uint16_t TopLevelCollection::byte_length(ReportType type) const {
    std::uint16_t longest = 0;
    for (const ReportInfo& report : reports) {
        if (report.type == type) {
            longest = std::max(longest, report.byte_length);
        }
    }
    return longest;
}

// The type is part of the key because an input and an output report may share an id. The pointer
// leads into `reports` and lasts until that vector changes; null means the collection declares no
// such report.
const ReportInfo* TopLevelCollection::find_report(ReportType type, std::uint8_t id) const {
    for (const ReportInfo& report : reports) {
        if (report.type == type && report.id == id) {
            return &report;
        }
    }
    return nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Layer 1: fetching one item.

enum class ItemType : std::uint8_t { main = 0, global = 1, local = 2, reserved = 3 };

namespace main_tag {
// Tags are the high four bits of the prefix and mean something only together with the type: 0xA is
// Collection here, Push among the global items and Delimiter among the local ones.
constexpr std::uint8_t input = 0x8;
constexpr std::uint8_t output = 0x9;
constexpr std::uint8_t collection = 0xA;
constexpr std::uint8_t feature = 0xB;
constexpr std::uint8_t end_collection = 0xC;
} // namespace main_tag

namespace global_tag {
constexpr std::uint8_t usage_page = 0x0;
constexpr std::uint8_t logical_minimum = 0x1;
constexpr std::uint8_t logical_maximum = 0x2;
constexpr std::uint8_t physical_minimum = 0x3;
constexpr std::uint8_t physical_maximum = 0x4;
constexpr std::uint8_t unit_exponent = 0x5;
constexpr std::uint8_t unit = 0x6;
constexpr std::uint8_t report_size = 0x7;
constexpr std::uint8_t report_id = 0x8;
constexpr std::uint8_t report_count = 0x9;
constexpr std::uint8_t push = 0xA;
constexpr std::uint8_t pop = 0xB;
} // namespace global_tag

namespace local_tag {
constexpr std::uint8_t usage = 0x0;
constexpr std::uint8_t usage_minimum = 0x1;
constexpr std::uint8_t usage_maximum = 0x2;
constexpr std::uint8_t designator_index = 0x3;
constexpr std::uint8_t designator_minimum = 0x4;
constexpr std::uint8_t designator_maximum = 0x5;
constexpr std::uint8_t string_index = 0x7;
constexpr std::uint8_t string_minimum = 0x8;
constexpr std::uint8_t string_maximum = 0x9;
constexpr std::uint8_t delimiter = 0xA;
} // namespace local_tag

// This byte would also split into a short item of the reserved type with two data bytes, so
// fetch_item tests for it before taking the prefix apart.
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// One decoded item; run advances by `length`. In a long item `size` and `data` stay 0, and `type`
// keeps its default, so `is_long` has to be looked at before them.
struct Item {
    std::size_t offset = 0;
    std::size_t length = 0; // prefix and data
    ItemType type = ItemType::main;
    std::uint8_t tag = 0;
    std::uint8_t size = 0; // data bytes: 0, 1, 2 or 4
    std::uint32_t data = 0;
    bool is_long = false;

    // `data` is not sign-extended, so the cast goes through the width that was written: FF in one
    // byte gives -1, FF 00 in two bytes gives 255. An item without data bytes reads as 0.
    std::int32_t signed_data() const {
        switch (size) {
        case 1:
            return static_cast<std::int8_t>(data);
        case 2:
            return static_cast<std::int16_t>(data);
        case 4:
            return static_cast<std::int32_t>(data);
        default:
            return 0;
        }
    }
};

std::string_view item_name(const Item& item) {
    // Tested first because a long item keeps the default type main: one with tag 0x8 would
    // otherwise be named Input.
    if (item.is_long) {
        return "Long";
    }
    switch (item.type) {
    case ItemType::main:
        switch (item.tag) {
        case main_tag::input:
            return "Input";
        case main_tag::output:
            return "Output";
        case main_tag::collection:
            return "Collection";
        case main_tag::feature:
            return "Feature";
        case main_tag::end_collection:
            return "End Collection";
        default:
            return "reserved main";
        }
    case ItemType::global:
        switch (item.tag) {
        case global_tag::usage_page:
            return "Usage Page";
        case global_tag::logical_minimum:
            return "Logical Minimum";
        case global_tag::logical_maximum:
            return "Logical Maximum";
        case global_tag::physical_minimum:
            return "Physical Minimum";
        case global_tag::physical_maximum:
            return "Physical Maximum";
        case global_tag::unit_exponent:
            return "Unit Exponent";
        case global_tag::unit:
            return "Unit";
        case global_tag::report_size:
            return "Report Size";
        case global_tag::report_id:
            return "Report ID";
        case global_tag::report_count:
            return "Report Count";
        case global_tag::push:
            return "Push";
        case global_tag::pop:
            return "Pop";
        default:
            return "reserved global";
        }
    case ItemType::local:
        switch (item.tag) {
        case local_tag::usage:
            return "Usage";
        case local_tag::usage_minimum:
            return "Usage Minimum";
        case local_tag::usage_maximum:
            return "Usage Maximum";
        case local_tag::designator_index:
            return "Designator Index";
        case local_tag::designator_minimum:
            return "Designator Minimum";
        case local_tag::designator_maximum:
            return "Designator Maximum";
        case local_tag::string_index:
            return "String Index";
        case local_tag::string_minimum:
            return "String Minimum";
        case local_tag::string_maximum:
            return "String Maximum";
        case local_tag::delimiter:
            return "Delimiter";
        default:
            return "reserved local";
        }
    case ItemType::reserved:
        return "reserved";
    }
    return "reserved";
}

// Builds texts such as "report descriptor refused: truncated item at offset 0x0004 (Input item): "
// followed by the detail. The offset is that of the item to blame, which may lie before the one
// being read.
ParseError make_error(ParseErrorCode code, std::size_t offset, std::string_view item,
                      const std::string& detail) {
    // Even a 16-digit offset makes this piece 31 characters long, so it fits with room to spare.
    char where[64];
    std::snprintf(where, sizeof where, " at offset 0x%04zx (", offset);
    std::string message = "report descriptor refused: ";
    message += to_string(code);
    message += where;
    message += item;
    message += " item): ";
    message += detail;
    return ParseError{code, offset, std::move(message)};
}

ParseError item_error(ParseErrorCode code, const Item& item, const std::string& detail) {
    return make_error(code, item.offset, item_name(item), detail);
}

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

// Upper case and unpadded, unlike the offset in make_error: 10 comes out as 0xA.
std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Fetches the item at `offset`; never reads past the descriptor's end.
std::variant<Item, ParseError> fetch_item(std::span<const std::uint8_t> descriptor,
                                          std::size_t offset) {
    // Needs offset < descriptor.size(), which the loop condition in run guarantees. At the end
    // itself, the prefix read below would already be out of bounds.
    const std::size_t left = descriptor.size() - offset;
    const std::uint8_t prefix = descriptor[offset];
    Item item;
    item.offset = offset;
    if (prefix == kLongItemPrefix) {
        item.is_long = true;
        // Prefix, data size and tag make up the header, so all three must be there before the size
        // and tag are read.
        if (left < 3) {
            return make_error(ParseErrorCode::truncated_item, offset, "Long",
                              "the long item header needs 3 bytes, " + number(left) + " left");
        }
        const std::size_t data_size = descriptor[offset + 1];
        item.tag = descriptor[offset + 2];
        if (left < 3 + data_size) {
            return make_error(ParseErrorCode::truncated_item, offset, "Long",
                              "it declares " + number(data_size) + " data bytes, " +
                                  number(left - 3) + " left");
        }
        item.length = 3 + data_size;
        return item;
    }
    // Code 3 stands for four bytes, the other codes for themselves. Prefix 0x95 splits into code
    // 1, type 1 (global) and tag 9: a Report Count with one data byte.
    static constexpr std::array<std::uint8_t, 4> kDataBytes{0, 1, 2, 4};
    item.size = kDataBytes[prefix & 0x03];
    item.type = static_cast<ItemType>((prefix >> 2) & 0x03);
    item.tag = static_cast<std::uint8_t>(prefix >> 4);
    item.length = 1u + item.size;
    // Type and tag are already set at this point so that the error can name the item that was cut
    // off.
    if (left < item.length) {
        return item_error(ParseErrorCode::truncated_item, item,
                          "it declares " + number(item.size) + " data bytes, " + number(left - 1) +
                              " left");
    }
    // The first data byte is the lowest: 26 FF 00 gives 0x00FF. The cast comes before the shift so
    // that a fourth byte of 0x80 or more does not shift into the sign bit of an int.
    for (std::size_t i = 0; i < item.size; ++i) {
        item.data |= static_cast<std::uint32_t>(descriptor[offset + 1 + i]) << (8 * i);
    }
    return item;
}

// ---------------------------------------------------------------------------
// Layer 2: the state items build up.

// A signed extent as written; the unsigned reading is kept for the
// "0..255 as 0x00 / 0xFF" shorthand.
struct Extent {
    std::int32_t as_signed = 0;
    std::uint32_t as_unsigned = 0;
    // Tells resolve_maximum whether a negative reading may stem from a maximum written in too few
    // bytes.
    std::uint8_t size = 0;
};

Extent extent_of(const Item& item) {
    return Extent{item.signed_data(), item.data, item.size};
}

// After a minimum of 0, a maximum written as 25 FF reads as -1 when signed and is taken as 255
// instead. With a negative minimum, or with four data bytes, the signed reading stands. The
// unsigned value used here has at most 16 bits, so the cast keeps it.
std::int32_t resolve_maximum(std::int32_t minimum, const Extent& maximum) {
    if (minimum >= 0 && maximum.as_signed < 0 && maximum.size < 4) {
        return static_cast<std::int32_t>(maximum.as_unsigned);
    }
    return maximum.as_signed;
}

// Push copies this struct whole and Pop puts it back whole, so a field added here is saved and
// restored too. Extents stay as written until a field uses them, because the reading of a maximum
// depends on the minimum in force at that time.
struct GlobalState {
    std::uint16_t usage_page = 0;
    Extent logical_minimum;
    Extent logical_maximum;
    Extent physical_minimum;
    Extent physical_maximum;
    std::uint32_t unit_exponent = 0;
    std::uint32_t unit = 0;
    std::uint32_t report_size = 0;
    // Empty until a Report ID item is in force; a Pop can make it empty again.
    std::optional<std::uint8_t> report_id;
    std::uint32_t report_count = 0;
};

// A usage as written: a 4-byte one carries its page, a shorter one the page
// in effect where it was declared (see resolve_usages for the exception).
struct WrittenUsage {
    std::uint32_t value = 0;
    bool extended = false;
    std::size_t offset = 0;
    std::uint16_t page = 0;
};

// One usage or one range. kMaxUsagesPerField counts these entries, so a range counts once however
// wide it is.
struct UsageEntry {
    WrittenUsage minimum; // the usage itself when not a range
    std::optional<WrittenUsage> maximum;
};

// What the local items have gathered since the last main item. A range waits in `pending_minimum`
// until its Usage Maximum turns it into an entry.
struct LocalState {
    std::vector<UsageEntry> usages;
    std::optional<WrittenUsage> pending_minimum;
    bool in_delimiter = false;
    std::size_t delimiter_offset = 0;
    std::size_t entries_in_delimiter = 0;
    // Set between the Usage Minimum and the Usage Maximum of a range that is being dropped as an
    // alias.
    bool dropping_alias_range = false;
};

struct ResolvedUsage {
    std::uint16_t page = 0;
    std::uint16_t minimum = 0;
    std::uint16_t maximum = 0;
    bool is_range = false;

    // Needs maximum >= minimum, which resolve_usages checks. The result is 32 bits wide because
    // the range 0 to 0xFFFF holds 65536 usages.
    std::uint32_t span() const { return static_cast<std::uint32_t>(maximum - minimum) + 1; }
};

// `node` and `last_child` index the nodes of the current top-level collection. Node 0 is that
// collection itself and can never be a child, which leaves 0 free to mean none.
struct OpenCollection {
    std::uint16_t node = 0;
    std::size_t offset = 0;
    std::uint16_t last_child = 0; // 0: none yet
};

// Bits declared so far for one report, device wide.
struct ReportBits {
    ReportType type = ReportType::input;
    std::uint8_t id = 0;
    // Index in out_.collections of the collection that declared the report first; fields in a
    // later one may not add to it.
    std::size_t collection = 0;
    std::uint64_t bits = 0;
};

// A report's buffer always starts with its id byte, 0 in a descriptor that
// declares no ids, so every length counts that byte.
std::uint16_t report_bytes(std::uint64_t bits) {
    // Rounds up to whole bytes and adds the id byte: 480 bits give 61, a single bit gives 2.
    // data_field compares the length with kMaxReportBytes before it stores the bits that arrive
    // here.
    return static_cast<std::uint16_t>((bits + 7) / 8 + 1);
}

// ---------------------------------------------------------------------------
// Layer 3: dispatch and the main items.

class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> descriptor) : descriptor_(descriptor) {}

    // Good for one call per Parser: it moves the result out at the end and does not reset the
    // state.
    ParseResult run() {
        if (descriptor_.size() > kMaxDescriptorBytes) {
            return make_error(ParseErrorCode::descriptor_too_long, 0, "descriptor",
                              number(descriptor_.size()) + " bytes, at most " +
                                  number(kMaxDescriptorBytes) + " are accepted");
        }
        std::size_t offset = 0;
        // An item is at least its prefix byte long, so the offset grows on each pass. fetch_item
        // has checked that the whole item is present, so the offset never goes past the end.
        while (offset < descriptor_.size()) {
            auto fetched = fetch_item(descriptor_, offset);
            if (auto* error = std::get_if<ParseError>(&fetched)) {
                return std::move(*error);
            }
            const Item& item = std::get<Item>(fetched);
            if (auto error = dispatch(item)) {
                return std::move(*error);
            }
            offset += item.length;
        }
        if (!open_.empty()) {
            const OpenCollection& innermost = open_.back();
            return make_error(ParseErrorCode::unclosed_collection, innermost.offset, "Collection",
                              "the collection is still open at the descriptor's end (offset " +
                                  hex(descriptor_.size()) + ")");
        }
        // An empty descriptor ends here as well, since the loop above does not run for it.
        if (out_.collections.empty()) {
            return make_error(ParseErrorCode::no_collection, descriptor_.size(), "descriptor",
                              "the descriptor declares no collection");
        }
        out_.uses_report_ids = ids_used_;
        // Lengths are final only now, because the fields of one report may be scattered among
        // those of others. Reports enter their collection in the order of their first non-empty
        // field.
        for (const ReportBits& report : reports_) {
            out_.collections[report.collection].reports.push_back(
                ReportInfo{report.type, report.id, report_bytes(report.bits)});
        }
        // out_ is a member, so without the move the whole result would be copied.
        return std::move(out_);
    }

private:
    // Items skipped here leave the global and local state alone, so usages declared before them
    // still reach the next main item.
    std::optional<ParseError> dispatch(const Item& item) {
        if (item.is_long) {
            return std::nullopt; // no long item tag is defined; skipped whole
        }
        switch (item.type) {
        case ItemType::main:
            return main_item(item);
        case ItemType::global:
            return global_item(item);
        case ItemType::local:
            return local_item(item);
        case ItemType::reserved:
            break;
        }
        // No item of the reserved type is defined: skipped, as operating
        // systems skip it, so a later revision's item cannot make a device
        // unusable.
        return std::nullopt;
    }

    std::optional<ParseError> main_item(const Item& item) {
        switch (item.tag) {
        case main_tag::input:
            return data_field(item, ReportType::input);
        case main_tag::output:
            return data_field(item, ReportType::output);
        case main_tag::feature:
            return data_field(item, ReportType::feature);
        case main_tag::collection:
            return open_collection(item);
        case main_tag::end_collection:
            return close_collection(item);
        default:
            // A reserved main item declares nothing, but like every main
            // item it ends the local state before it.
            clear_locals();
            return std::nullopt;
        }
    }

    // Mostly records values; report size and count are judged as a product in data_field, as
    // neither says much alone. A reserved global tag ends the parse, while reserved main and local
    // tags are passed over.
    std::optional<ParseError> global_item(const Item& item) {
        switch (item.tag) {
        case global_tag::usage_page:
            // Pages of one or two data bytes always fit; this catches a four-byte page with high
            // bits set.
            if (item.data > 0xFFFF) {
                return item_error(ParseErrorCode::usage_page_out_of_range, item,
                                  "usage page " + hex(item.data) + " does not fit 16 bits");
            }
            global_.usage_page = static_cast<std::uint16_t>(item.data);
            return std::nullopt;
        case global_tag::logical_minimum:
            global_.logical_minimum = extent_of(item);
            return std::nullopt;
        case global_tag::logical_maximum:
            global_.logical_maximum = extent_of(item);
            return std::nullopt;
        case global_tag::physical_minimum:
            global_.physical_minimum = extent_of(item);
            return std::nullopt;
        case global_tag::physical_maximum:
            global_.physical_maximum = extent_of(item);
            return std::nullopt;
        case global_tag::unit_exponent:
            global_.unit_exponent = item.data;
            return std::nullopt;
        case global_tag::unit:
            global_.unit = item.data;
            return std::nullopt;
        case global_tag::report_size:
            global_.report_size = item.data;
            return std::nullopt;
        case global_tag::report_count:
            global_.report_count = item.data;
            return std::nullopt;
        case global_tag::report_id:
            return set_report_id(item);
        case global_tag::push:
            if (stack_.size() >= kMaxPushDepth) {
                return item_error(ParseErrorCode::push_stack_overflow, item,
                                  "more than " + number(kMaxPushDepth) + " states pushed");
            }
            // The pushed state also stays in force, so the items after a Push only change what
            // differs.
            stack_.push_back(global_);
            return std::nullopt;
        case global_tag::pop:
            if (stack_.empty()) {
                return item_error(ParseErrorCode::pop_without_push, item,
                                  "no pushed state to restore");
            }
            // The report id is restored too. A state pushed before the first Report ID comes back
            // with none, and a non-empty field after that Pop fails with report_id_mixing, because
            // ids_used_ lies outside the state and is not undone.
            global_ = stack_.back();
            stack_.pop_back();
            return std::nullopt;
        default:
            return item_error(ParseErrorCode::unknown_item, item,
                              "global item tag " + hex(item.tag) + " is reserved");
        }
    }

    std::optional<ParseError> set_report_id(const Item& item) {
        // data_field files fields without an id under 0, so a declared id must never be 0.
        if (item.data == 0) {
            return item_error(ParseErrorCode::report_id_zero, item,
                              "report id 0 is reserved for devices without ids");
        }
        if (item.data > 0xFF) {
            return item_error(ParseErrorCode::report_id_out_of_range, item,
                              "report id " + hex(item.data) + " does not fit 8 bits");
        }
        // A device either uses ids throughout or not at all, as the result has one flag for the
        // whole descriptor. Once a non-empty field has gone without an id, none may follow.
        if (fields_without_id_) {
            return item_error(ParseErrorCode::report_id_mixing, item,
                              "fields without a report id were declared before it (first at "
                              "offset " +
                                  hex(first_field_without_id_) + ")");
        }
        global_.report_id = static_cast<std::uint8_t>(item.data);
        ids_used_ = true;
        return std::nullopt;
    }

    std::optional<ParseError> local_item(const Item& item) {
        switch (item.tag) {
        case local_tag::usage:
            return add_usage(item);
        case local_tag::usage_minimum:
            return add_usage_minimum(item);
        case local_tag::usage_maximum:
            return add_usage_maximum(item);
        case local_tag::delimiter:
            return delimiter(item);
        case local_tag::designator_index:
        case local_tag::designator_minimum:
        case local_tag::designator_maximum:
        case local_tag::string_index:
        case local_tag::string_minimum:
        case local_tag::string_maximum:
            return std::nullopt; // accepted; nothing here reads designators or strings
        default:
            return std::nullopt; // reserved: skipped, as operating systems skip it
        }
    }

    // The width decides, not the value: 0B 01 00 09 00 is usage 0x01 on page 0x09, and a four-byte
    // 0x30 lies on page 0. A shorter usage records the page in force now, which
    // usages_on_their_pages may still replace.
    WrittenUsage written_usage(const Item& item) const {
        const bool extended = item.size == 4;
        return WrittenUsage{item.data, extended, item.offset,
                            extended ? static_cast<std::uint16_t>(item.data >> 16)
                                     : global_.usage_page};
    }

    // In a delimited set the first usage or range is kept and the later ones are alternatives that
    // get dropped: Delimiter 1, Usage 0x30, Usage 0x31, Delimiter 0 leaves only 0x30.
    bool is_alias() const { return local_.in_delimiter && local_.entries_in_delimiter > 0; }

    std::optional<ParseError> add_entry(const Item& item, UsageEntry entry) {
        if (local_.usages.size() >= kMaxUsagesPerField) {
            return item_error(ParseErrorCode::too_many_usages, item,
                              "more than " + number(kMaxUsagesPerField) +
                                  " usages before one main item");
        }
        local_.usages.push_back(entry);
        // Counted once the entry is stored, so a range in a delimited set counts from its Usage
        // Maximum on, and the two ends of the first range are not taken for aliases.
        if (local_.in_delimiter) {
            ++local_.entries_in_delimiter;
        }
        return std::nullopt;
    }

    std::optional<ParseError> add_usage(const Item& item) {
        if (is_alias()) {
            return std::nullopt;
        }
        return add_entry(item, UsageEntry{written_usage(item), std::nullopt});
    }

    std::optional<ParseError> add_usage_minimum(const Item& item) {
        if (is_alias()) {
            // The maximum of a dropped range has to go with it. Without this flag
            // add_usage_maximum would report a maximum without a minimum.
            local_.dropping_alias_range = true;
            return std::nullopt;
        }
        // The error carries the offset of the earlier minimum, since that is the one left without
        // a partner.
        if (local_.pending_minimum) {
            return make_error(ParseErrorCode::usage_minimum_without_maximum,
                              local_.pending_minimum->offset, "Usage Minimum",
                              "another Usage Minimum follows at offset " + hex(item.offset) +
                                  " before a Usage Maximum");
        }
        local_.pending_minimum = written_usage(item);
        return std::nullopt;
    }

    std::optional<ParseError> add_usage_maximum(const Item& item) {
        if (local_.dropping_alias_range) {
            local_.dropping_alias_range = false;
            return std::nullopt;
        }
        if (!local_.pending_minimum) {
            return item_error(ParseErrorCode::usage_maximum_without_minimum, item,
                              "no Usage Minimum precedes it");
        }
        // The entry copies the pending minimum before the reset empties it, so these two lines
        // must stay in this order.
        const UsageEntry entry{*local_.pending_minimum, written_usage(item)};
        local_.pending_minimum.reset();
        return add_entry(item, entry);
    }

    // Delimited sets do not nest: an open must meet a closed state and a close an open one, and
    // values other than 0 and 1 are refused.
    std::optional<ParseError> delimiter(const Item& item) {
        if (item.data == 1) {
            if (local_.in_delimiter) {
                return item_error(ParseErrorCode::delimiter_mismatch, item,
                                  "a delimited set is already open (offset " +
                                      hex(local_.delimiter_offset) + ")");
            }
            local_.in_delimiter = true;
            local_.delimiter_offset = item.offset;
            local_.entries_in_delimiter = 0;
            return std::nullopt;
        }
        if (item.data == 0) {
            if (!local_.in_delimiter) {
                return item_error(ParseErrorCode::delimiter_mismatch, item,
                                  "no delimited set is open");
            }
            local_.in_delimiter = false;
            // If the set ends in the middle of a dropped range, a Usage Maximum after it is judged
            // on its own and no longer swallowed.
            local_.dropping_alias_range = false;
            return std::nullopt;
        }
        return item_error(ParseErrorCode::delimiter_mismatch, item,
                          "delimiter value " + hex(item.data) +
                              " is neither open (1) nor close (0)");
    }

    // Checks that the local state is complete before a main item uses it.
    std::optional<ParseError> check_locals_complete(const Item& item) const {
        if (local_.in_delimiter) {
            return item_error(ParseErrorCode::delimiter_mismatch, item,
                              "the delimited set opened at offset " + hex(local_.delimiter_offset) +
                                  " is not closed");
        }
        if (local_.pending_minimum) {
            return make_error(ParseErrorCode::usage_minimum_without_maximum,
                              local_.pending_minimum->offset, "Usage Minimum",
                              "the main item at offset " + hex(item.offset) +
                                  " follows before a Usage Maximum");
        }
        return std::nullopt;
    }

    // Each short usage keeps the page in force where it was declared, except
    // the trailing ones declared before the last Usage Page item: walking
    // back from the last usage, short usages on another page take the page
    // in force at the main item, up to the first one already on it. That is
    // how the Linux HID core reads a descriptor, and a real device's
    // descriptor must read here as it reads there. Extended usages keep
    // their own page and do not stop the walk.
    std::vector<UsageEntry> usages_on_their_pages() const {
        // Works on a copy, so local_ keeps the pages as declared. `written` points into this copy,
        // which therefore must not grow while the pointers are in use.
        std::vector<UsageEntry> entries = local_.usages;
        std::vector<WrittenUsage*> written;
        for (UsageEntry& entry : entries) {
            written.push_back(&entry.minimum);
            if (entry.maximum) {
                written.push_back(&*entry.maximum);
            }
        }
        // Take Usage 1 on page 0x09, Usage 2 on page 0x0C, then page 0x09 again with Usage 3.
        // Usage 3 is already on the page in force, so the walk stops at once and Usage 2 stays on
        // 0x0C. Without Usage 3 the walk would move Usage 2 to 0x09 and stop at Usage 1.
        for (auto usage = written.rbegin(); usage != written.rend(); ++usage) {
            if ((*usage)->extended) {
                continue;
            }
            if ((*usage)->page == global_.usage_page) {
                break;
            }
            (*usage)->page = global_.usage_page;
        }
        return entries;
    }

    static std::uint16_t page_of(const WrittenUsage& usage) { return usage.page; }

    // Reduces the gathered entries to a page and 16-bit ends, a single usage having equal ends.
    // The ends of a range are compared only after the page walk, so a range counts as split only
    // if its final pages differ.
    std::variant<std::vector<ResolvedUsage>, ParseError> resolve_usages() const {
        std::vector<ResolvedUsage> resolved;
        resolved.reserve(local_.usages.size());
        for (const UsageEntry& entry : usages_on_their_pages()) {
            ResolvedUsage usage;
            usage.page = page_of(entry.minimum);
            // Cuts off the page half of an extended usage, which written_usage has already put
            // into `page`.
            usage.minimum = static_cast<std::uint16_t>(entry.minimum.value);
            usage.maximum = usage.minimum;
            if (entry.maximum) {
                usage.is_range = true;
                usage.maximum = static_cast<std::uint16_t>(entry.maximum->value);
                if (page_of(*entry.maximum) != usage.page) {
                    return make_error(ParseErrorCode::usage_range_spans_pages,
                                      entry.maximum->offset, "Usage Maximum",
                                      "the range starts on page " + hex(usage.page) +
                                          " and ends on page " + hex(page_of(*entry.maximum)));
                }
                if (usage.maximum < usage.minimum) {
                    return make_error(ParseErrorCode::usage_range_reversed, entry.maximum->offset,
                                      "Usage Maximum",
                                      "maximum " + hex(usage.maximum) + " is below minimum " +
                                          hex(usage.minimum));
                }
            }
            resolved.push_back(usage);
        }
        return resolved;
    }

    // Replacing the struct as a whole also drops a pending minimum and an open delimited set, so
    // nothing local leaks past a main item.
    void clear_locals() { local_ = LocalState{}; }

    // Adds a node named by the first usage before the item; further usages are resolved and so can
    // still fail, but are not kept. If nothing is open the node starts a new top-level collection,
    // otherwise it goes under the innermost open one.
    std::optional<ParseError> open_collection(const Item& item) {
        if (auto error = check_locals_complete(item)) {
            return error;
        }
        if (open_.size() >= kMaxCollectionDepth) {
            return item_error(ParseErrorCode::collection_too_deep, item,
                              "more than " + number(kMaxCollectionDepth) + " nested collections");
        }
        // This count covers the whole descriptor and does not drop when a collection closes, while
        // the size of open_ above measures nesting.
        if (collection_count_ >= kMaxCollections) {
            return item_error(ParseErrorCode::too_many_collections, item,
                              "more than " + number(kMaxCollections) + " collections");
        }
        auto resolved = resolve_usages();
        if (auto* error = std::get_if<ParseError>(&resolved)) {
            return std::move(*error);
        }
        const auto& usages = std::get<std::vector<ResolvedUsage>>(resolved);

        LinkCollectionNode node;
        node.collection_type = static_cast<std::uint8_t>(item.data);
        if (!usages.empty()) {
            node.usage_page = usages.front().page;
            node.usage = usages.front().minimum;
        }
        if (open_.empty()) {
            TopLevelCollection top;
            top.usage_page = node.usage_page;
            top.usage = node.usage;
            top.nodes.push_back(node);
            out_.collections.push_back(std::move(top));
            // Grows together with out_.collections, because add_capability takes the last element
            // of both as the current collection.
            data_indices_.push_back({});
            open_.push_back(OpenCollection{0, item.offset, 0});
        } else {
            auto& nodes = out_.collections.back().nodes;
            // Taken before the push, so it is the position the new node will get.
            const auto index = static_cast<std::uint16_t>(nodes.size());
            // This reference leads into open_, so the push onto open_ has to come after its last
            // use. For the same reason parent_node is taken only after `nodes` has grown.
            OpenCollection& parent = open_.back();
            node.parent = parent.node;
            nodes.push_back(node);
            LinkCollectionNode& parent_node = nodes[parent.node];
            ++parent_node.number_of_children;
            // Siblings are chained in declared order. If node 0 has the children 1 and 3, with 2
            // inside 1, then node 0 gets first_child 1 and two children, and node 1 gets
            // next_sibling 3.
            if (parent.last_child == 0) {
                parent_node.first_child = index;
            } else {
                nodes[parent.last_child].next_sibling = index;
            }
            parent.last_child = index;
            open_.push_back(OpenCollection{index, item.offset, 0});
        }
        ++collection_count_;
        clear_locals();
        return std::nullopt;
    }

    std::optional<ParseError> close_collection(const Item& item) {
        if (open_.empty()) {
            return item_error(ParseErrorCode::end_collection_without_collection, item,
                              "no collection is open");
        }
        if (auto error = check_locals_complete(item)) {
            return error;
        }
        // The parent becomes the innermost collection again and still knows its last child, so a
        // later sibling links on correctly. Once open_ is empty, the next Collection item starts a
        // new top-level collection.
        open_.pop_back();
        clear_locals();
        return std::nullopt;
    }

    // Adds the field's bits to its report and then, unless it is padding, its capabilities. Usages
    // are resolved before an empty field is dismissed, so a bad range is refused even there.
    std::optional<ParseError> data_field(const Item& item, ReportType type) {
        if (open_.empty()) {
            return item_error(ParseErrorCode::field_outside_collection, item,
                              "data fields must lie inside a collection");
        }
        if (auto error = check_locals_complete(item)) {
            return error;
        }
        // Both factors are 32 bits wide and the product needs 64: in 32 bits 0x10000 x 0x10000
        // would wrap to 0 and slip under the limit.
        const std::uint64_t bits =
            static_cast<std::uint64_t>(global_.report_size) * global_.report_count;
        if (bits > kMaxFieldBits) {
            return item_error(ParseErrorCode::field_too_large, item,
                              "report size " + number(global_.report_size) + " x report count " +
                                  number(global_.report_count) + " = " + number(bits) +
                                  " bits, at most " + number(kMaxFieldBits) + " per field");
        }
        auto resolved = resolve_usages();
        if (auto* error = std::get_if<ParseError>(&resolved)) {
            return std::move(*error);
        }
        const std::vector<ResolvedUsage> usages =
            std::move(std::get<std::vector<ResolvedUsage>>(resolved));
        clear_locals();
        // An empty field creates no report and does not count as a field without an id, so a
        // Report ID may still follow it.
        if (bits == 0) {
            return std::nullopt;
        }

        if (!global_.report_id) {
            // Reached when a Pop has brought back a state from before the first Report ID.
            if (ids_used_) {
                return item_error(ParseErrorCode::report_id_mixing, item,
                                  "a field without a report id after report ids were declared");
            }
            if (!fields_without_id_) {
                fields_without_id_ = true;
                first_field_without_id_ = item.offset;
            }
        }
        const std::uint8_t id = global_.report_id.value_or(0);
        // Some collection is open here, so the list is not empty and its last element is the one
        // being filled.
        const std::size_t collection = out_.collections.size() - 1;
        ReportBits* report = find_report_bits(type, id);
        if (report == nullptr) {
            reports_.push_back(ReportBits{type, id, collection, 0});
            // Points into reports_ and holds until the next push_back there, which cannot happen
            // within this call.
            report = &reports_.back();
        } else if (report->collection != collection) {
            // The search went by type and id, so an input and an output report with one id may
            // still lie in different collections.
            return item_error(ParseErrorCode::report_id_spans_collections, item,
                              std::string(to_string(type)) + " report " + hex(id) +
                                  " was declared in an earlier top-level collection");
        }
        const std::uint64_t field_offset = report->bits;
        const std::uint64_t report_end = field_offset + bits;
        // A 128-bit field starting at bit 480 ends at bit 608 and makes the report 77 bytes long,
        // id byte included. The limit is checked before the new end is stored.
        const std::uint64_t report_length = (report_end + 7) / 8 + 1;
        if (report_length > kMaxReportBytes) {
            return item_error(ParseErrorCode::report_too_long, item,
                              std::string(to_string(type)) + " report " + hex(id) + " grows to " +
                                  number(report_length) + " bytes, at most " +
                                  number(kMaxReportBytes));
        }
        // Stored before padding is sorted out below, because padding takes up room too: without
        // it, later fields of the report would be placed too early.
        report->bits = report_end;

        const bool constant = (item.data & 0x01) != 0;
        if (constant || usages.empty()) {
            return std::nullopt; // padding
        }
        return add_capabilities(item, type, usages, static_cast<std::uint32_t>(field_offset));
    }

    // Searches the reports of the whole device, which is how data_field notices an id that comes
    // back in another top-level collection.
    ReportBits* find_report_bits(ReportType type, std::uint8_t id) {
        for (ReportBits& report : reports_) {
            if (report.type == type && report.id == id) {
                return &report;
            }
        }
        return nullptr;
    }

    // Splits one field item into capabilities. In a variable item each field belongs to one usage,
    // so the usages share out the fields in order. In an array item any field may report any of
    // the usages, so each capability covers all the fields from the same offset.
    std::optional<ParseError> add_capabilities(const Item& item, ReportType type,
                                               const std::vector<ResolvedUsage>& usages,
                                               std::uint32_t field_offset) {
        const bool variable = (item.data & 0x02) != 0;
        const std::int32_t logical_minimum = global_.logical_minimum.as_signed;
        const std::int32_t logical_maximum =
            resolve_maximum(logical_minimum, global_.logical_maximum);
        // A variable one-bit field counts as a button only with the logical range 0 to 1; with
        // another range it stays a value.
        const bool one_bit_switch =
            global_.report_size == 1 && logical_minimum == 0 && logical_maximum == 1;

        // Holds what the capabilities of this item have in common; add_capability fills in the
        // usage, the data indices and the position.
        Capability base;
        base.report_type = type;
        base.is_button = !variable || one_bit_switch;
        base.report_id = global_.report_id.value_or(0);
        // The innermost open collection is the one the field belongs to, and its page and usage
        // are copied from its node.
        const OpenCollection& link = open_.back();
        const LinkCollectionNode& link_node = out_.collections.back().nodes[link.node];
        base.link_collection = link.node;
        base.link_usage_page = link_node.usage_page;
        base.link_usage = link_node.usage;
        base.bit_field = static_cast<std::uint16_t>(item.data);
        base.bit_size = static_cast<std::uint16_t>(global_.report_size);
        base.logical_minimum = logical_minimum;
        base.logical_maximum = logical_maximum;
        base.physical_minimum = global_.physical_minimum.as_signed;
        // The physical maximum gets the same reading as the logical one, judged by its own
        // minimum.
        base.physical_maximum = resolve_maximum(base.physical_minimum, global_.physical_maximum);
        base.units = global_.unit;
        base.unit_exponent = global_.unit_exponent;

        std::uint32_t fields_left = global_.report_count;
        std::uint32_t bit = field_offset;
        for (std::size_t i = 0; i < usages.size(); ++i) {
            ResolvedUsage usage = usages[i];
            std::uint32_t fields = global_.report_count;
            std::uint32_t cap_offset = field_offset;
            if (variable) {
                if (fields_left == 0) {
                    break; // more usages than fields: the rest name nothing
                }
                const bool last = i + 1 == usages.size();
                // With a report count of 8, a range 1 to 3 followed by usage 5 gives the range 3
                // fields, and usage 5, being the last, the 5 that remain.
                fields = last ? fields_left : std::min(fields_left, usage.span());
                // A range wider than the fields left is cut: 1 to 8 over 3 fields becomes 1 to 3.
                // `fields` is at least 1 here, so the maximum cannot fall below the minimum.
                if (fields < usage.span()) {
                    usage.maximum = static_cast<std::uint16_t>(usage.minimum + fields - 1);
                }
                // Each share starts where the one before ended: 3 fields of 8 bits move the next
                // capability 24 bits on.
                cap_offset = bit;
                bit += fields * global_.report_size;
                fields_left -= fields;
            }
            if (auto error = add_capability(item, base, usage, fields, cap_offset)) {
                return error;
            }
        }
        return std::nullopt;
    }

    std::optional<ParseError> add_capability(const Item& item, const Capability& base,
                                             const ResolvedUsage& usage, std::uint32_t fields,
                                             std::uint32_t bit_offset) {
        if (capability_count_ >= kMaxCapabilities) {
            return item_error(ParseErrorCode::too_many_capabilities, item,
                              "more than " + number(kMaxCapabilities) + " capabilities");
        }
        // A reference, so the addition below reserves the indices for good. It needs the values of
        // ReportType to run from 0 and stay below kReportTypeCount.
        std::uint32_t& next_index =
            data_indices_.back()[static_cast<std::size_t>(base.report_type)];
        if (next_index + usage.span() > kMaxDataIndices) {
            return item_error(ParseErrorCode::data_indices_exhausted, item,
                              "the " + std::string(to_string(base.report_type)) +
                                  " usages of this collection need more than " +
                                  number(kMaxDataIndices) + " data indices");
        }
        Capability cap = base;
        cap.usage_page = usage.page;
        cap.is_range = usage.is_range;
        cap.usage_minimum = usage.minimum;
        cap.usage_maximum = usage.maximum;
        // Indices go by usage, not by field: a range 1 to 3 takes 0 to 2 and the next usage starts
        // at 3, while a single usage over 60 fields takes just one.
        cap.data_index_minimum = static_cast<std::uint16_t>(next_index);
        cap.data_index_maximum = static_cast<std::uint16_t>(next_index + usage.span() - 1);
        next_index += usage.span();
        cap.report_count = static_cast<std::uint16_t>(fields);
        // Bits count from behind the id byte, bytes from the start of the buffer: bit offset 12
        // gives byte offset 2, and the field starts at bit 4 of that byte.
        cap.bit_offset = bit_offset;
        cap.byte_offset = static_cast<std::uint16_t>(bit_offset / 8 + 1); // past the id byte
        out_.collections.back().capabilities.push_back(cap);
        ++capability_count_;
        return std::nullopt;
    }

    // A view, so the caller's bytes must outlive the Parser.
    std::span<const std::uint8_t> descriptor_;
    GlobalState global_;
    std::vector<GlobalState> stack_;
    LocalState local_;
    // Outermost first; the back is the innermost collection, which receives fields and child
    // nodes.
    std::vector<OpenCollection> open_;
    std::vector<ReportBits> reports_;
    // Per top-level collection, the next data index of each report type.
    std::vector<std::array<std::uint32_t, kReportTypeCount>> data_indices_;
    // Set by the first Report ID and never cleared, not even when a Pop takes the id out of force.
    bool ids_used_ = false;
    bool fields_without_id_ = false;
    // Means something only while fields_without_id_ is true, and serves the error text in
    // set_report_id.
    std::size_t first_field_without_id_ = 0;
    // This count and the next run over the whole descriptor, not per top-level collection.
    std::size_t collection_count_ = 0;
    std::size_t capability_count_ = 0;
    ParsedDescriptor out_;
};

} // namespace

// Makes a fresh Parser for each call, so calls share no state, and the bytes are read only while
// the call lasts.
ParseResult parse_report_descriptor(std::span<const std::uint8_t> descriptor) {
    return Parser(descriptor).run();
}

} // namespace hidcfu::hid
