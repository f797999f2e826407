// The simulated CFU device driven through its minidriver interface, as the
// HID class driver would drive it, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <variant>

#include "platform/hid/descriptor_parser.h"
#include "tests/sim/device_fixture.h"

namespace hidcfu::sim::testing {
namespace {

using ::testing::TestWithParam;
using ::testing::ValuesIn;

// ---------------------------------------------------------------------------
// Identity and version report

TEST_F(SimDevice, VersionReportListsEveryComponentUnderItsRevision) {
    // Revision and extension flag share byte 4 of the version report: the revision fills the low
    // bits and the flag is the top bit, so 4 with the flag set reads as 0x04 | 0x80 = 0x84.
    DeviceConfig config = headset();
    config.protocol_revision = 4;
    config.extension_flag = true;
    start(config);

    const auto report = read_version();
    std::vector<std::uint8_t> expected(61, 0);
    expected[0] = 0x20;
    expected[1] = 2;    // component count
    expected[4] = 0x84; // revision 4, extension flag
    // 0x10 at 1.0.0.5, bank 0, vendor AA BB
    const std::uint8_t first[] = {0x05, 0x00, 0x00, 0x01, 0x00, 0x10, 0xAA, 0xBB};
    // 0x20 at 2.0.0.1, bank 1
    const std::uint8_t second[] = {0x01, 0x00, 0x00, 0x02, 0x01, 0x20, 0x00, 0x00};
    // Each component takes 8 bytes after the report id and a 4-byte header, so the first entry
    // starts at 5 and the second at 5 + 8 = 13. An entry holds the version as four little-endian
    // bytes, then the bank, the component id and two vendor bytes. From byte 21 on the report
    // stays zero.
    std::copy(std::begin(first), std::end(first), expected.begin() + 5);
    std::copy(std::begin(second), std::end(second), expected.begin() + 13);
    EXPECT_EQ(report, expected);

    const auto attributes = device_->attributes();
    EXPECT_EQ(attributes.vendor_id, 0x1209);
    EXPECT_EQ(attributes.product_id, 0x0001);
    EXPECT_EQ(attributes.version_number, 0x0100);
}

TEST_F(SimDevice, VersionReportDeclaredShortCarriesWhatFits) {
    DeviceConfig config = headset();
    // The declared count leaves out the report id, which is why the read below asks for 10 + 1 =
    // 11 bytes. The entry breaks off after its version, bank and component id, losing the vendor
    // bytes, while the component count in byte 1 still says 2.
    config.reports.layout.version_count = 10; // header and 6 bytes of the first entry
    start(config);
    const auto report = read_version(11);
    const std::vector<std::uint8_t> expected{0x20, 2, 0, 0, 2, 0x05, 0x00, 0x00, 0x01, 0x00, 0x10};
    EXPECT_EQ(report, expected);
}

TEST_F(SimDevice, FeatureReadsOfTheWrongShapeFailLikeAStalledRequest) {
    start(headset());
    std::vector<std::uint8_t> wrong_id(61, 0);
    // Each buffer breaks one rule. This one has the right length but an id no feature report
    // declares; the next has the right id but 17 bytes instead of 61; the empty one has no id byte
    // to look up, so it fails like an unknown id and not like a wrong size.
    wrong_id[0] = 0x21;
    EXPECT_EQ(device_->get_feature(wrong_id), STATUS_INVALID_PARAMETER);
    std::vector<std::uint8_t> too_short(17, 0);
    too_short[0] = 0x20;
    EXPECT_EQ(device_->get_feature(too_short), STATUS_INVALID_BUFFER_SIZE);
    std::vector<std::uint8_t> empty;
    EXPECT_EQ(device_->get_feature(empty), STATUS_INVALID_PARAMETER);
    // A refused read must leave no trace in the counters, or a summary would show version reads
    // that the host got no data from.
    EXPECT_EQ(device_->summary().version_reads, 0u);
}

TEST_F(SimDevice, DeclaredReportsParseAndMatchTheLengthsTheDeviceChecks) {
    DeviceConfig config = headset();
    // Besides the CFU reports this declares an input report of three buttons and a feature report
    // of four byte values, so that the descriptor has to carry both kinds of item next to the
    // standard set.
    config.reports.extra = {{ReportType::input, 0x05, 0, 3, true},
                            {ReportType::feature, 0x06, 0x33, 4, false}};
    start(config);
    const auto parsed = hid::parse_report_descriptor(device_->report_descriptor());
    ASSERT_TRUE(std::holds_alternative<hid::ParsedDescriptor>(parsed));
    const auto& collection = std::get<hid::ParsedDescriptor>(parsed).collections.at(0);
    EXPECT_EQ(collection.usage_page, 0xFF0B);
    int values = 0;
    int buttons = 0;
    // The parser gives one capability for each declared report here, so counting them by kind
    // shows that no report was lost or split.
    for (const auto& capability : collection.capabilities) {
        (capability.is_button ? buttons : values) += 1;
    }
    EXPECT_EQ(values, 6); // the five CFU reports and the extra feature value
    EXPECT_EQ(buttons, 1);
    // Parsed lengths include the id byte: 60 data bytes give 61 and a 16-byte offer gives 17. The
    // button report 0x05 comes to 2, since its three one-bit buttons are padded to a single byte
    // behind the id.
    EXPECT_EQ(collection.find_report(hid::ReportType::feature, 0x20)->byte_length, 61);
    EXPECT_EQ(collection.find_report(hid::ReportType::output, 0x25)->byte_length, 17);
    EXPECT_EQ(collection.find_report(hid::ReportType::output, 0x20)->byte_length, 61);
    EXPECT_EQ(collection.find_report(hid::ReportType::input, 0x22)->byte_length, 17);
    EXPECT_EQ(collection.find_report(hid::ReportType::input, 0x05)->byte_length, 2);

    // The extra feature report answers with zeros at its own length.
    std::vector<std::uint8_t> extra(5, 0xFF);
    // The buffer starts out as 0xFF so that the zeros found afterwards can come from the device
    // alone. Its 5 bytes are the id and the four declared values.
    extra[0] = 0x06;
    EXPECT_EQ(device_->get_feature(extra), STATUS_SUCCESS);
    EXPECT_EQ(extra, (std::vector<std::uint8_t>{0x06, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Offers

struct OfferCase {
    // Also becomes the name of the generated test, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Just the kOfferForceIgnoreVersion bit of this is looked at; the test turns it into the
    // matching offer field. Another bit set in a row would have no effect until the test body
    // learns to pass it on.
    std::uint8_t flags;
    std::uint8_t component;
    std::uint32_t version;
    // Offer answers in these tests carry 1 for accepted, 2 for rejected, 3 for busy and 0xFF for a
    // command the device does not support. The reason byte explains a rejection: 0 for firmware
    // that is not newer, 1 for an unknown component, 2 for an image still waiting for its reset,
    // 0xE0 for a foreign protocol revision.
    std::uint8_t status;
    std::uint8_t reason;
};

class OfferPolicy : public SimDevice, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferPolicy, AnswersAsFirmwareDecides) {
    const OfferCase& c = GetParam();
    start(headset());
    // Information codes 0 and 1 have to come first, in this order, to open an offer list. Without
    // them the offer would get the same answer, but the check for empty protocol_errors at the end
    // would fail.
    exchange(information_report(0));
    exchange(information_report(1));
    OfferFields offer = offer_of(c.component, c.version);
    offer.force_ignore_version = (c.flags & kOfferForceIgnoreVersion) != 0;
    // A value unlike the 0xAD of the information reports, so an answer that echoed the token of an
    // earlier exchange would show.
    offer.token = 0x5C;
    const auto answer = exchange(offer_report(offer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->report[0], kLayout.offer_response_id);
    EXPECT_EQ(answer->report[4], 0x5C) << "token echo";
    EXPECT_EQ(offer_status_of(*answer), c.status);
    EXPECT_EQ(reason_of(*answer), c.reason);
    EXPECT_TRUE(device_->summary().protocol_errors.empty());
}

// Versions compare as whole 32-bit numbers: 0x03000000 beats the running 0x02000001 although its
// lowest byte is smaller, and an equal version counts as old. The force flag lifts the version
// check, letting even 0x00000001 in, but it does not help a component the device lacks, which is
// rejected with reason 1 either way.
INSTANTIATE_TEST_SUITE_P(SimDevice, OfferPolicy,
                         ValuesIn(std::vector<OfferCase>{
                             {"newer", 0x00, 0x10, 0x01000006, 1, 0},
                             {"newer_in_high_byte_only", 0x00, 0x20, 0x03000000, 1, 0},
                             {"equal", 0x00, 0x10, 0x01000005, 2, 0},
                             {"older", 0x00, 0x10, 0x01000004, 2, 0},
                             {"older_forced", kOfferForceIgnoreVersion, 0x10, 0x00000001, 1, 0},
                             {"unknown_component", 0x00, 0x30, 0x09000000, 2, 1},
                             {"unknown_component_forced", kOfferForceIgnoreVersion, 0x30,
                              0x09000000, 2, 1},
                         }),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Firmware reads the protocol revision nibble of byte 12 and takes only its
// own; the bits no field holds (flags 0x3F, byte 12 bits 0-1, byte 13 bits
// 0-4) are ignored. Rows give the raw bytes 1, 12 and 13 of the offer.
TEST_F(SimDevice, OfferIsTakenOnlyInTheDevicesProtocolRevision) {
    struct Case {
        const char* name;
        std::uint8_t byte1;
        std::uint8_t byte12;
        std::uint8_t byte13;
        std::uint8_t status;
        std::uint8_t reason;
    };
    // The revision is the high nibble of byte 12, so 0x20 and 0x23 both mean revision 2 and are
    // taken, 0x30 means 3, and 0x02 means 0 because its 2 sits in bits no field holds. The second
    // row sets the reserved bits of all three bytes at once and must still be accepted with reason
    // 0.
    const Case cases[] = {
        {"its own revision", 0x00, 0x20, 0x00, 1, 0},
        {"its own revision, every reserved bit set", 0x3F, 0x23, 0x1F, 1, 0},
        {"revision 3", 0x00, 0x30, 0x00, 2, 0xE0},
        {"revision 0 with the old layout's 2 in the low bits", 0x00, 0x02, 0x00, 2, 0xE0},
    };
    start(headset());
    exchange(information_report(0));
    exchange(information_report(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Report bytes are the offer's bytes one further on, after the id.
        std::vector<std::uint8_t> report = offer_report(offer_of(0x10, 0x01000006));
        report[1 + 1] = c.byte1;
        report[1 + 12] = c.byte12;
        report[1 + 13] = c.byte13;
        const auto answer = exchange(report);
        ASSERT_TRUE(answer);
        EXPECT_EQ(offer_status_of(*answer), c.status);
        EXPECT_EQ(reason_of(*answer), c.reason);
    }
}

TEST_F(SimDevice, OfferInformationIsAcceptedAndOfferCommandsAreNotSupported) {
    start(headset());
    // The codes go up in the order a host sends them: 0 starts the transaction, 1 opens the offer
    // list, 2 closes it. Sending 2 without an open list would be noted as a protocol error and
    // break the check after the loop.
    for (std::uint8_t code : {0, 1, 2}) {
        const auto answer = exchange(information_report(code, 0xAD));
        // Braces turn the byte into an int, because a std::uint8_t would be streamed as a
        // character.
        ASSERT_TRUE(answer) << "code " << int{code};
        EXPECT_EQ(offer_status_of(*answer), 1) << "code " << int{code};
        EXPECT_EQ(answer->report[4], 0xAD);
    }
    EXPECT_TRUE(device_->summary().protocol_errors.empty());

    const auto command =
        exchange(offer_report({.segment_number = 1, .component_id = kOfferCommandId}));
    ASSERT_TRUE(command);
    EXPECT_EQ(offer_status_of(*command), 0xFF);
    // Three information reports were counted and the command was not, so the two kinds are told
    // apart by component id although both travel in an offer report.
    EXPECT_EQ(device_->summary().offer_information, 3u);
}

TEST_F(SimDevice, OffersOutsideAnOfferListAreNoted) {
    start(headset());
    // Breaking the list order is recorded but does not change the decision: the newer image is
    // still accepted. Other tests here rely on this when they send an offer straight away to keep
    // exchange numbers small.
    EXPECT_EQ(offer(offer_of(0x10, 0x01000006)), 1);
    exchange(information_report(2));
    const auto errors = device_->summary().protocol_errors;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "offer for component 0x10 outside an offer list");
    EXPECT_EQ(errors[1], "offer list ended without being started");
}

TEST_F(SimDevice, OverridesReplaceTheDecisionByIndexOrComponent) {
    DeviceConfig config = headset();
    // A field left out of a rule matches anything, and the fields that are set must match
    // together. The third rule shows it: offers 0 and 4 are for component 0x10 as well, yet they
    // keep the firmware's own answer because their index is not 3.
    config.offer_overrides = {
        {.offer_index = 1, .status = 3},
        {.component = 0x20, .status = 2, .reason = 0xE0},
        {.offer_index = 3, .component = 0x10, .status = 4},
    };
    start(config);
    // Information reports do not move the offer index, so the first real offer after these two is
    // number 0. Fault indexes count differently: there the same two reports use up exchanges 0 and
    // 1.
    exchange(information_report(0));
    exchange(information_report(1));
    const OfferFields newer_10 = offer_of(0x10, 0x01000006);
    EXPECT_EQ(offer(newer_10), 1); // offer 0: no rule, firmware accepts
    EXPECT_EQ(offer(newer_10), 3); // offer 1: by index
    const auto by_component = exchange(offer_report(offer_of(0x20, 0x09000000)));
    ASSERT_TRUE(by_component);
    EXPECT_EQ(offer_status_of(*by_component), 2);
    EXPECT_EQ(reason_of(*by_component), 0xE0);
    EXPECT_EQ(offer(newer_10), 4); // offer 3: index and component both match
    EXPECT_EQ(offer(newer_10), 1); // offer 4: no rule again
}

// ---------------------------------------------------------------------------
// Content

struct Packet {
    // Bit 0x80 marks the first packet of a stream and 0x40 the last; 0xC0 is a stream of one
    // packet.
    std::uint8_t flags;
    // Accepted lengths run from 1 to 52. The report is 61 bytes long whatever stands here, and
    // content_report fills in no more than kContentDataMax bytes, so a row with 53 sends a false
    // length byte and not a longer report.
    std::uint8_t length;
    std::uint16_t sequence;
    std::uint32_t address;
    // Content answers in these tests use 0 for success, 0x09 for data that would run past the end
    // of the address space, 0x0A for content with no accepted offer behind it, and 0x0B for a
    // packet that is out of order or badly formed.
    std::uint8_t status; // expected answer
};

struct ContentCase {
    const char* name;
    std::vector<Packet> packets;
    // Empty when the stream must commit nothing. An empty optional and an empty image are
    // different outcomes here, and the test compares the optional itself.
    std::optional<FlashImage> committed;
};

constexpr std::uint32_t A = 0x00008000;

// The data of content reports at these addresses, as runs of flash.
FlashImage data_runs(std::initializer_list<std::pair<std::uint32_t, std::size_t>> runs) {
    FlashImage image;
    // Addresses that no run covers stay unwritten. For {{A, 52}, {A + 53, 10}} the byte at A + 52
    // belongs to neither run, so the image keeps a hole there instead of a zero byte.
    for (const auto& [address, size] : runs) {
        image.write(address, expected_data(address, size));
    }
    return image;
}

class ContentChecks : public SimDevice, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ContentChecks, AnswerEveryPacketAsFirmwareDoes) {
    const ContentCase& c = GetParam();
    start(headset());
    exchange(information_report(0));
    exchange(information_report(1));
    // Content is taken only under an accepted offer, so a row's first packet would get 0x0A
    // without this. ASSERT stops the row here, since the packet checks mean nothing if the offer
    // failed.
    ASSERT_EQ(offer(offer_of(0x10, 0x01000006)), 1);
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        const auto answer = exchange(content_report(p.flags, p.length, p.sequence, p.address));
        ASSERT_TRUE(answer) << "packet " << i;
        EXPECT_EQ(answer->report[0], kLayout.content_response_id);
        EXPECT_EQ(read_le16(answer->report, 1), p.sequence) << "sequence echo, packet " << i;
        EXPECT_EQ(content_status_of(*answer), p.status) << "packet " << i;
    }
    const auto summary = device_->summary();
    EXPECT_EQ(summary.components.at(0).committed, c.committed);
    // A pending version must exist exactly when an image was committed: a stream that fails or
    // stays unfinished may not leave the component waiting for a reset.
    EXPECT_EQ(summary.components.at(0).pending_version.has_value(), c.committed.has_value());
    // The session checks the flash in place, without a copy of it: the image
    // committed and nothing else, not even one byte off.
    if (c.committed) {
        EXPECT_TRUE(device_->flash_holds(0x10, *c.committed));
        FlashImage off = *c.committed;
        // Inverting the very last byte gives an image of the same addresses and size that differs
        // in one place, at the far end where a comparison that stops early would miss it. With
        // runs at A and A + 53 this is the byte at A + 62, in the second run.
        const std::uint32_t last = static_cast<std::uint32_t>(off.end_address() - 1);
        const std::uint8_t byte = off.runs().back().bytes.back();
        off.write(last, std::vector<std::uint8_t>{static_cast<std::uint8_t>(~byte)});
        EXPECT_FALSE(device_->flash_holds(0x10, off));
    } else {
        // With nothing committed even the empty image is not held, so a caller cannot take a
        // component that was never written for one whose content matches.
        EXPECT_FALSE(device_->flash_holds(0x10, FlashImage{}));
    }
    // No component 0x77 is configured, so the answer is false for whatever image the row expects.
    EXPECT_FALSE(device_->flash_holds(0x77, c.committed.value_or(FlashImage{})));
}

// A lone packet may leave out the first flag if it carries the last flag, but a longer stream has
// to open with 0x80 and sequence 1. In address_step_back_overwrites the second packet covers A +
// 51 to A + 60, which makes 61 bytes in one run; the shared byte is equal in both since data
// depends on the address. 0xFFFFFFF0 has room for 16 bytes, so 20 overrun it. Any 0x0B ends the
// offer, and the next packet then gets 0x0A.
INSTANTIATE_TEST_SUITE_P(
    SimDevice, ContentChecks,
    ValuesIn(std::vector<ContentCase>{
        {"two_packets_commit",
         {{0x80, 52, 1, A, 0}, {0x40, 10, 2, A + 52, 0}},
         FlashRun{A, expected_data(A, 62)}},
        {"one_packet_flagged_last_alone_commits",
         {{0x40, 10, 1, A, 0}},
         FlashRun{A, expected_data(A, 10)}},
        {"one_packet_flagged_first_and_last_commits",
         {{0xC0, 1, 1, A, 0}},
         FlashRun{A, expected_data(A, 1)}},
        {"unflagged_stream_never_commits",
         {{0x80, 52, 1, A, 0}, {0x00, 52, 2, A + 52, 0}},
         std::nullopt},
        {"first_packet_without_first_flag", {{0x00, 52, 1, A, 0x0B}}, std::nullopt},
        {"first_packet_not_sequence_1", {{0x80, 52, 2, A, 0x0B}}, std::nullopt},
        {"sequence_gap", {{0x80, 52, 1, A, 0}, {0x40, 52, 3, A + 52, 0x0B}}, std::nullopt},
        {"sequence_repeated", {{0x80, 52, 1, A, 0}, {0x40, 52, 1, A + 52, 0x0B}}, std::nullopt},
        {"first_flag_mid_stream", {{0x80, 52, 1, A, 0}, {0x80, 52, 2, A + 52, 0x0B}}, std::nullopt},
        // Each packet's bytes land at its own address, wherever that is.
        {"address_gap_lands_apart",
         {{0x80, 52, 1, A, 0}, {0x40, 10, 2, A + 53, 0}},
         data_runs({{A, 52}, {A + 53, 10}})},
        {"address_step_back_overwrites",
         {{0x80, 52, 1, A, 0}, {0x40, 10, 2, A + 51, 0}},
         FlashRun{A, expected_data(A, 61)}},
        {"address_space_overrun", {{0x40, 20, 1, 0xFFFFFFF0, 0x09}}, std::nullopt},
        {"length_0", {{0x80, 0, 1, A, 0x0B}}, std::nullopt},
        {"length_53", {{0x80, 53, 1, A, 0x0B}}, std::nullopt},
        {"failed_stream_forgets_its_offer",
         {{0x80, 52, 1, A, 0}, {0x00, 52, 3, A + 52, 0x0B}, {0x80, 52, 1, A, 0x0A}},
         std::nullopt},
        {"committed_image_ends_the_offer",
         {{0x40, 10, 1, A, 0}, {0x40, 10, 1, A, 0x0A}},
         FlashRun{A, expected_data(A, 10)}},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SimDevice, ContentWithoutAnAcceptedOfferIsRefused) {
    start(headset());
    // Before any offer there is no component the data could belong to, so even a perfectly formed
    // first packet is refused.
    EXPECT_EQ(packet(0x80, 52, 1, A), 0x0A);
    // A rejected offer does not open the door either.
    exchange(information_report(0));
    exchange(information_report(1));
    ASSERT_EQ(offer(offer_of(0x10, 0x01000005)), 2);
    EXPECT_EQ(packet(0x80, 52, 1, A), 0x0A);
    // Nor does an accepted offer that a later rejected one replaced.
    ASSERT_EQ(offer(offer_of(0x20, 0x02000002)), 1);
    // Component 0x30 is unknown, so this offer is rejected, and the rejection also cancels the
    // offer for 0x20 accepted just before. The device keeps one current offer, not one for each
    // component.
    ASSERT_EQ(offer(offer_of(0x30, 0x02000002)), 2);
    EXPECT_EQ(packet(0x80, 52, 1, A), 0x0A);
    // Index 1 is component 0x20, whose offer had been accepted for a while. Refused packets are
    // not counted towards it.
    EXPECT_EQ(device_->summary().components.at(1).packets, 0u);
}

TEST_F(SimDevice, CommittedImageRunsAfterTheResetItAskedFor) {
    // Atomics, because the callback may run on a thread other than the one that reads these. The
    // start value of -1 is a time the clock does not show, so a request that did not come cannot
    // pass for one at time 0.
    std::atomic<int> resets{0};
    std::atomic<Nanos> asked_at{-1};
    DeviceConfig config = headset();
    config.timing = {.offer = ms(2), .content = ms(3)};
    config.reset = {.after_update = true, .delay = ms(100)};
    start(config, {.reset_requested = [&] {
              asked_at = platform::now();
              ++resets;
          }});
    exchange(information_report(0));
    exchange(information_report(1));
    ASSERT_EQ(offer(offer_of(0x10, 0x01000006)), 1);
    ASSERT_EQ(packet(0x80, 52, 1, A), 0);
    // The two packets carry 52 + 8 = 60 bytes, which the run and the byte count checked after the
    // reboot add up to.
    ASSERT_EQ(packet(0x40, 8, 2, A + 52), 0);
    // Until the reset the old image runs, and the new one blocks further offers.
    EXPECT_EQ(read_le32(read_version(), 5), 0x01000005u);
    const auto swap = exchange(offer_report(offer_of(0x10, 0x01000007)));
    ASSERT_TRUE(swap);
    EXPECT_EQ(offer_status_of(*swap), 2);
    EXPECT_EQ(reason_of(*swap), 2);
    // Committing alone asks for no reset here; the request hangs on the end of the offer list,
    // which has not been sent yet.
    EXPECT_EQ(resets, 0);

    const Nanos sent = platform::now();
    exchange(information_report(2));
    // A count of 1000 is out of reach, so the wait runs to its deadline and carries virtual time
    // past the request. With 2 ms of offer latency and 100 ms of reset delay the request comes at
    // sent + 102 ms, well inside the 500.
    sink_.wait_for(1000, sent + ms(500)); // let the reset request come
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(asked_at, sent + ms(2) + ms(100));

    // The sink is taken off before the reboot and put back after it, as when a device leaves the
    // bus and comes back. Flash, counters and the log of errors live on through the reboot; the
    // pending version becomes the running one.
    device_->attach(nullptr);
    device_->reboot();
    device_->attach(&sink_);
    EXPECT_EQ(read_le32(read_version(), 5), 0x01000006u);
    const auto summary = device_->summary();
    EXPECT_EQ(summary.resets, 1u);
    EXPECT_EQ(summary.components.at(0).version, 0x01000006u);
    EXPECT_FALSE(summary.components.at(0).pending_version);
    EXPECT_EQ(summary.components.at(0).committed, (FlashRun{A, expected_data(A, 60)}));
    EXPECT_EQ(summary.components.at(0).bytes, 60u);
    EXPECT_EQ(summary.components.at(0).packets, 2u);
    EXPECT_EQ(summary.content_packets, 2u);
    EXPECT_TRUE(summary.protocol_errors.empty());
    // The same version again is old firmware now.
    exchange(information_report(0));
    exchange(information_report(1));
    EXPECT_EQ(offer(offer_of(0x10, 0x01000006)), 2);
}

TEST_F(SimDevice, ForceImmediateResetAsksRightAfterTheLastBlock) {
    std::atomic<Nanos> asked_at{-1};
    DeviceConfig config = headset();
    config.timing = {.content = ms(3)};
    start(config, {.reset_requested = [&] { asked_at = platform::now(); }});
    exchange(information_report(0));
    exchange(information_report(1));
    OfferFields reset_at_once = offer_of(0x20, 0x02000002);
    // With this flag the reset does not wait for the end of the offer list: no information code 2
    // is sent in this test. The request comes with the answer to the last packet, after the 3 ms
    // of content latency and nothing more.
    reset_at_once.force_immediate_reset = true;
    ASSERT_EQ(offer(reset_at_once), 1);
    const Nanos sent = platform::now();
    ASSERT_EQ(packet(0x40, 8, 1, A), 0);
    sink_.wait_for(1000, sent + ms(50));
    EXPECT_EQ(asked_at, sent + ms(3));
}

// ---------------------------------------------------------------------------
// Timing and delivery

TEST_F(SimDevice, AnswersArriveExactlyAfterTheirLatencyFromTheDeviceThread) {
    DeviceConfig config = headset();
    config.timing = {.version = ms(5), .offer = ms(7), .content = ms(11)};
    start(config);

    Nanos before = platform::now();
    read_version();
    // A feature read has no separate answer, so its latency shows as time the call itself takes.
    // Output reports differ: the call returns and the answer follows through the sink.
    EXPECT_EQ(platform::now() - before, ms(5));

    before = platform::now();
    auto answer = exchange(information_report(0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->time - before, ms(7));
    EXPECT_NE(answer->thread, std::this_thread::get_id());

    exchange(information_report(1));
    exchange(offer_report(offer_of(0x10, 0x01000006)));
    before = platform::now();
    answer = exchange(content_report(0x40, 4, 1, A));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->time - before, ms(11));

    const auto traffic = device_->traffic();
    // Checked before the subtraction below, because size() is unsigned and size() - 2 would wrap
    // round to a huge index on a shorter log.
    ASSERT_GE(traffic.size(), 2u);
    EXPECT_EQ(traffic[traffic.size() - 2].kind, TrafficKind::output_received);
    // The report is logged when the device takes it, before any latency passes, and its answer
    // when it goes up. The difference between the two entries is therefore the full 11 ms.
    EXPECT_EQ(traffic[traffic.size() - 2].time, before);
    EXPECT_EQ(traffic.back().kind, TrafficKind::input_sent);
    EXPECT_EQ(traffic.back().time, before + ms(11));
}

TEST_F(SimDevice, ZeroLatencyAnswersTakeNoTimeButStillComeFromTheDeviceThread) {
    start(headset());
    const Nanos before = platform::now();
    const auto answer = exchange(information_report(0));
    ASSERT_TRUE(answer);
    // Virtual time moves when the threads wait for a later moment. An answer that is due at once
    // gives no cause for that, so the clock reads the same although another thread did the
    // sending.
    EXPECT_EQ(answer->time, before);
    EXPECT_NE(answer->thread, std::this_thread::get_id());
}

// A read that arrives while answers are due takes them up itself instead of
// waiting for the device's thread; whichever thread gets to an answer first,
// each goes up once and in the order the device made them: the answer, then
// the extra report that follows it.
TEST_F(SimDevice, AnswersAlreadyDueGoUpOnceAndInOrderWhoeverTakesThemUp) {
    constexpr std::uint8_t kRounds = 40;
    DeviceConfig config = headset();
    for (std::uint32_t index = 0; index < kRounds; ++index) {
        // One fault for each exchange, so every round yields two reports and a swap between an
        // answer and its extra report has 40 chances to show.
        config.faults.push_back(
            {.index = index, .kind = FaultKind::extra_report, .extra_report = {0x07, 0xE0}});
    }
    start(config);
    for (std::uint8_t round = 0; round < kRounds; ++round) {
        // Sent without waiting for the answer, unlike exchange, so that the device's thread and
        // the call below compete for the same due reports. The round number serves as the token
        // and marks which answer belongs to which report.
        ASSERT_EQ(device_->set_output_report(information_report(0, round)), STATUS_SUCCESS);
        device_->deliver_due_reports();
    }
    platform::settle();

    // The deadline is the present moment, so this collects what has gone up by now and cannot hide
    // a late answer by letting time pass.
    const auto received = sink_.wait_for(2u * kRounds, platform::now());
    ASSERT_EQ(received.size(), 2u * kRounds);
    for (std::uint8_t round = 0; round < kRounds; ++round) {
        // Each round owns two neighbouring entries: round 3 has its answer at 6 and its extra
        // report at 7.
        const Received& answer = received[2u * round];
        EXPECT_EQ(answer.report[0], kLayout.offer_response_id) << "round " << int(round);
        EXPECT_EQ(answer.report[4], round) << "the token of round " << int(round);
        EXPECT_EQ(received[2u * round + 1].report, (std::vector<std::uint8_t>{0x07, 0xE0}));
    }
    // The log has each answer once too, in the order it went up (the host
    // here does not wait for answers, so its next report may come between).
    std::vector<std::vector<std::uint8_t>> logged;
    for (const TrafficEntry& entry : device_->traffic()) {
        if (entry.kind == TrafficKind::input_sent) {
            logged.emplace_back(entry.report.begin(), entry.report.end());
        }
    }
    ASSERT_EQ(logged.size(), received.size());
    for (std::size_t at = 0; at < logged.size(); ++at) {
        EXPECT_EQ(logged[at], received[at].report) << "answer " << at;
    }
}

// An answer whose latency is not over stays with the device: a read that
// comes early takes nothing, and the device's thread sends it at its time.
TEST_F(SimDevice, AnAnswerNotYetDueIsLeftToTheDevicesThread) {
    DeviceConfig config = headset();
    config.timing = {.offer = ms(7)};
    start(config);
    const Nanos sent = platform::now();
    ASSERT_EQ(device_->set_output_report(information_report(0)), STATUS_SUCCESS);
    // At this point the clock still shows the time of sending and the answer is due 7 ms later, so
    // there is nothing for this call to take.
    device_->deliver_due_reports();
    EXPECT_EQ(sink_.count(), 0u);
    const auto received = sink_.wait_for(1, sent + ms(100));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].time, sent + ms(7));
    EXPECT_NE(received[0].thread, std::this_thread::get_id());
}

// In real time an answer that no read waits for is left a moment for the
// host's next read to take up; if none comes, the device's thread still
// sends it.
TEST_F(SimDevice, InRealTimeAnAnswerNobodyWaitsForStillGoesUp) {
    class Unawaited final : public hid::InputReportSink {
    public:
        void input_report(std::span<const std::uint8_t>) override {
            // The world lock covers the fields below, which the device's thread writes while the
            // test thread waits on them. The wake comes after the count has changed, under the
            // same lock, so the waiter cannot miss it.
            auto world = platform::lock_world();
            thread = std::this_thread::get_id();
            ++arrived;
            list.wake_all();
        }
        // Tells the device that no read is outstanding, which is what makes it hold an answer back
        // for a moment.
        bool awaited() const override { return false; }
        std::thread::id thread;
        int arrived = 0;
        platform::WaitList list;
    } sink;
    // Replaces the virtual clock that SetUp installed, and has to happen before the device is
    // built so that its thread runs on real time from the start. The next test's SetUp switches
    // back.
    platform::reset_clock(platform::ClockMode::real);
    // A local device declared after the sink, so it is destroyed first and its thread cannot reach
    // a sink that is already gone.
    CfuDevice device(headset());
    device.attach(&sink);
    // The later answers come while the device's thread waits for a read to
    // take up the first; it sends them all the same.
    constexpr int kAnswers = 3;
    for (int answer = 0; answer < kAnswers; ++answer) {
        ASSERT_EQ(device.set_output_report(information_report(0)), STATUS_SUCCESS);
    }
    {
        auto world = platform::lock_world();
        // The loop goes round once for each wake until all three answers are in. The limit of 10
        // seconds starts anew each time and only bounds a failing run; a passing one ends as soon
        // as the last answer arrives.
        while (sink.arrived < kAnswers &&
               platform::block(world, sink.list, platform::now() + ms(10000))) {
        }
        EXPECT_EQ(sink.arrived, kAnswers);
        EXPECT_NE(sink.thread, std::this_thread::get_id());
    }
    // The block above has given up the world lock by now. The device's thread needs that lock to
    // finish a delivery through the sink.
    device.attach(nullptr);
}

TEST_F(SimDevice, AnswersDueWhileDetachedAreDroppedAndLogged) {
    DeviceConfig config = headset();
    config.timing = {.offer = ms(10)};
    start(config);
    EXPECT_EQ(device_->set_output_report(information_report(0)), STATUS_SUCCESS);
    // Detached after the report was taken but before its answer is due at 10 ms. The answer keeps
    // its place in time, and when it falls due there is no sink to hand it to.
    device_->attach(nullptr);
    sink_.wait_for(1, platform::now() + ms(50));
    EXPECT_EQ(sink_.count(), 0u);
    const auto traffic = device_->traffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[1].kind, TrafficKind::input_dropped);
    // An absolute time works here because SetUp resets the clock and nothing moves it before the
    // send: taken at 0, dropped at 0 + 10 ms.
    EXPECT_EQ(traffic[1].time, ms(10));
}

TEST_F(SimDevice, UndeclaredOutputReportsAreRefused) {
    start(headset());
    const std::vector<std::uint8_t> stray{0x44, 1, 2, 3};
    EXPECT_EQ(device_->set_output_report(stray), STATUS_INVALID_PARAMETER);
    // An empty report has no id, so it is refused like one with an undeclared id. Both refusals
    // are noted, which makes the two entries counted below.
    EXPECT_EQ(device_->set_output_report({}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device_->summary().protocol_errors.size(), 2u);
}

// ---------------------------------------------------------------------------
// Faults

struct ExchangeFaultCase {
    const char* name;
    Fault fault;
    // A fault can leave no report, one, or two.
    std::size_t reports;    // what reaches the sink within 10 s
    Nanos arrival;          // of the first, after the send
    std::uint8_t report_id; // of the first
    std::uint8_t status;    // offer status of the first
    std::uint8_t reason;
};

class ExchangeFaults : public SimDevice, public ::testing::WithParamInterface<ExchangeFaultCase> {};

// The fault sits on exchange 2: the offer that follows offer information 0
// and 1, a newer image for component 0x10 that the firmware would accept.
TEST_P(ExchangeFaults, ChangeTheAnswerToThatOffer) {
    const ExchangeFaultCase& c = GetParam();
    DeviceConfig config = headset();
    config.timing = {.offer = ms(2)};
    config.faults = {c.fault};
    start(config);
    exchange(information_report(0));
    exchange(information_report(1));
    const std::size_t before = sink_.count();
    const Nanos sent = platform::now();
    ASSERT_EQ(device_->set_output_report(offer_report(offer_of(0x10, 0x01000006))), STATUS_SUCCESS);
    // Asks for three reports although no row expects more than two, so the wait goes on to the 10
    // s deadline and a surplus report would be seen. That deadline also has to lie beyond the
    // slowest row, the stall at 6002 ms.
    const auto received = sink_.wait_for(before + 3, sent + ms(10000));
    ASSERT_EQ(received.size() - before, c.reports);
    if (c.reports == 0) {
        return;
    }
    const Received& first = received[before];
    EXPECT_EQ(first.time - sent, c.arrival);
    EXPECT_EQ(first.report[0], c.report_id);
    EXPECT_EQ(offer_status_of(first), c.status);
    EXPECT_EQ(reason_of(first), c.reason);
    if (c.fault.kind == FaultKind::extra_report) {
        const Received& extra = received[before + 1];
        // The extra report follows its answer with no latency of its own, so both carry the same
        // time.
        EXPECT_EQ(extra.time, first.time);
        // A fault that gives no bytes for the extra report means a second copy of the answer.
        EXPECT_EQ(extra.report, c.fault.extra_report.empty() ? first.report : c.fault.extra_report);
    }
}

// A late fault's delay replaces the usual latency, giving 6000 ms, while a stall comes before it,
// giving 6000 + 2. The wrong id defaults to the right one plus 1, so 0x25 becomes 0x26, and the
// rest of the answer still says accepted. In the last row the fault sits on exchange 3, which is
// not sent, so the offer gets its normal answer.
INSTANTIATE_TEST_SUITE_P(
    SimDevice, ExchangeFaults,
    ValuesIn(std::vector<ExchangeFaultCase>{
        {"no_answer", {.index = 2, .kind = FaultKind::no_answer}, 0, 0, 0, 0, 0},
        {"late", {.index = 2, .kind = FaultKind::late, .delay = ms(6000)}, 1, ms(6000), 0x25, 1, 0},
        // Held for the stall, then handled like any offer: its latency counts
        // from the moment the device takes it.
        {"stall",
         {.index = 2, .kind = FaultKind::stall, .delay = ms(6000)},
         1,
         ms(6002),
         0x25,
         1,
         0},
        {"error_status",
         {.index = 2, .kind = FaultKind::error_status, .status = 2, .reason = 0xE3},
         1,
         ms(2),
         0x25,
         2,
         0xE3},
        {"busy", {.index = 2, .kind = FaultKind::busy}, 1, ms(2), 0x25, 3, 0},
        {"wrong_report_id_by_default",
         {.index = 2, .kind = FaultKind::wrong_report_id},
         1,
         ms(2),
         0x26,
         1,
         0},
        {"wrong_report_id_given",
         {.index = 2, .kind = FaultKind::wrong_report_id, .report_id = 0x22},
         1,
         ms(2),
         0x22,
         1,
         0},
        {"extra_report_copy", {.index = 2, .kind = FaultKind::extra_report}, 2, ms(2), 0x25, 1, 0},
        {"extra_report_given",
         {.index = 2, .kind = FaultKind::extra_report, .extra_report = {0x07, 1, 2, 3}},
         2,
         ms(2),
         0x25,
         1,
         0},
        {"fault_elsewhere_changes_nothing",
         {.index = 3, .kind = FaultKind::busy},
         1,
         ms(2),
         0x25,
         1,
         0},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stall holds the sender itself, not only the answer: the call returns,
// and the traffic shows the report taken, only once the stall is over.
TEST_F(SimDevice, AStalledReportHoldsItsSenderUntilTheDeviceTakesIt) {
    DeviceConfig config = headset();
    config.faults = {{.index = 0, .kind = FaultKind::stall, .delay = ms(7000)}};
    start(config);
    const Nanos sent = platform::now();
    EXPECT_EQ(device_->set_output_report(information_report(0)), STATUS_SUCCESS);
    // The offer latency is zero in this configuration, so the whole 7 seconds are the stall, spent
    // inside the call.
    EXPECT_EQ(platform::now(), sent + ms(7000));
    const auto traffic = device_->traffic();
    ASSERT_FALSE(traffic.empty());
    EXPECT_EQ(traffic.front().kind, TrafficKind::output_received);
    EXPECT_EQ(traffic.front().time, sent + ms(7000));
    // The fault fired once: the next report is taken at once.
    const Nanos next = platform::now();
    EXPECT_EQ(device_->set_output_report(information_report(1)), STATUS_SUCCESS);
    EXPECT_EQ(platform::now(), next);
}

TEST_F(SimDevice, AnOfferWhoseAnswerIsLostStillTookEffect) {
    DeviceConfig config = headset();
    config.faults = {{.index = 0, .kind = FaultKind::no_answer}};
    start(config);
    // The fault drops the answer, so exchange comes back empty after its 5 seconds. The offer
    // itself was decided before that, and the packet that follows proves it: without an accepted
    // offer it would get 0x0A instead of 0.
    EXPECT_FALSE(exchange(offer_report(offer_of(0x10, 0x01000006)), ms(5000)));
    EXPECT_EQ(packet(0x40, 4, 1, A), 0);
    const auto traffic = device_->traffic();
    // Entry 0 is the offer as received and entry 1 its answer, logged as dropped though it did not
    // reach the sink.
    EXPECT_EQ(traffic.at(1).kind, TrafficKind::input_dropped);
}

struct PacketFaultCase {
    const char* name;
    Fault fault; // on packet 1, the second of the stream
    bool answered;
    // Not looked at when the row expects no answer, and the same holds for the id and status that
    // follow it.
    Nanos arrival;
    std::uint8_t report_id;
    std::uint8_t status;
    // Shows what the fault did to the stream behind the answer: 0 if packet 1 was still written
    // and counted, 0x0A if the fault ended the stream and its offer.
    std::uint8_t next_status; // of packet 2 (sequence 3) after it
};

class PacketFaults : public SimDevice, public ::testing::WithParamInterface<PacketFaultCase> {};

TEST_P(PacketFaults, ChangeTheAnswerToThatPacket) {
    const PacketFaultCase& c = GetParam();
    DeviceConfig config = headset();
    config.timing = {.content = ms(3)};
    config.faults = {c.fault};
    start(config);
    // The packet channel counts content reports alone, from 0, so this offer does not shift the
    // index of the fault.
    ASSERT_EQ(offer(offer_of(0x10, 0x01000006)), 1);
    ASSERT_EQ(packet(0x80, 52, 1, A), 0);
    const Nanos sent = platform::now();
    // The patience of 10 s has to exceed the longest arrival in the table, the 5001 + 3 = 5004 ms
    // of the stall, or a slow answer would be taken for a missing one.
    const auto answer = exchange(content_report(0x00, 52, 2, A + 52), ms(10000));
    ASSERT_EQ(answer.has_value(), c.answered);
    if (answer) {
        EXPECT_EQ(answer->time - sent, c.arrival);
        EXPECT_EQ(answer->report[0], c.report_id);
        EXPECT_EQ(content_status_of(*answer), c.status);
    }
    // Two full packets of 52 bytes lie before this one, hence address A + 104 and sequence 3. If
    // packet 1 had not advanced the sequence, 3 would be a gap and get 0x0B.
    EXPECT_EQ(packet(0x40, 10, 3, A + 104), c.next_status);
}

INSTANTIATE_TEST_SUITE_P(
    SimDevice, PacketFaults,
    ValuesIn(std::vector<PacketFaultCase>{
        {"no_answer_but_written",
         {.channel = FaultChannel::packet, .index = 1, .kind = FaultKind::no_answer},
         false,
         0,
         0,
         0,
         0},
        {"late",
         {.channel = FaultChannel::packet, .index = 1, .kind = FaultKind::late, .delay = ms(5001)},
         true,
         ms(5001),
         0x22,
         0,
         0},
        {"stall",
         {.channel = FaultChannel::packet, .index = 1, .kind = FaultKind::stall, .delay = ms(5001)},
         true,
         ms(5004),
         0x22,
         0,
         0},
        {"error_status_ends_the_stream",
         {.channel = FaultChannel::packet,
          .index = 1,
          .kind = FaultKind::error_status,
          .status = 5},
         true,
         ms(3),
         0x22,
         5,
         0x0A},
        {"wrong_report_id",
         {.channel = FaultChannel::packet, .index = 1, .kind = FaultKind::wrong_report_id},
         true,
         ms(3),
         0x23,
         0,
         0},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The answer's latency ends at the very instant the host's wait for it gives
// up. The device delivering is something due at that moment, so it goes
// first and the host gets the answer in every round; left to the scheduler it
// would be a coin toss each time.
TEST_F(SimDevice, AnAnswerDueJustAsTheHostGivesUpStillArrives) {
    DeviceConfig config = headset();
    config.timing = {.offer = ms(5)};
    start(config);
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const Nanos sent = platform::now();
        // The patience equals the latency, so the answer and the deadline fall on the same instant
        // in each round.
        const auto answer = exchange(information_report(0), ms(5));
        ASSERT_TRUE(answer) << "round " << round;
        EXPECT_EQ(answer->time - sent, ms(5));
    }
}

// The host's removal handler is still waiting out a platform delay on the
// device's thread when the device is destroyed. The destroying thread counts
// as blocked while it waits for that thread, or virtual time would stand
// still and the delay, and the destruction, would never end.
TEST_F(SimDevice, DestroyedWhileTheHostHandlesItsRemovalWaitsForTheHandler) {
    // These locals are captured by reference and used on the device's thread. They stay valid
    // because the device is destroyed inside the test body, which waits for the handler to end.
    platform::WaitList entered_list;
    bool entered = false;
    bool handled = false;
    DeviceConfig config = headset();
    config.faults = {{.channel = FaultChannel::version_read, .kind = FaultKind::surprise_removal}};
    start(config, {.surprise_removal = [&] {
              {
                  // The inner scope gives the lock back before the sleep, so the test thread can
                  // see the flag and go on to destroy the device while the handler is still busy.
                  auto world = platform::lock_world();
                  entered = true;
                  entered_list.wake_all();
              }
              platform::sleep_for(ms(10));
              auto world = platform::lock_world();
              handled = true;
          }});
    std::vector<std::uint8_t> version(61, 0);
    version[0] = kLayout.version_id;
    EXPECT_EQ(device_->get_feature(version), STATUS_DEVICE_NOT_CONNECTED);
    {
        auto world = platform::lock_world();
        // Destruction must not begin until the handler is running, or the test would not cover the
        // overlap it is about. The loop rechecks the flag after each wake, and there is no
        // deadline because the removal is certain to be reported.
        while (!entered) {
            platform::block(world, entered_list, std::nullopt);
        }
    }
    const Nanos start_of_teardown = platform::now();
    // Done here and not left to TearDown, which skips a device that is already gone. The handler
    // has its full 10 ms of sleep still ahead, so the destruction takes exactly that long.
    device_.reset();
    auto world = platform::lock_world();
    EXPECT_TRUE(handled);
    EXPECT_EQ(platform::now() - start_of_teardown, ms(10));
}

TEST_F(SimDevice, SurpriseRemovalMidStreamDropsEverythingAndTellsTheHost) {
    std::atomic<int> removals{0};
    DeviceConfig config = headset();
    config.timing = {.content = ms(3)};
    config.faults = {
        {.channel = FaultChannel::packet, .index = 2, .kind = FaultKind::surprise_removal}};
    start(config, {.surprise_removal = [&] { ++removals; }});
    ASSERT_EQ(offer(offer_of(0x10, 0x01000006)), 1);
    ASSERT_EQ(packet(0x80, 52, 1, A), 0);
    // Packet 1 is taken, and its answer is still on its way when packet 2
    // makes the device vanish.
    EXPECT_EQ(device_->set_output_report(content_report(0x00, 52, 2, A + 52)), STATUS_SUCCESS);
    EXPECT_EQ(device_->set_output_report(content_report(0x40, 52, 3, A + 104)),
              STATUS_DEVICE_NOT_CONNECTED);
    sink_.wait_for(1000, platform::now() + ms(100));
    // Packet 1 was accepted by the call, yet its answer is gone for good. The wait above covers
    // 100 ms, far more than the 3 ms it would have needed.
    EXPECT_EQ(sink_.count(), 2u) << "the offer and packet 0 answers only";
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(device_->removed());
    std::vector<std::uint8_t> version(61, 0);
    version[0] = 0x20;
    EXPECT_EQ(device_->get_feature(version), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device_->set_output_report(information_report(0)), STATUS_DEVICE_NOT_CONNECTED);
    // The packet that set off the removal carried the last flag. It was not taken, so the stream
    // stayed unfinished and no image was committed.
    EXPECT_FALSE(device_->summary().components.at(0).committed);

    device_->attach(nullptr);
    // A reboot is what brings a removed device back; until then both kinds of request fail as not
    // connected.
    device_->reboot();
    device_->attach(&sink_);
    EXPECT_FALSE(device_->removed());
    EXPECT_EQ(read_le32(read_version(), 5), 0x01000005u) << "nothing was committed";
}

struct VersionFaultCase {
    const char* name;
    Fault fault;
    NTSTATUS status;
    // Time the read itself takes. A late fault gives 900 ms in place of the usual 4, and a removal
    // fails at once, in no time.
    Nanos duration;
    std::uint8_t report_id;
};

class VersionReadFaults : public SimDevice,
                          public ::testing::WithParamInterface<VersionFaultCase> {};

TEST_P(VersionReadFaults, ChangeTheFeatureRead) {
    const VersionFaultCase& c = GetParam();
    DeviceConfig config = headset();
    config.timing = {.version = ms(4)};
    config.faults = {c.fault};
    start(config);
    std::vector<std::uint8_t> report(61, 0);
    report[0] = 0x20;
    const Nanos before = platform::now();
    EXPECT_EQ(device_->get_feature(report), c.status);
    EXPECT_EQ(platform::now() - before, c.duration);
    // The buffer went in with 0x20, so a failed read leaves the id as the caller set it, and just
    // the wrong_report_id row finds another.
    EXPECT_EQ(report[0], c.report_id);
    EXPECT_EQ(report[1], NT_SUCCESS(c.status) ? 2 : 0) << "component count only on success";
}

// For version reads the fault's status is an NTSTATUS returned by the call, not a byte in an
// answer, which is why one row casts it to 32 bits; left out, it becomes STATUS_UNSUCCESSFUL.
// Reads are counted from 0, so a fault at index 1 leaves the single read of this test untouched.
INSTANTIATE_TEST_SUITE_P(
    SimDevice, VersionReadFaults,
    ValuesIn(std::vector<VersionFaultCase>{
        {"late",
         {.channel = FaultChannel::version_read, .kind = FaultKind::late, .delay = ms(900)},
         STATUS_SUCCESS,
         ms(900),
         0x20},
        {"error_status_default",
         {.channel = FaultChannel::version_read, .kind = FaultKind::error_status},
         STATUS_UNSUCCESSFUL,
         ms(4),
         0x20},
        {"error_status_given",
         {.channel = FaultChannel::version_read,
          .kind = FaultKind::error_status,
          .status = static_cast<std::uint32_t>(STATUS_IO_TIMEOUT)},
         STATUS_IO_TIMEOUT,
         ms(4),
         0x20},
        {"wrong_report_id",
         {.channel = FaultChannel::version_read,
          .kind = FaultKind::wrong_report_id,
          .report_id = 0x01},
         STATUS_SUCCESS,
         ms(4),
         0x01},
        {"surprise_removal",
         {.channel = FaultChannel::version_read, .kind = FaultKind::surprise_removal},
         STATUS_DEVICE_NOT_CONNECTED,
         0,
         0x20},
        {"fault_on_a_later_read",
         {.channel = FaultChannel::version_read,
          .index = 1,
          .kind = FaultKind::late,
          .delay = ms(900)},
         STATUS_SUCCESS,
         ms(4),
         0x20},
    }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace hidcfu::sim::testing
