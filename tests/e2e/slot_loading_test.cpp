// Where the images of a slot come from, through the loaded module: a file
// another program holds open for writing counts as missing and the package
// stands in for it, empty images load but are never offered, and without a
// loaded slot there is no transaction at all.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

using Files = std::vector<std::pair<std::string, Bytes>>;
using Timeline = std::vector<SentReport>;

constexpr std::uint32_t kPackageVersion = 0x01000007;
const std::vector<formats::PayloadRecord> kDirectoryRecords{record(0x00008000, 20, 0x31)};
const std::vector<formats::PayloadRecord> kPackageRecords{record(0x00009000, 24, 0x62)};

// A slot event as the trace shows it: its number and the slot it names.
struct SlotEvent {
    std::uint16_t number;
    std::uint32_t slot;
    bool operator==(const SlotEvent&) const = default;
};
void PrintTo(const SlotEvent& event, std::ostream* out) {
    *out << "event " << event.number << " slot " << event.slot;
}

struct SlotCase {
    const char* name;
    Files directory;
    std::optional<std::string> held; // opened for writing, shared with nobody
    bool package;                    // offer0 and payload0 in a package as well
    Timeline timeline;               // from the first offer command
    std::optional<sim::FlashImage> flash;
    std::vector<SlotEvent> events; // slot events 11 to 17, in order
    bool no_slot_loaded;           // the worker traced that nothing loaded
};
void PrintTo(const SlotCase& row, std::ostream* out) {
    *out << row.name;
}

const Bytes kDirectoryOffer = offer_image(kMainComponent, kMainOffered);
const Bytes kDirectoryPayload = payload_image(kDirectoryRecords);
const Files kBothInDirectory{{"offer0.dat", kDirectoryOffer}, {"payload0.dat", kDirectoryPayload}};
const sim::FlashImage kDirectoryFlash = flash_of_records(kDirectoryRecords);
const sim::FlashImage kPackageFlash = flash_of_records(kPackageRecords);
// Slots 1 and 2 have no offer anywhere.
const std::vector<SlotEvent> kOnlySlotZero{{TRACE_OFFER_NOT_OPENED, 1},
                                           {TRACE_SLOT_NOT_LOADED, 1},
                                           {TRACE_OFFER_NOT_OPENED, 2},
                                           {TRACE_SLOT_NOT_LOADED, 2}};
const Timeline kOnlyCommands{{"command 0", 0}, {"command 1", 2}, {"command 2", 4}};

// No offer of any slot opened, so no slot loaded.
const std::vector<SlotEvent> kNoSlotOpened = {
    {TRACE_OFFER_NOT_OPENED, 0}, {TRACE_SLOT_NOT_LOADED, 0},  {TRACE_OFFER_NOT_OPENED, 1},
    {TRACE_SLOT_NOT_LOADED, 1},  {TRACE_OFFER_NOT_OPENED, 2}, {TRACE_SLOT_NOT_LOADED, 2}};

const SlotCase kSlotCases[] = {
    {"HeldOffer",
     kBothInDirectory,
     "offer0.dat",
     true,
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000007", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     kDirectoryFlash,
     kOnlySlotZero,
     false},
    {"HeldPayload",
     kBothInDirectory,
     "payload0.dat",
     true,
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     kPackageFlash,
     kOnlySlotZero,
     false},
    // Without a package a held file is simply missing: the slot stays empty.
    {"HeldOfferNoPackage",
     kBothInDirectory,
     "offer0.dat",
     false,
     {},
     std::nullopt,
     kNoSlotOpened,
     true},
    {"NoImages", {}, std::nullopt, false, {}, std::nullopt, kNoSlotOpened, true},
    // Empty files load as a slot of size 0, so the transaction runs, but an
    // offer shorter than 16 bytes is never sent.
    {"EmptyImages",
     {{"offer0.dat", {}}, {"payload0.dat", {}}},
     std::nullopt,
     false,
     kOnlyCommands,
     std::nullopt,
     kOnlySlotZero,
     false},
    {"EmptyPayload",
     {{"offer0.dat", kDirectoryOffer}, {"payload0.dat", {}}},
     std::nullopt,
     false,
     {{"command 0", 0}, {"command 1", 2}, {"offer 10 v01000006", 4}, {"command 2", 6}},
     std::nullopt,
     kOnlySlotZero,
     false},
};

class SlotLoadingTest : public UpdateTest, public ::testing::WithParamInterface<SlotCase> {
protected:
    std::vector<SlotEvent> slot_events() const {
        std::vector<SlotEvent> events;
        for (const auto& event : trace_events()) {
            if (event.number >= TRACE_OFFER_NOT_OPENED && event.number <= TRACE_SLOT_NOT_LOADED) {
                const auto data = event.data();
                events.push_back({event.number, static_cast<std::uint32_t>(data.at(0))});
            }
        }
        return events;
    }
};

TEST_P(SlotLoadingTest, Loads) {
    const SlotCase& row = GetParam();
    make_device(headset());
    for (const auto& [name, bytes] : row.directory) {
        write_image(name, bytes);
    }
    if (row.package) {
        write_package({{"devices", {{{"any", true}, {"set", 0u}}}},
                       {"sets",
                        {{{"items",
                           {{{"name", "offer0"}, {"file", "offer0.bin"}},
                            {{"name", "payload0"}, {"file", "payload0.bin"}}}}}}}},
                      {{"offer0.bin", offer_image(kMainComponent, kPackageVersion)},
                       {"payload0.bin", payload_image(kPackageRecords)}});
    }
    // Another program writes the file and lets nobody read it meanwhile.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (row.held) {
        const std::u16string path =
            image_directory() + u"\\" + std::u16string(row.held->begin(), row.held->end());
        held = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }

    Arrival& arrival = arrive();
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;
    run_for(ms(1000));
    if (held != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(held));
    }

    Timeline expected;
    for (const auto& sent : row.timeline) {
        expected.push_back({sent.what, start + sent.at_ms});
    }
    EXPECT_EQ(sent_reports(), expected);
    EXPECT_EQ(committed(kMainComponent), row.flash);
    EXPECT_EQ(slot_events(), row.events);
    EXPECT_EQ(trace_events(TRACE_WORKER_NO_SLOT_LOADED).size(), row.no_slot_loaded ? 1u : 0u);
    EXPECT_EQ(trace_events(TRACE_WORKER_UPDATE_EVENT).size(), row.no_slot_loaded ? 0u : 1u);
    // The versions are read and published before any image is looked for.
    EXPECT_EQ(device().summary().version_reads, 1u);
    EXPECT_EQ(registry_writes().size(), 6u);
    EXPECT_TRUE(device().summary().protocol_errors.empty());
    leave(arrival);
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotLoadingTest, ::testing::ValuesIn(kSlotCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace hidcfu::testing
