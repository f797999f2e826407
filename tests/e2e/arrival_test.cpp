// The typical arrival, through the loaded module over the HID class driver
// and the simulated device: every report the device received, byte for byte
// and to the millisecond, the registry values, the private code, the flash,
// and the device's next arrival after the reset it asked for.
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

Bytes offer_command(std::uint8_t code) {
    Bytes report(17, 0);
    report[0] = kOfferReportId;
    report[1] = code;
    report[3] = 0xFF;
    report[4] = 0xAD;
    return report;
}

// The header of a content packet and its data; the data area past the data
// length carries no meaning, so only what the header claims is compared.
struct Packet {
    std::uint8_t flags;
    std::uint8_t length;
    std::uint16_t sequence;
    std::uint32_t address;
    Bytes data;
};

void expect_packet(const Bytes& report, const Packet& packet) {
    ASSERT_EQ(report.size(), 61u);
    Bytes expected{kContentReportId,
                   packet.flags,
                   packet.length,
                   static_cast<std::uint8_t>(packet.sequence),
                   static_cast<std::uint8_t>(packet.sequence >> 8),
                   static_cast<std::uint8_t>(packet.address),
                   static_cast<std::uint8_t>(packet.address >> 8),
                   static_cast<std::uint8_t>(packet.address >> 16),
                   static_cast<std::uint8_t>(packet.address >> 24)};
    expected.insert(expected.end(), packet.data.begin(), packet.data.end());
    EXPECT_EQ(Bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::vector<std::pair<std::string, std::uint32_t>> published(std::uint32_t main,
                                                             std::uint32_t radio) {
    return {{"ProtocolRevision", 2},      {"FwCount", 2},          {"ComponentID00", 0x10},
            {"ComponentVersion00", main}, {"ComponentID01", 0x20}, {"ComponentVersion01", radio}};
}

TEST_F(UpdateTest, TypicalArrivalUpdatesAndTheResetRunsTheNewVersion) {
    sim::DeviceConfig config = headset();
    config.reset = {.after_update = true, .delay = ms(50)};
    std::atomic<Nanos> reset_asked{-1};
    sim::DeviceEvents events;
    events.reset_requested = [&] { reset_asked = platform::now(); };
    make_device(config, events);

    // Three records, each continuing the one before: their data forms one
    // stream from the first record's address, cut into packets of 52 bytes.
    const std::vector<formats::PayloadRecord> records{
        record(0x00008000, 30, 0x11), record(0x0000801E, 40, 0x52), record(0x00008046, 52, 0x93)};
    const Bytes stream = stream_of(records);
    ASSERT_EQ(stream.size(), 122u);
    // The image carries bytes past the offer's 16 and its own byte 3.
    Bytes offer = offer_image(kMainComponent, kMainOffered, 0x5C);
    offer.insert(offer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    write_slot(0, offer, payload_image(records));

    Arrival& first = arrive();
    run_for(ms(1000));

    // Each report leaves once the answer to the one before has come in.
    const std::int64_t t = kTransactionStartMs;
    EXPECT_EQ(sent_reports(), (std::vector<SentReport>{{"command 0", t},
                                                       {"command 1", t + 2},
                                                       {"offer 10 v01000006", t + 4},
                                                       {"packet 1", t + 6},
                                                       {"packet 2", t + 9},
                                                       {"packet 3", t + 12},
                                                       {"command 2", t + 15}}));
    const auto reports = output_reports();
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0], offer_command(0));
    EXPECT_EQ(reports[1], offer_command(1));
    Bytes offer_sent{kOfferReportId};
    offer_sent.insert(offer_sent.end(), offer.begin(), offer.begin() + 16);
    offer_sent[4] = 0xAD; // the host's token, never the file's 0x5C
    EXPECT_EQ(reports[2], offer_sent);
    expect_packet(reports[3], {0x80, 52, 1, 0x00008000, slice(stream, 0, 52)});
    expect_packet(reports[4], {0x00, 52, 2, 0x00008034, slice(stream, 52, 52)});
    expect_packet(reports[5], {0x40, 18, 3, 0x00008068, slice(stream, 104, 18)});
    EXPECT_EQ(reports[6], offer_command(2));

    // The device's side: the whole stream committed, the new version waiting
    // for the reset it asked for 50 ms after answering the end of the list.
    const auto summary = device().summary();
    EXPECT_TRUE(summary.protocol_errors.empty()) << summary.protocol_errors.front();
    EXPECT_EQ(committed(kMainComponent), (sim::FlashRun{0x00008000, stream}));
    EXPECT_EQ(committed(kRadioComponent), std::nullopt);
    EXPECT_EQ(summary.components.at(0).pending_version, kMainOffered);
    EXPECT_EQ(reset_asked.load(), ms(t + 15 + kOfferLatencyMs + 50));

    EXPECT_EQ(registry_writes(), published(kMainRunning, kRadioRunning));
    EXPECT_EQ(read_firmware_versions(), versions_record(kMainRunning, kRadioRunning));
    // Slots 1 and 2 have no images, slot 0 loaded.
    std::vector<std::uint8_t> empty_slots;
    for (const auto& event : trace_events(TRACE_SLOT_NOT_LOADED)) {
        empty_slots.push_back(event.data().at(0));
    }
    EXPECT_EQ(empty_slots, (std::vector<std::uint8_t>{1, 2}));

    // The reset: the device goes, boots its new image and arrives again. The
    // same offer is now no newer than what runs, so nothing more is streamed.
    leave(first);
    device().reboot();
    const std::int64_t again = platform::now() / platform::kNanosPerMilli;
    arrive();
    run_for(ms(1000));

    EXPECT_EQ(read_firmware_versions(), versions_record(kMainOffered, kRadioRunning));
    auto writes = registry_writes();
    ASSERT_EQ(writes.size(), 12u);
    writes.erase(writes.begin(), writes.begin() + 6);
    EXPECT_EQ(writes, published(kMainOffered, kRadioRunning));
    const auto sent = sent_reports();
    ASSERT_EQ(sent.size(), 11u);
    const std::int64_t u = again + kTransactionStartMs;
    EXPECT_EQ(std::vector<SentReport>(sent.begin() + 7, sent.end()),
              (std::vector<SentReport>{{"command 0", u},
                                       {"command 1", u + 2},
                                       {"offer 10 v01000006", u + 4},
                                       {"command 2", u + 6}}));
    const auto after = device().summary();
    EXPECT_EQ(after.content_packets, 3u);
    EXPECT_EQ(after.components.at(0).version, kMainOffered);
    EXPECT_EQ(after.components.at(0).accepted_offers, 1u);
    EXPECT_EQ(committed(kMainComponent), (sim::FlashRun{0x00008000, stream}));
}

// A payload of two 16-byte records at 0x8000 and 0x9000, through the loaded
// module: each record goes out in a packet addressed to it, and the flash
// holds each record's bytes at that record's address and nothing between.
TEST_F(UpdateTest, APayloadWithAGapLandsAtBothAddresses) {
    make_device(headset());
    const formats::PayloadRecord low = record(0x00008000, 16, 0x11);
    const formats::PayloadRecord high = record(0x00009000, 16, 0x77);
    write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image({low, high}));
    Arrival& arrival = arrive();
    run_for(ms(1000));

    const auto reports = output_reports();
    ASSERT_EQ(reports.size(), 6u);
    expect_packet(reports[3], {0x80, 16, 1, 0x00008000, low.data});
    expect_packet(reports[4], {0x40, 16, 2, 0x00009000, high.data});
    const auto flash = committed(kMainComponent);
    ASSERT_TRUE(flash);
    EXPECT_EQ(flash->runs(),
              (std::vector<sim::FlashRun>{{0x00008000, low.data}, {0x00009000, high.data}}));
    EXPECT_TRUE(device().summary().protocol_errors.empty());
    leave(arrival);
}

// The worker does not act on the version query: a device whose version
// report fails, or names a revision the driver does not take, publishes
// nothing and still gets its images offered and streamed.
TEST_F(UpdateTest, VersionsNotTakenStillLeaveTheUpdateToRun) {
    struct Case {
        const char* name;
        std::uint8_t revision;
        std::vector<sim::Fault> faults;
    };
    sim::Fault read_fails;
    read_fails.channel = sim::FaultChannel::version_read;
    read_fails.index = 0;
    read_fails.kind = sim::FaultKind::error_status;
    const Case cases[] = {{"the version read fails", 2, {read_fails}},
                          {"revision 3 is not taken", 3, {}}};
    const std::vector<formats::PayloadRecord> records{record(0x00008000, 20, 0x31)};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        write_slot(0, offer_image(kMainComponent, kMainOffered, 0x5C, row.revision),
                   payload_image(records));
        sim::DeviceConfig config = headset();
        config.protocol_revision = row.revision;
        config.faults = row.faults;
        make_device(config);
        Arrival& arrival = arrive();
        const std::int64_t t = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;
        run_for(ms(1000));

        EXPECT_EQ(sent_reports(), (std::vector<SentReport>{{"command 0", t},
                                                           {"command 1", t + 2},
                                                           {"offer 10 v01000006", t + 4},
                                                           {"packet 1", t + 6},
                                                           {"command 2", t + 9}}));
        EXPECT_EQ(committed(kMainComponent), flash_of_records(records));
        EXPECT_EQ(read_firmware_versions(), Bytes(40, 0));
        EXPECT_TRUE(registry_writes().empty());
        leave(arrival);
    }
}

} // namespace
} // namespace hidcfu::testing
