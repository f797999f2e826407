/*
 * Turns the JSON text of a scenario into device configurations, or stops at the first problem with
 * a ScenarioError that names the source and the place in it. The text is parsed once into a JSON
 * document, then each JSON object in it is wrapped in an Object, which the read functions ask for
 * fields by key. Asking is also what makes a key known, so finish must come after the last
 * question, or it would refuse a legitimate field. read_component, read_override and read_fault
 * call finish themselves; read_reports and read_images leave it to their caller, who may have more
 * fields to read from the same object. A Context carries the source name through all of this and
 * does the number and hex checks.
 */
#include "sim/scenario.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/host/input_file.h"
#include "sim/cfu_protocol.h"
#include "sim/json_reading.h"

namespace hidcfu::sim {
namespace {

using nlohmann::json;

// Escapes a key for use in a JSON Pointer, where a slash separates levels: "a/b~c" becomes
// "a~1b~0c". Going character by character means the tilde that one escape puts in is not escaped
// again.
std::string pointer_token(std::string_view key) {
    std::string token;
    for (char c : key) {
        if (c == '~') {
            token += "~0";
        } else if (c == '/') {
            token += "~1";
        } else {
            token += c;
        }
    }
    return token;
}

// Error messages quote values through this, so a huge or deeply nested value adds at most 40
// characters to the message.
std::string shown(const json& value) {
    return json_reading::quoted(value);
}

// Errors read "<source>: <pointer>: <what>".
class Context {
public:
    explicit Context(std::string source) : source_(std::move(source)) {}

    // Being noreturn, this lets callers go on after a failed check without an else or a dummy
    // return. The top-level object has the empty pointer, which is shown as "/".
    [[noreturn]] void fail(const std::string& pointer, const std::string& what) const {
        throw ScenarioError(source_ + ": " + (pointer.empty() ? "/" : pointer) + ": " + what);
    }

    // Takes an unsigned JSON number or a string holding one, up to the largest value of `bits`
    // bits. Negative numbers, fractions, booleans and null leave `number` empty and so fail with
    // the same message as a value that is too large.
    std::uint64_t unsigned_number(const json& value, const std::string& pointer,
                                  unsigned bits) const {
        // Shifting a 64-bit value by 64 is undefined, so that width is handled apart. For 8 bits
        // this gives 256 - 1 = 255.
        const std::uint64_t max = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        const std::string expected = std::string(bits == 8 ? "expected an " : "expected a ") +
                                     std::to_string(bits) + "-bit unsigned number";
        std::optional<std::uint64_t> number;
        if (value.is_number_unsigned()) {
            number = value.get<std::uint64_t>();
        } else if (value.is_string()) {
            number = parse_number(value.get<std::string>());
        }
        if (!number || *number > max) {
            fail(pointer, expected + ", got " + shown(value));
        }
        return *number;
    }

    // Both ends are included. The 32-bit check runs first, so a value beyond 32 bits is reported
    // as such and not by the range, and `high` has to fit in 32 bits to be reachable.
    std::uint64_t ranged(const json& value, const std::string& pointer, std::uint64_t low,
                         std::uint64_t high) const {
        const std::uint64_t number = unsigned_number(value, pointer, 32);
        if (number < low || number > high) {
            fail(pointer, "expected a number from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", got " + shown(value));
        }
        return number;
    }

    // Whitespace is dropped before the digits are paired, so "01 02", "0102" and "0 10 2" all give
    // the bytes 1 and 2. A string with no digits gives an empty vector, so a caller that needs a
    // certain length checks it itself, as read_component does.
    std::vector<std::uint8_t> hex_bytes(const json& value, const std::string& pointer) const {
        const std::string expected = "expected hex bytes (pairs of hex digits, spaces allowed)";
        if (!value.is_string()) {
            fail(pointer, expected + ", got " + shown(value));
        }
        std::vector<std::uint8_t> bytes;
        std::string digits;
        for (char c : value.get<std::string>()) {
            // The character functions are undefined for negative arguments, which a plain char can
            // hold for non-ASCII bytes, hence the cast here and below.
            if (std::isspace(static_cast<unsigned char>(c))) {
                continue;
            }
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                fail(pointer, expected + ", got " + shown(value));
            }
            digits += c;
        }
        if (digits.size() % 2 != 0) {
            fail(pointer, expected + ", got an odd number of digits");
        }
        // The length is even and each character is a hex digit by now, so stoul gets a full pair
        // and cannot throw.
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    const std::string& source() const { return source_; }
    // A number written as a string ("0xE3", "227"), if it is one.
    static std::optional<std::uint64_t> number_text(const std::string& text) {
        return parse_number(text);
    }

private:
    // Reads decimal, or hex after "0x" or "0X", and gives nullopt for anything else, signs and
    // spaces included. "0xE3" goes through 14 and then 14 * 16 + 3 = 227.
    static std::optional<std::uint64_t> parse_number(const std::string& text) {
        int base = 10;
        std::string_view digits = text;
        // More than two characters are needed for the prefix to count, so a bare "0x" stays
        // decimal and is refused at its "x".
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        // Sixteen hex digits fill 64 bits exactly. The limit holds for decimal strings too, and
        // leading zeros count towards it.
        if (digits.empty() || digits.size() > 16) {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        for (char c : digits) {
            const unsigned char u = static_cast<unsigned char>(c);
            unsigned digit = 0;
            if (std::isdigit(u)) {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && std::isxdigit(u)) {
                digit = static_cast<unsigned>(std::tolower(u) - 'a' + 10);
            } else {
                return std::nullopt;
            }
            // Tested before the multiplication because unsigned arithmetic wraps without notice:
            // number * base + digit fits in 64 bits exactly when number is at most (max - digit) /
            // base.
            if (number > (~std::uint64_t{0} - digit) / static_cast<unsigned>(base)) {
                return std::nullopt;
            }
            number = number * static_cast<unsigned>(base) + digit;
        }
        return number;
    }

    std::string source_;
};

// One JSON object being read: every field asked for counts as known, and
// `finish` refuses the rest.
class Object {
public:
    // The type is checked here once, so the lookups below can rely on an object. The context and
    // the value are held by reference and must outlive this reader.
    Object(const Context& context, const json& value, std::string pointer)
        : context_(context), value_(value), pointer_(std::move(pointer)) {
        if (!value_.is_object()) {
            context_.fail(pointer_, "expected an object, got " + shown(value_));
        }
    }

    const Context& context() const { return context_; }
    std::string at(std::string_view key) const { return pointer_ + "/" + pointer_token(key); }

    // The key is recorded even when the field is absent, so the list finish prints also names
    // optional fields the user left out. A field set to null is present: its pointer is returned,
    // and the type check of the caller then refuses it.
    const json* find(std::string_view key) {
        known_.emplace(key);
        const auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }
    const json& require(std::string_view key) {
        const json* value = find(key);
        if (value == nullptr) {
            context_.fail(at(key), "required field is missing");
        }
        return *value;
    }

    // The bit width comes from T, so a value too large for T is an error and the cast cannot cut
    // anything off.
    template <typename T> std::optional<T> number(std::string_view key) {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return static_cast<T>(context_.unsigned_number(*value, at(key), sizeof(T) * 8));
    }
    // The fallback stands in for an absent field only; a field with a bad value still throws.
    template <typename T> T number(std::string_view key, T fallback) {
        return number<T>(key).value_or(fallback);
    }
    std::optional<std::uint64_t> ranged(std::string_view key, std::uint64_t low,
                                        std::uint64_t high) {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return context_.ranged(*value, at(key), low, high);
    }
    // The field is checked as a 32-bit count of milliseconds before it is converted, so an error
    // quotes the number as the user wrote it.
    std::optional<Nanos> milliseconds(std::string_view key) {
        const auto ms = number<std::uint32_t>(key);
        if (!ms) {
            return std::nullopt;
        }
        return static_cast<Nanos>(*ms) * platform::kNanosPerMilli;
    }
    std::optional<bool> boolean(std::string_view key) {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_boolean()) {
            context_.fail(at(key), "expected true or false, got " + shown(*value));
        }
        return value->get<bool>();
    }
    std::optional<std::string> text(std::string_view key) {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            context_.fail(at(key), "expected a string, got " + shown(*value));
        }
        return value->get<std::string>();
    }
    std::optional<std::vector<std::uint8_t>> hex(std::string_view key) {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return context_.hex_bytes(*value, at(key));
    }
    // Each element of an array field, with its pointer.
    template <typename Visit> void each(std::string_view key, Visit visit) {
        // An absent array is the same as an empty one here: nothing is visited. A field that must
        // be there needs its own check, as parse_scenario makes for "devices".
        const json* value = find(key);
        if (value == nullptr) {
            return;
        }
        if (!value->is_array()) {
            context_.fail(at(key), "expected an array, got " + shown(*value));
        }
        for (std::size_t i = 0; i < value->size(); ++i) {
            visit((*value)[i], at(key) + "/" + std::to_string(i));
        }
    }

    // Looks for keys in the JSON that were never asked for, which catches misspellings such as
    // "vendorid" that would otherwise leave a default in place silently. Since known_ is a sorted
    // set, the fields in the message come out in alphabetical order.
    void finish() const {
        for (const auto& [key, unused] : value_.items()) {
            if (known_.count(key) == 0) {
                std::string fields;
                for (const auto& name : known_) {
                    fields += (fields.empty() ? "" : ", ") + name;
                }
                context_.fail(at(key), "unknown field (fields here: " + fields + ")");
            }
        }
    }

private:
    // These two are borrowed: the Context and the parsed document belong to parse_scenario and
    // live until it returns.
    const Context& context_;
    const json& value_;
    std::string pointer_;
    std::set<std::string, std::less<>> known_;
};

// A status given by name or number.
std::uint8_t coded(Object& object, std::string_view key, std::string_view kind,
                   std::optional<std::uint8_t> (*from_name)(std::string_view),
                   std::string_view names) {
    // The field is required here, so a caller with an optional status or reason has to test for it
    // with find first.
    const json& value = object.require(key);
    std::optional<std::uint64_t> number;
    if (value.is_string()) {
        // Names are tried first; a string is read as a number only when no name matches. A string
        // that is neither leaves `number` empty and ends in the error below.
        if (auto code = from_name(value.get<std::string>())) {
            return *code;
        }
        // Vendor codes read best in hex, as every other number may be.
        number = Context::number_text(value.get<std::string>());
    } else if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    }
    // Negative numbers, fractions and other JSON types never set `number`, so they reach the same
    // message as a value above 255.
    if (number && *number <= 0xFF) {
        return static_cast<std::uint8_t>(*number);
    }
    object.context().fail(object.at(key), "expected " + std::string(kind) + " (" +
                                              std::string(names) + " or a number 0-255), got " +
                                              shown(value));
}

// These lists only feed error messages; the matching is done by the from_name functions. A name
// added there has to be added here by hand, or the message will not offer it.
constexpr std::string_view kOfferStatusNames =
    "skip, accept, reject, busy, command_ready, not_supported";
constexpr std::string_view kRejectReasonNames = "old_firmware, invalid_component, swap_pending";
constexpr std::string_view kContentStatusNames =
    "success, prepare, write, complete, verify, crc, signature, version, swap_pending, "
    "invalid_address, no_offer, invalid";

std::uint8_t offer_status(Object& object, std::string_view key) {
    return coded(object, key, "an offer status", offer_status_from_name, kOfferStatusNames);
}
std::uint8_t reject_reason(Object& object, std::string_view key) {
    return coded(object, key, "a reject reason", reject_reason_from_name, kRejectReasonNames);
}
std::uint8_t content_status(Object& object, std::string_view key) {
    return coded(object, key, "a content status", content_status_from_name, kContentStatusNames);
}

// Ties a JSON key to the two layout members it fills. The pointers to members let one loop in
// read_reports treat the five standard reports alike.
struct ReportSlotRef {
    const char* key;
    ReportType type;
    std::uint8_t hid::CfuReportLayout::*id;
    std::uint16_t hid::CfuReportLayout::*count;
};

// The report type is fixed by this table and cannot be set in the JSON. The order matters for
// clashes: the later of two entries with the same id is the one the error points at.
constexpr ReportSlotRef kReportSlots[] = {
    {"version", ReportType::feature, &hid::CfuReportLayout::version_id,
     &hid::CfuReportLayout::version_count},
    {"offer_response", ReportType::input, &hid::CfuReportLayout::offer_response_id,
     &hid::CfuReportLayout::offer_response_count},
    {"content_response", ReportType::input, &hid::CfuReportLayout::content_response_id,
     &hid::CfuReportLayout::content_response_count},
    {"offer", ReportType::output, &hid::CfuReportLayout::offer_id,
     &hid::CfuReportLayout::offer_count},
    {"content", ReportType::output, &hid::CfuReportLayout::content_id,
     &hid::CfuReportLayout::content_count},
};

const char* type_name(ReportType type) {
    switch (type) {
    case ReportType::input:
        return "input";
    case ReportType::output:
        return "output";
    case ReportType::feature:
        return "feature";
    }
    // Reached only by a value that is none of the enumerators; without it the function could end
    // without returning.
    return "?";
}

// Starts from the default layout and replaces just what the JSON states, so a scenario may set a
// single id and keep the rest. The caller calls finish on `reports`.
ReportConfig read_reports(Object& reports) {
    ReportConfig config;
    auto& layout = config.layout;
    layout.usage_page = reports.number<std::uint16_t>("usage_page", layout.usage_page);
    layout.collection_usage =
        reports.number<std::uint16_t>("collection_usage", layout.collection_usage);

    // Report ids are unique within a report type; the pointer of the first
    // holder of each id makes a clash easy to find.
    std::map<std::pair<ReportType, std::uint8_t>, std::string> holders;
    // emplace leaves an existing entry alone, so `it` then shows who took the id first. The key is
    // the pair of type and id: "version", a feature report, and "offer", an output report, may
    // both use id 5, while "offer" and "content" may not.
    auto claim = [&](ReportType type, std::uint8_t id, const std::string& pointer) {
        const auto [it, fresh] = holders.emplace(std::pair{type, id}, pointer);
        if (!fresh) {
            reports.context().fail(pointer, std::string(type_name(type)) + " report id " +
                                                hex_byte(id) + " is already taken by " +
                                                it->second);
        }
    };

    // Defaults claim their ids as well, since an id set for one report can collide with one the
    // user never mentioned.
    for (const auto& slot : kReportSlots) {
        std::string id_pointer = reports.at(slot.key) + "/id";
        if (const json* value = reports.find(slot.key)) {
            Object report(reports.context(), *value, reports.at(slot.key));
            if (auto id = report.ranged("id", 1, 0xFF)) {
                layout.*slot.id = static_cast<std::uint8_t>(*id);
            }
            if (auto count = report.ranged("count", 1, 0xFF)) {
                layout.*slot.count = static_cast<std::uint16_t>(*count);
            }
            report.finish();
        } else {
            // There is no JSON to point at for a default, so a clash names it in words, such as
            // "the default offer report".
            id_pointer = std::string("the default ") + slot.key + " report";
        }
        claim(slot.type, layout.*slot.id, id_pointer);
    }

    // Extra reports claim their ids after the five standard ones, so in a clash between the two
    // the error points at the extra report.
    reports.each("extra", [&](const json& value, const std::string& pointer) {
        Object item(reports.context(), value, pointer);
        ExtraReport extra;
        const auto type = item.text("type");
        if (!type) {
            reports.context().fail(item.at("type"), "required field is missing");
        }
        if (*type == "input") {
            extra.type = ReportType::input;
        } else if (*type == "output") {
            extra.type = ReportType::output;
        } else if (*type == "feature") {
            extra.type = ReportType::feature;
        } else {
            reports.context().fail(item.at("type"),
                                   "expected input, output or feature, got \"" + *type + "\"");
        }
        // ranged is called on the context here because the id is required; the Object method of
        // that name would return nullopt for a missing field.
        extra.id = static_cast<std::uint8_t>(
            reports.context().ranged(item.require("id"), item.at("id"), 1, 0xFF));
        extra.usage = item.number<std::uint16_t>("usage", 0);
        extra.count = static_cast<std::uint16_t>(item.ranged("count", 1, 0xFF).value_or(1));
        extra.buttons = item.boolean("buttons").value_or(false);
        // Unknown fields are refused before the id is claimed, so a misspelt key is reported ahead
        // of a clash.
        item.finish();
        claim(extra.type, extra.id, item.at("id"));
        config.extra.push_back(extra);
    });
    return config;
}

// Id and version are required; bank falls back to 0, and an absent vendor keeps the default of
// ComponentConfig. Whether an id is used twice is for read_device to check, as it sees all
// components.
ComponentConfig read_component(Object& item) {
    const Context& context = item.context();
    ComponentConfig component;
    component.id = static_cast<std::uint8_t>(
        context.ranged(item.require("id"), item.at("id"), kFirstComponentId, kLastComponentId));
    component.version = static_cast<std::uint32_t>(
        context.unsigned_number(item.require("version"), item.at("version"), 32));
    component.bank = static_cast<std::uint8_t>(item.ranged("bank", 0, 3).value_or(0));
    if (auto vendor = item.hex("vendor")) {
        if (vendor->size() != 2) {
            context.fail(item.at("vendor"),
                         "expected 2 vendor bytes, got " + std::to_string(vendor->size()));
        }
        component.vendor = {(*vendor)[0], (*vendor)[1]};
    }
    item.finish();
    return component;
}

// A rule may name an offer index, a component or both, but not neither.
OfferOverride read_override(Object& item) {
    OfferOverride rule;
    rule.offer_index = item.number<std::uint32_t>("offer");
    // Any 8-bit value is accepted here, not only the range of ids that read_component allows.
    if (const json* value = item.find("component")) {
        rule.component = static_cast<std::uint8_t>(
            item.context().unsigned_number(*value, item.at("component"), 8));
    }
    if (!rule.offer_index && !rule.component) {
        item.context().fail(item.at("offer"),
                            "an override needs \"offer\" (an index from 0) or \"component\"");
    }
    rule.status = offer_status(item, "status");
    // reject_reason insists on the field, so it is called only once the field is known to be
    // there.
    if (item.find("reason") != nullptr) {
        rule.reason = reject_reason(item, "reason");
    }
    item.finish();
    return rule;
}

// Reads where a fault strikes (one channel and an index in it), then its kind, then the fields of
// that kind. The order is needed because the combination check and the meaning of "status" both
// depend on the channel.
Fault read_fault(Object& item, const std::string& pointer) {
    const Context& context = item.context();
    Fault fault;
    int channels = 0;
    constexpr std::pair<const char*, FaultChannel> kChannels[] = {
        {"exchange", FaultChannel::exchange},
        {"packet", FaultChannel::packet},
        {"version_read", FaultChannel::version_read},
    };
    // All three keys are looked up even after a match, so that two channels in one fault are
    // noticed: "exchange": 0 with "packet": 2 counts 2 and is refused, as is a fault with none.
    for (const auto& [key, channel] : kChannels) {
        if (auto index = item.number<std::uint32_t>(key)) {
            fault.channel = channel;
            fault.index = *index;
            ++channels;
        }
    }
    if (channels != 1) {
        context.fail(pointer, "a fault needs exactly one of \"exchange\", \"packet\" or "
                              "\"version_read\" (an index from 0)");
    }

    constexpr std::pair<const char*, FaultKind> kKinds[] = {
        {"no_answer", FaultKind::no_answer},
        {"late", FaultKind::late},
        {"error_status", FaultKind::error_status},
        {"busy", FaultKind::busy},
        {"wrong_report_id", FaultKind::wrong_report_id},
        {"extra_report", FaultKind::extra_report},
        {"surprise_removal", FaultKind::surprise_removal},
        {"stall", FaultKind::stall},
    };
    const json& kind = item.require("kind");
    bool found = false;
    for (const auto& [name, value] : kKinds) {
        // is_string comes first because get would throw the library's own type error for a number,
        // without the pointer the user needs.
        if (kind.is_string() && kind.get<std::string>() == name) {
            fault.kind = value;
            found = true;
        }
    }
    if (!found) {
        context.fail(item.at("kind"),
                     "expected a fault kind (no_answer, late, error_status, busy, "
                     "wrong_report_id, extra_report, surprise_removal, stall), got " +
                         shown(kind));
    }
    // "busy" belongs to exchanges alone, and version reads cannot go unanswered, carry an extra
    // report or stall. No combination on an exchange is refused, so the message needs words for
    // the other two channels only.
    const bool on_version = fault.channel == FaultChannel::version_read;
    if ((fault.kind == FaultKind::busy && fault.channel != FaultChannel::exchange) ||
        (on_version && (fault.kind == FaultKind::no_answer ||
                        fault.kind == FaultKind::extra_report || fault.kind == FaultKind::stall))) {
        context.fail(item.at("kind"), "\"" + kind.get<std::string>() + "\" does not apply to " +
                                          (on_version ? "version reads" : "content packets"));
    }

    // Each kind asks just for its own fields, so finish refuses the others: a "delay_ms" beside
    // "busy" is an unknown field, not a silently ignored one.
    switch (fault.kind) {
    case FaultKind::late:
    case FaultKind::stall:
        // This makes a missing delay an error, which is what allows the optional on the next line
        // to be dereferenced without a test.
        item.require("delay_ms");
        fault.delay = *item.milliseconds("delay_ms");
        break;
    case FaultKind::error_status:
        // The channel decides how "status" is read: an offer status for an exchange, a content
        // status for a packet, a plain 32-bit number for a version read. "reason" is known for
        // exchanges only.
        if (fault.channel == FaultChannel::exchange) {
            fault.status = item.find("status") ? offer_status(item, "status")
                                               : static_cast<std::uint8_t>(OfferStatus::reject);
            if (item.find("reason") != nullptr) {
                fault.reason = reject_reason(item, "reason");
            }
        } else if (fault.channel == FaultChannel::packet) {
            fault.status = item.find("status")
                               ? content_status(item, "status")
                               : static_cast<std::uint8_t>(ContentStatus::error_write);
        } else {
            fault.status = item.number<std::uint32_t>("status", 0);
        }
        break;
    case FaultKind::wrong_report_id:
        if (auto id = item.number<std::uint8_t>("report_id")) {
            fault.report_id = *id;
        }
        break;
    case FaultKind::extra_report:
        fault.extra_report = item.hex("report_hex").value_or(std::vector<std::uint8_t>{});
        break;
    default:
        break;
    }
    item.finish();
    return fault;
}

// The image sources of one level (the scenario or a device).
struct Images {
    // Left optional so that "not stated" differs from "false": read_device needs the difference to
    // decide whether a device has a source of its own.
    std::optional<std::filesystem::path> directory;
    std::optional<bool> builtin;
    std::optional<std::filesystem::path> package;
};

Images read_images(Object& object, const std::filesystem::path& base) {
    Images images;
    if (auto directory = object.text("image_directory")) {
        // Relative paths are taken from `base`; an absolute path replaces it, as the path operator
        // does.
        images.directory = base / *directory;
    }
    images.builtin = object.boolean("builtin_images");
    // Only a true "builtin_images" conflicts with a directory; stating false beside one is
    // allowed.
    if (images.directory && images.builtin.value_or(false)) {
        object.context().fail(object.at("builtin_images"),
                              "the built-in images and an image directory exclude each other");
    }
    if (auto package = object.text("package")) {
        images.package = base / *package;
    }
    return images;
}

// Builds one device from its JSON object. `shared` holds the image sources of the scenario level,
// used where the device states none, and `index` only serves the default name, such as "device0".
DeviceScenario read_device(Object& item, std::size_t index, const Images& shared,
                           const std::filesystem::path& base) {
    const Context& context = item.context();
    DeviceScenario scenario;
    DeviceConfig& device = scenario.device;
    device.name = item.text("name").value_or("device" + std::to_string(index));
    device.vendor_id = item.number<std::uint16_t>("vendor_id", 0);
    device.product_id = item.number<std::uint16_t>("product_id", 0);
    device.version_number = item.number<std::uint16_t>("version_number", 0);

    if (const json* value = item.find("reports")) {
        Object reports(context, *value, item.at("reports"));
        device.reports = read_reports(reports);
        reports.finish();
    }
    if (auto raw = item.hex("descriptor_hex")) {
        device.reports.raw_descriptor = std::move(*raw);
    }
    device.protocol_revision =
        static_cast<std::uint8_t>(item.ranged("protocol_revision", 0, 15).value_or(2));
    device.extension_flag = item.boolean("extension_flag").value_or(false);
    device.version_report_body = item.hex("version_report_hex");

    // Ids must be unique within a device only; another device may use the same ones.
    std::set<std::uint8_t> ids;
    item.each("components", [&](const json& value, const std::string& pointer) {
        Object component(context, value, pointer);
        ComponentConfig config = read_component(component);
        if (!ids.insert(config.id).second) {
            context.fail(pointer + "/id", "component " + hex_byte(config.id) + " appears twice");
        }
        device.components.push_back(config);
    });
    if (device.components.size() > 0xFF) {
        context.fail(item.at("components"), "a version report counts at most 255 components");
    }

    if (const json* value = item.find("timing")) {
        Object timing(context, *value, item.at("timing"));
        device.timing.version = timing.milliseconds("version_ms").value_or(0);
        device.timing.offer = timing.milliseconds("offer_ms").value_or(0);
        device.timing.content = timing.milliseconds("content_ms").value_or(0);
        timing.finish();
    }

    if (const json* value = item.find("link")) {
        Object link(context, *value, item.at("link"));
        LinkConfig config;
        const json& speed = link.require("speed");
        // A speed that is not a string becomes nullopt here, so it gets the same message as an
        // unknown name.
        const auto named =
            speed.is_string() ? link_speed_from_name(speed.get<std::string>()) : std::nullopt;
        if (!named) {
            context.fail(link.at("speed"),
                         "expected \"full\" (or \"fs\") or \"high\" (or \"hs\"), got " +
                             shown(speed));
        }
        config.speed = *named;
        config.interrupt_interval = link.number<std::uint32_t>("interrupt_interval", 1);
        config.control_max_packet = link.number<std::uint16_t>("control_max_packet", 64);
        config.processing =
            static_cast<Nanos>(link.number<std::uint32_t>("processing_us", 0)) * 1000;
        link.finish();
        // Each field has passed its own range by now; this checks the finished link configuration,
        // and the field it reports is turned into a pointer for the message.
        if (const auto error = link_config_error(config)) {
            context.fail(link.at(error->field), error->what);
        }
        device.link = config;
    }

    item.each("offer_overrides", [&](const json& value, const std::string& pointer) {
        Object rule(context, value, pointer);
        device.offer_overrides.push_back(read_override(rule));
    });

    // A fault is identified by channel and index together, so exchange 3 and packet 3 can both be
    // faulty, but two faults on packet 3 are refused.
    std::set<std::pair<FaultChannel, std::uint32_t>> taken;
    item.each("faults", [&](const json& value, const std::string& pointer) {
        Object entry(context, value, pointer);
        Fault fault = read_fault(entry, pointer);
        if (!taken.insert({fault.channel, fault.index}).second) {
            context.fail(pointer, "another fault already sits on the same report");
        }
        device.faults.push_back(std::move(fault));
    });

    if (const json* value = item.find("reset")) {
        Object reset(context, *value, item.at("reset"));
        // These defaults apply when "reset" is given but leaves a field out; without "reset" the
        // defaults of DeviceConfig stay.
        device.reset.after_update = reset.boolean("after_update").value_or(false);
        device.reset.delay = reset.milliseconds("delay_ms").value_or(0);
        device.reset.comes_back = reset.boolean("comes_back").value_or(true);
        reset.finish();
    }

    const Images own = read_images(item, base);
    // Directory and built-in flag are inherited as a pair. Under a scenario with an image
    // directory, a device that says "builtin_images": false has stated its own source and so gets
    // neither the directory nor the built-in images. Merging them field by field could instead
    // give a device both, which read_images forbids within one level.
    const bool own_source = own.directory || own.builtin;
    scenario.image_directory = own_source ? own.directory : shared.directory;
    scenario.builtin_images =
        own_source ? own.builtin.value_or(false) : shared.builtin.value_or(false);
    // The package is inherited separately, whatever the device says about its images.
    scenario.package = own.package ? own.package : shared.package;
    // This has to follow read_images, which asks for fields of this same object.
    item.finish();
    return scenario;
}

// Kept as JSON so that default_scenario takes the same path as a user's file and must obey the
// same rules. Hex values are strings because JSON has no hex numbers.
constexpr std::string_view kDefaultScenario = R"({
  "description": "A USB audio headset with two firmware components under protocol revision 2; the built-in slot 0 images update component 0x10 from 1.0.0.5 to 1.0.0.6, after which the headset resets and arrives again.",
  "builtin_images": true,
  "devices": [
    {
      "name": "headset",
      "vendor_id": "0x1209",
      "product_id": "0x0001",
      "version_number": "0x0100",
      "protocol_revision": 2,
      "components": [
        { "id": "0x10", "version": "0x01000005", "bank": 0 },
        { "id": "0x20", "version": "0x02000001", "bank": 0 }
      ],
      "timing": { "version_ms": 1, "offer_ms": 2, "content_ms": 3 },
      "reset": { "after_update": true, "delay_ms": 100 }
    }
  ]
}
)";

} // namespace

// Relative paths in the text are resolved against `base_directory`. Any error leaves by exception,
// so a caller never receives a partly filled scenario.
Scenario parse_scenario(std::string_view text, std::string_view source,
                        const std::filesystem::path& base_directory) {
    const Context context{std::string(source)};
    json document;
    try {
        // TooDeep is not one of the library's exceptions, so it needs its own handler; both kinds
        // leave here as a ScenarioError.
        document = json_reading::parse_limited(text, /*ignore_comments=*/true);
    } catch (const json_reading::TooDeep& error) {
        throw ScenarioError(std::string(source) + ": not valid JSON: " + error.what());
    } catch (const json::exception& error) {
        // Not only syntax errors: a number too large for any type the reader
        // holds ("1e999") is refused while parsing as well, as out_of_range.
        std::string what = error.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (const auto end = what.find("] ");
            what.starts_with("[json.") && end != std::string::npos) {
            // `end` is where "] " starts, so adding 2 removes the bracket and the space along with
            // the tag.
            what.erase(0, end + 2);
        }
        throw ScenarioError(std::string(source) + ": not valid JSON: " + what);
    }

    // The empty pointer makes the fields come out as "/devices" or "/package". The Objects refer
    // into `document`, which therefore has to outlive them.
    Object top(context, document, "");
    Scenario scenario;
    scenario.source = std::string(source);
    scenario.description = top.text("description").value_or("");
    // Read before the devices, because each of them may fall back on these sources.
    const Images shared = read_images(top, base_directory);
    const json& devices = top.require("devices");
    // each would accept a missing or empty array, so the need for at least one device is enforced
    // here.
    if (!devices.is_array() || devices.empty()) {
        context.fail("/devices", "expected an array of at least one device, got " + shown(devices));
    }
    top.each("devices", [&](const json& value, const std::string& pointer) {
        Object device(context, value, pointer);
        // The size is taken before the new device is added, so it equals the device's index in the
        // array.
        scenario.devices.push_back(
            read_device(device, scenario.devices.size(), shared, base_directory));
    });
    top.finish();
    return scenario;
}

// Problems with reading the file are turned into ScenarioError, so a caller has one type to catch
// for bad files and bad contents alike.
Scenario load_scenario(const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes;
    try {
        // A scenario is a few kilobytes of JSON; sixteen megabytes is far
        // past any that means something.
        bytes = platform::host::read_input_file(file, 16 * platform::host::kMiB, "a scenario");
    } catch (const platform::host::InputFileError& error) {
        throw ScenarioError(error.what());
    }
    // The file's own directory becomes the base, so a scenario can be moved together with its
    // images and started from any working directory.
    return parse_scenario(std::string(bytes.begin(), bytes.end()), file.string(),
                          file.parent_path());
}

// The unparsed text, comments and layout as written; the view refers to a constant and stays valid
// for the whole run.
std::string_view default_scenario_json() {
    return kDefaultScenario;
}

Scenario default_scenario() {
    // The base directory is empty because the default scenario names no files, only the built-in
    // images.
    return parse_scenario(kDefaultScenario, "built-in default scenario", {});
}

} // namespace hidcfu::sim
