// Scenario files as the device model gets them: every fault kind a scenario
// can script reaches the device as the fault record the device tests drive,
// and a fault that could not work as written is refused with the file, the
// field and what was expected, before any device exists.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace hidcfu::sim {
namespace {

using platform::kNanosPerMilli;

// Puts the given text inside the `faults` array of a single device. The text may hold several
// objects separated by commas, which become faults 0, 1 and so on, and an error in the first is
// reported under /devices/0/faults/0.
Scenario with_faults(const std::string& faults) {
    return parse_scenario(R"({"devices": [{"name": "headset", "faults": [)" + faults + "]}]}",
                          "faults.json", "/base");
}

// `expected` is a full Fault in which a case sets just the fields its JSON gives or implies. The
// rest keep the defaults of Fault, so the comparison also shows that parsing left them alone.
struct FaultCase {
    const char* name;
    const char* json;
    Fault expected;
};

class ScenarioFaults : public ::testing::TestWithParam<FaultCase> {};

// Parses one fault and compares it field by field with the expected record, so that a failure
// names the field that differs.
TEST_P(ScenarioFaults, ReachTheDeviceAsWritten) {
    const FaultCase& c = GetParam();
    const Scenario scenario = with_faults(c.json);
    // These two checks stop the test when they fail, because the lines below index element 0 of
    // both lists.
    ASSERT_EQ(scenario.devices.size(), 1u);
    ASSERT_EQ(scenario.devices[0].device.faults.size(), 1u);
    const Fault& got = scenario.devices[0].device.faults[0];
    EXPECT_EQ(got.channel, c.expected.channel);
    EXPECT_EQ(got.index, c.expected.index);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.delay, c.expected.delay);
    // The width of a status depends on the channel: offers and packets answer with a byte, while a
    // version read fails with a 32-bit value such as 0xC0000185, which has to arrive here uncut.
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.reason, c.expected.reason);
    EXPECT_EQ(got.report_id, c.expected.report_id);
    // Empty unless the JSON gives `report_hex`. A scripted extra report without it expects an
    // empty list here, as in the case named extra_report_copy.
    EXPECT_EQ(got.extra_report, c.expected.extra_report);
}

// Short names for the three channels a fault can sit on. The JSON key that carries the index,
// "exchange", "packet" or "version_read", selects the channel.
constexpr auto kExchange = FaultChannel::exchange;
constexpr auto kPacket = FaultChannel::packet;
constexpr auto kVersionRead = FaultChannel::version_read;

// Numbers may be plain or quoted, and quoted ones may be decimal or hex: packet "0x10" is index
// 16, and a delay of "0x1388" is 5000 ms, stored as 5000 * kNanosPerMilli. The channel decides how
// a status name is read, so "reject" on an exchange gives 2 and "crc" on a packet gives 5. The
// case name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioFaults,
    ::testing::Values(
        FaultCase{"no_answer_to_an_exchange",
                  R"({"exchange": 3, "kind": "no_answer"})",
                  {.channel = kExchange, .index = 3, .kind = FaultKind::no_answer}},
        FaultCase{"no_answer_to_a_packet",
                  R"({"packet": "0x10", "kind": "no_answer"})",
                  {.channel = kPacket, .index = 16, .kind = FaultKind::no_answer}},
        FaultCase{"late_exchange",
                  R"({"exchange": 2, "kind": "late", "delay_ms": 6000})",
                  {.channel = kExchange,
                   .index = 2,
                   .kind = FaultKind::late,
                   .delay = 6000 * kNanosPerMilli}},
        FaultCase{"late_version_read",
                  R"({"version_read": 0, "kind": "late", "delay_ms": "250"})",
                  {.channel = kVersionRead,
                   .index = 0,
                   .kind = FaultKind::late,
                   .delay = 250 * kNanosPerMilli}},
        FaultCase{"stalled_exchange",
                  R"({"exchange": 2, "kind": "stall", "delay_ms": 6000})",
                  {.channel = kExchange,
                   .index = 2,
                   .kind = FaultKind::stall,
                   .delay = 6000 * kNanosPerMilli}},
        FaultCase{"stalled_packet",
                  R"({"packet": 1, "kind": "stall", "delay_ms": "0x1388"})",
                  {.channel = kPacket,
                   .index = 1,
                   .kind = FaultKind::stall,
                   .delay = 5000 * kNanosPerMilli}},
        // An offer's error answer is a rejection unless it says otherwise.
        FaultCase{"offer_error_by_default",
                  R"({"exchange": 2, "kind": "error_status"})",
                  {.channel = kExchange, .index = 2, .kind = FaultKind::error_status, .status = 2}},
        FaultCase{"offer_error_named",
                  R"({"exchange": 2, "kind": "error_status", "status": "reject",
                      "reason": "swap_pending"})",
                  {.channel = kExchange,
                   .index = 2,
                   .kind = FaultKind::error_status,
                   .status = 2,
                   .reason = 2}},
        FaultCase{"offer_error_vendor_reason",
                  R"({"exchange": 2, "kind": "error_status", "status": "not_supported",
                      "reason": "0xE3"})",
                  {.channel = kExchange,
                   .index = 2,
                   .kind = FaultKind::error_status,
                   .status = 0xFF,
                   .reason = 0xE3}},
        // A packet's error answer is a write error unless it says otherwise.
        FaultCase{"packet_error_by_default",
                  R"({"packet": 1, "kind": "error_status"})",
                  {.channel = kPacket, .index = 1, .kind = FaultKind::error_status, .status = 2}},
        FaultCase{"packet_error_named",
                  R"({"packet": 1, "kind": "error_status", "status": "crc"})",
                  {.channel = kPacket, .index = 1, .kind = FaultKind::error_status, .status = 5}},
        FaultCase{"packet_error_numbered",
                  R"({"packet": 1, "kind": "error_status", "status": 11})",
                  {.channel = kPacket, .index = 1, .kind = FaultKind::error_status, .status = 11}},
        FaultCase{"version_read_error_as_a_status",
                  R"({"version_read": 1, "kind": "error_status", "status": "0xC0000185"})",
                  {.channel = kVersionRead,
                   .index = 1,
                   .kind = FaultKind::error_status,
                   .status = 0xC0000185}},
        FaultCase{"busy_offer",
                  R"({"exchange": 4, "kind": "busy"})",
                  {.channel = kExchange, .index = 4, .kind = FaultKind::busy}},
        FaultCase{"wrong_report_id_by_default",
                  R"({"exchange": 2, "kind": "wrong_report_id"})",
                  {.channel = kExchange, .index = 2, .kind = FaultKind::wrong_report_id}},
        FaultCase{"wrong_report_id_given",
                  R"({"packet": 0, "kind": "wrong_report_id", "report_id": "0x25"})",
                  {.channel = kPacket,
                   .index = 0,
                   .kind = FaultKind::wrong_report_id,
                   .report_id = 0x25}},
        FaultCase{"extra_report_copy",
                  R"({"exchange": 1, "kind": "extra_report"})",
                  {.channel = kExchange, .index = 1, .kind = FaultKind::extra_report}},
        FaultCase{"extra_report_given",
                  R"({"packet": 2, "kind": "extra_report", "report_hex": "25 00 01 FF"})",
                  {.channel = kPacket,
                   .index = 2,
                   .kind = FaultKind::extra_report,
                   .extra_report = {0x25, 0x00, 0x01, 0xFF}}},
        FaultCase{"surprise_removal_mid_stream",
                  R"({"packet": 10, "kind": "surprise_removal"})",
                  {.channel = kPacket, .index = 10, .kind = FaultKind::surprise_removal}},
        FaultCase{"surprise_removal_on_a_version_read",
                  R"({"version_read": 0, "kind": "surprise_removal"})",
                  {.channel = kVersionRead, .index = 0, .kind = FaultKind::surprise_removal}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Index 1 is used three times, once on each channel, and that is no clash, because a fault's place
// is its channel together with its index. The same index twice on one channel is refused, as the
// last of the bad fault cases shows.
TEST(Scenario, FaultsKeepTheirOrderAndEachChannelCountsAlone) {
    const Scenario scenario = with_faults(R"({"exchange": 1, "kind": "busy"},
                                             {"packet": 1, "kind": "no_answer"},
                                             {"version_read": 1, "kind": "late", "delay_ms": 1})");
    // The list follows the order of the JSON array. As the three indexes are equal, the channels
    // are what tells the entries apart below.
    const auto& faults = scenario.devices.at(0).device.faults;
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].channel, kExchange);
    EXPECT_EQ(faults[1].channel, kPacket);
    EXPECT_EQ(faults[2].channel, kVersionRead);
}

// The message is a std::string and not a literal because the cases build it by adding to the
// common prefix kAt.
struct BadFault {
    const char* name;
    const char* json;
    std::string message; // the whole error line
};

class ScenarioBadFaults : public ::testing::TestWithParam<BadFault> {};

// Passes only if parsing throws a ScenarioError with exactly the expected text. Another kind of
// exception is not caught here, and the test framework reports it as a failure.
TEST_P(ScenarioBadFaults, AreRefusedWithFieldAndReason) {
    const BadFault& c = GetParam();
    try {
        with_faults(c.json);
        // Reached only when parsing did not throw. Without this line a fault that is wrongly
        // accepted would let the test pass without checking anything.
        ADD_FAILURE() << "accepted " << c.json;
    } catch (const ScenarioError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Stops just before the fault's index, so that a case can add "0/kind: ..." for one field, "0:
// ..." for a fault as a whole, or "1: ..." for the second fault in the text.
const std::string kAt = "faults.json: /devices/0/faults/";

// The value at fault is quoted as the JSON wrote it: a string keeps its quotes, as in "0x100", and
// a number has none, as in 256. Both are one past the largest byte, 255. The stalled version read
// carries a valid delay, yet the error names its kind, so whether a kind fits the channel matters
// before its other fields do. The fields listed for an unknown one depend on the kind: no_answer
// takes no delay, so delay_ms is missing from its list. For two faults on one report, the later
// one is blamed.
INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioBadFaults,
    ::testing::Values(
        BadFault{"no_report_named", R"({"kind": "no_answer"})",
                 kAt + "0: a fault needs exactly one of \"exchange\", \"packet\" or "
                       "\"version_read\" (an index from 0)"},
        BadFault{"two_reports_named", R"({"exchange": 0, "packet": 0, "kind": "no_answer"})",
                 kAt + "0: a fault needs exactly one of \"exchange\", \"packet\" or "
                       "\"version_read\" (an index from 0)"},
        BadFault{"index_not_a_number", R"({"packet": "third", "kind": "no_answer"})",
                 kAt + "0/packet: expected a 32-bit unsigned number, got \"third\""},
        BadFault{"kind_missing", R"({"packet": 0})", kAt + "0/kind: required field is missing"},
        BadFault{"kind_unknown", R"({"packet": 0, "kind": "timeout"})",
                 kAt + "0/kind: expected a fault kind (no_answer, late, error_status, busy, "
                       "wrong_report_id, extra_report, surprise_removal, stall), got \"timeout\""},
        // Content responses have no busy status, and a feature read is answered
        // by the read itself, so it cannot go unanswered or be followed.
        BadFault{"busy_packet", R"({"packet": 0, "kind": "busy"})",
                 kAt + "0/kind: \"busy\" does not apply to content packets"},
        BadFault{"busy_version_read", R"({"version_read": 0, "kind": "busy"})",
                 kAt + "0/kind: \"busy\" does not apply to version reads"},
        BadFault{"unanswered_version_read", R"({"version_read": 0, "kind": "no_answer"})",
                 kAt + "0/kind: \"no_answer\" does not apply to version reads"},
        BadFault{"extra_report_after_a_version_read",
                 R"({"version_read": 0, "kind": "extra_report"})",
                 kAt + "0/kind: \"extra_report\" does not apply to version reads"},
        BadFault{"late_without_delay", R"({"exchange": 0, "kind": "late"})",
                 kAt + "0/delay_ms: required field is missing"},
        // A stall holds an output report back; a feature read has none to hold.
        BadFault{"stalled_version_read", R"({"version_read": 0, "kind": "stall", "delay_ms": 1})",
                 kAt + "0/kind: \"stall\" does not apply to version reads"},
        BadFault{"stall_without_delay", R"({"packet": 0, "kind": "stall"})",
                 kAt + "0/delay_ms: required field is missing"},
        // A field another kind would use is a misspelt fault, not a silent one.
        BadFault{"delay_on_an_unanswered_report",
                 R"({"exchange": 0, "kind": "no_answer", "delay_ms": 10})",
                 kAt + "0/delay_ms: unknown field (fields here: exchange, kind, packet, "
                       "version_read)"},
        BadFault{"content_status_on_an_offer",
                 R"({"exchange": 2, "kind": "error_status", "status": "crc"})",
                 kAt + "0/status: expected an offer status (skip, accept, reject, busy, "
                       "command_ready, not_supported or a number 0-255), got \"crc\""},
        BadFault{"offer_status_on_a_packet",
                 R"({"packet": 2, "kind": "error_status", "status": "busy"})",
                 kAt + "0/status: expected a content status (success, prepare, write, "
                       "complete, verify, crc, signature, version, swap_pending, "
                       "invalid_address, no_offer, invalid or a number 0-255), got \"busy\""},
        BadFault{"offer_status_past_a_byte",
                 R"({"exchange": 2, "kind": "error_status", "status": "0x100"})",
                 kAt + "0/status: expected an offer status (skip, accept, reject, busy, "
                       "command_ready, not_supported or a number 0-255), got \"0x100\""},
        BadFault{"report_id_too_large",
                 R"({"exchange": 2, "kind": "wrong_report_id", "report_id": 256})",
                 kAt + "0/report_id: expected an 8-bit unsigned number, got 256"},
        BadFault{"extra_report_not_hex",
                 R"({"exchange": 2, "kind": "extra_report", "report_hex": "2G"})",
                 kAt + "0/report_hex: expected hex bytes (pairs of hex digits, spaces allowed), "
                       "got \"2G\""},
        BadFault{"two_faults_on_one_report",
                 R"({"packet": 3, "kind": "no_answer"}, {"packet": 3, "kind": "late",
                     "delay_ms": 1})",
                 kAt + "1: another fault already sits on the same report"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One device with every field set: each lands in the part of the device it
// configures, and paths are taken from the scenario's own directory.
TEST(Scenario, EveryDeviceFieldReachesTheDevice) {
    // The last two arguments are the name used for the source and the directory that relative
    // paths start from. Neither has to exist for this test: the text is passed in directly, and
    // the paths are compared as paths.
    const Scenario scenario = parse_scenario(R"({
      "description": "all fields", "image_directory": "images", "package": "pkg/ZKCFUDAT.DAT",
      "devices": [{
        "name": "dongle", "vendor_id": "0x1209", "product_id": 10, "version_number": "0x0102",
        "reports": {"usage_page": "0xFF0C", "collection_usage": "0x0102",
                    "version": {"id": "0x30", "count": 40}, "offer_response": {"id": 7},
                    "extra": [{"type": "input", "id": 5, "usage": 1, "count": 8, "buttons": true},
                              {"type": "feature", "id": "0x31"}]},
        "descriptor_hex": "06 0C FF", "protocol_revision": 4, "extension_flag": true,
        "version_report_hex": "01 00 00 04",
        "components": [{"id": "0x10", "version": "0x01000005", "bank": 2, "vendor": "ABCD"}],
        "timing": {"version_ms": 1, "offer_ms": 2, "content_ms": 3},
        "offer_overrides": [{"offer": 0, "component": "0x10", "status": "busy"}],
        "reset": {"after_update": true, "delay_ms": 100}
      }, {"name": "second", "builtin_images": true}]})",
                                             "all.json", "/base");
    EXPECT_EQ(scenario.source, "all.json");
    EXPECT_EQ(scenario.description, "all fields");
    // Both devices are read by index below, so the test has to stop here if either is absent.
    ASSERT_EQ(scenario.devices.size(), 2u);
    const DeviceScenario& first = scenario.devices[0];
    const DeviceConfig& d = first.device;
    EXPECT_EQ(d.name, "dongle");
    EXPECT_EQ(d.vendor_id, 0x1209);
    EXPECT_EQ(d.product_id, 10);
    EXPECT_EQ(d.version_number, 0x0102);
    // The layout starts from its defaults, and the JSON replaces single values in it. A report
    // entry that gives an id and no count changes the id alone.
    const hid::CfuReportLayout& layout = d.reports.layout;
    EXPECT_EQ(layout.usage_page, 0xFF0C);
    EXPECT_EQ(layout.collection_usage, 0x0102);
    EXPECT_EQ(layout.version_id, 0x30);
    EXPECT_EQ(layout.version_count, 40);
    EXPECT_EQ(layout.offer_response_id, 7);
    // The offer response was given only an id and the content report is not mentioned, so both
    // values must equal those of a default layout. Comparing with a fresh CfuReportLayout keeps
    // the test right if a default changes.
    EXPECT_EQ(layout.offer_response_count, hid::CfuReportLayout{}.offer_response_count);
    EXPECT_EQ(layout.content_id, hid::CfuReportLayout{}.content_id);
    ASSERT_EQ(d.reports.extra.size(), 2u);
    // The extra reports keep their order in the JSON. The first sets all its fields; the second
    // gives just a type and an id, to show what the remaining fields fall back to.
    EXPECT_EQ(d.reports.extra[0].type, ReportType::input);
    EXPECT_EQ(d.reports.extra[0].id, 5);
    EXPECT_EQ(d.reports.extra[0].usage, 1);
    EXPECT_EQ(d.reports.extra[0].count, 8);
    EXPECT_TRUE(d.reports.extra[0].buttons);
    EXPECT_EQ(d.reports.extra[1].type, ReportType::feature);
    EXPECT_EQ(d.reports.extra[1].id, 0x31);
    // No count was given for this report, so this is the default of one.
    EXPECT_EQ(d.reports.extra[1].count, 1);
    // Spaces between the digit pairs are dropped: "06 0C FF" is three bytes, in the order written.
    EXPECT_EQ(d.reports.raw_descriptor, (std::vector<std::uint8_t>{0x06, 0x0C, 0xFF}));
    EXPECT_EQ(d.protocol_revision, 4);
    EXPECT_TRUE(d.extension_flag);
    EXPECT_EQ(d.version_report_body, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x04}));
    // The component is indexed in the checks below, so a missing one must end the test here.
    ASSERT_EQ(d.components.size(), 1u);
    EXPECT_EQ(d.components[0].id, 0x10);
    EXPECT_EQ(d.components[0].version, 0x01000005u);
    EXPECT_EQ(d.components[0].bank, 2);
    // The vendor is read as hex digits and not as text: "ABCD" is the two bytes 0xAB and 0xCD,
    // first pair first.
    EXPECT_EQ(d.components[0].vendor, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
    // The JSON gives milliseconds and the device keeps nanoseconds. The three delays differ, 1, 2
    // and 3 ms, so a value stored in the wrong field would show.
    EXPECT_EQ(d.timing.version, 1 * kNanosPerMilli);
    EXPECT_EQ(d.timing.offer, 2 * kNanosPerMilli);
    EXPECT_EQ(d.timing.content, 3 * kNanosPerMilli);
    ASSERT_EQ(d.offer_overrides.size(), 1u);
    // An override picks an offer by its index from 0 and also names a component, so the two
    // numbers are checked separately: 0 for the offer and 0x10 for the component.
    EXPECT_EQ(d.offer_overrides[0].offer_index, 0u);
    EXPECT_EQ(d.offer_overrides[0].component, 0x10);
    // The name "busy" is turned into its offer status number, 3, so the device never has to deal
    // with names.
    EXPECT_EQ(d.offer_overrides[0].status, 3);
    EXPECT_TRUE(d.reset.after_update);
    EXPECT_EQ(d.reset.delay, 100 * kNanosPerMilli);
    // "images" is relative, so it is joined to the base directory "/base". The scenario sets it at
    // the top level, and this device takes it over because it names no image source of its own.
    EXPECT_EQ(first.image_directory, std::filesystem::path("/base/images"));
    EXPECT_FALSE(first.builtin_images);
    EXPECT_EQ(first.package, std::filesystem::path("/base/pkg/ZKCFUDAT.DAT"));
    // A device's own image source replaces the scenario's; the package stays.
    const DeviceScenario& second = scenario.devices[1];
    // Asking for the built-in images must also clear the directory taken from the scenario, or the
    // device would end up with two image sources, which a scenario may not give to one device. The
    // optional has to be empty, which is not the same as holding an empty path.
    EXPECT_EQ(second.image_directory, std::nullopt);
    EXPECT_TRUE(second.builtin_images);
    EXPECT_EQ(second.package, std::filesystem::path("/base/pkg/ZKCFUDAT.DAT"));
}

// The default goes through no file given by the user, so this checks the parts that make it usable
// as it stands: one device, an image source, components to update and a reset after the update.
TEST(Scenario, TheBuiltInDefaultIsAHeadsetUpdatedFromTheBuiltInImages) {
    const Scenario scenario = default_scenario();
    // There is no file name to show, so the source is a phrase that can stand in the same place.
    EXPECT_EQ(scenario.source, "built-in default scenario");
    ASSERT_EQ(scenario.devices.size(), 1u);
    EXPECT_TRUE(scenario.devices[0].builtin_images);
    const DeviceConfig& d = scenario.devices[0].device;
    EXPECT_EQ(d.vendor_id, 0x1209);
    ASSERT_EQ(d.components.size(), 2u);
    EXPECT_TRUE(d.reset.after_update);
}

// The whole message is given for each case, with no common prefix, because the errors come from
// different depths: the top level, a device, a component within it, or the JSON text itself, where
// there is no field to name.
struct BadScenario {
    const char* name;
    const char* json;
    std::string message;
};

class ScenarioBadDevices : public ::testing::TestWithParam<BadScenario> {};

// Works as the test of bad faults does, but on a complete scenario text, so that errors outside
// the fault list can be reached too.
TEST_P(ScenarioBadDevices, AreRefusedWithFieldAndReason) {
    const BadScenario& c = GetParam();
    try {
        parse_scenario(c.json, "bad.json", "/base");
        // Fails the test when the scenario was accepted, since no exception then leads to the
        // comparison below.
        ADD_FAILURE() << "accepted " << c.json;
    } catch (const ScenarioError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Ids are compared as numbers, so 16 and "0x10" are the same component, and the second is blamed.
// Several values sit just past a limit or far beyond it: 0x10000 is one more than 16 bits hold,
// and 0xFF is 255 where ids end at 223. The number 5e888 is too large for a double, so the JSON
// parser itself gives up and the error has no field path. "06 0" has three digits, which cannot
// form pairs; that message gives the reason in place of the value.
INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioBadDevices,
    ::testing::Values(
        BadScenario{"no_devices", R"({"devices": []})",
                    "bad.json: /devices: expected an array of at least one device, got []"},
        BadScenario{"unknown_top_field", R"({"devices": [{}], "device": 1})",
                    "bad.json: /device: unknown field (fields here: builtin_images, description, "
                    "devices, image_directory, package)"},
        BadScenario{"vendor_id_too_large", R"({"devices": [{"vendor_id": "0x10000"}]})",
                    "bad.json: /devices/0/vendor_id: expected a 16-bit unsigned number, got "
                    "\"0x10000\""},
        BadScenario{"component_twice",
                    R"({"devices": [{"components": [{"id": 16, "version": 1},
                                                    {"id": "0x10", "version": 2}]}]})",
                    "bad.json: /devices/0/components/1/id: component 0x10 appears twice"},
        BadScenario{"component_id_out_of_range",
                    R"({"devices": [{"components": [{"id": "0xFF", "version": 1}]}]})",
                    "bad.json: /devices/0/components/0/id: expected a number from 1 to 223, got "
                    "\"0xFF\""},
        BadScenario{"report_id_clash",
                    R"({"devices": [{"reports": {"extra": [{"type": "input", "id": "0x25"}]}}]})",
                    "bad.json: /devices/0/reports/extra/0/id: input report id 0x25 is already "
                    "taken by the default offer_response report"},
        BadScenario{"two_image_sources",
                    R"({"devices": [{"image_directory": "x", "builtin_images": true}]})",
                    "bad.json: /devices/0/builtin_images: the built-in images and an image "
                    "directory exclude each other"},
        BadScenario{"number_beyond_any_type", R"({"devices": [{"protocol_revision": 5e888}]})",
                    "bad.json: not valid JSON: number overflow parsing '5e888'"},
        BadScenario{"odd_hex", R"({"devices": [{"descriptor_hex": "06 0"}]})",
                    "bad.json: /devices/0/descriptor_hex: expected hex bytes (pairs of hex "
                    "digits, spaces allowed), got an odd number of digits"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace hidcfu::sim
