// Image packages end to end: a ZKCFUDAT.DAT built by the package tool's own
// code, chosen by the vendor and product ids the driver reads from the HID
// collection, and merged file by file with the image directory.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"

namespace hidcfu::testing {
namespace {

using nlohmann::json;
using Files = std::vector<std::pair<std::string, Bytes>>;
using Timeline = std::vector<SentReport>;

// The device is 1209:0006, so its id is 0x12090006.
const std::vector<formats::PayloadRecord> kHeadsetMain{record(0x00009000, 24, 0x62)};
// Like the main records, these ten bytes fit in a single packet, so the rows below show only
// "packet 1" after an offer. The 60-byte record of the two-device test needs two.
const std::vector<formats::PayloadRecord> kHeadsetRadio{record(0x00004000, 10, 0x21)};
const std::vector<formats::PayloadRecord> kOtherMain{record(0x0000A000, 16, 0x77)};
const std::vector<formats::PayloadRecord> kDirectoryMain{record(0x00008000, 20, 0x31)};

// One row holds both the input (manifest ranges and loose directory files) and the full expected
// outcome. The two sets inside the package are the same for every row, so a row changes only which
// set is chosen and what the directory overrides.
struct PackageCase {
    const char* name;
    json devices; // the manifest's device entries
    Files directory;
    // Times are milliseconds relative to "command 0"; the test adds the real start before
    // comparing.
    Timeline timeline; // from the first offer command
    // The flash each component must have committed by the end, or nullopt when that component must
    // have received nothing.
    std::optional<sim::FlashImage> main;
    std::optional<sim::FlashImage> radio;
};
void PrintTo(const PackageCase& row, std::ostream* out) {
    *out << row.name;
}

// The device id 0x12090006 lies strictly between 0x12090004 and 0x12090008, so rows using this
// range do not depend on how its ends are treated.
const json kHeadsetRange =
    json::array({{{"low", "1209:0004"}, {"high", "1209:0008"}, {"set", "headset"}}});
// This offer shows up as v01000006 while the package's headset offer is v01000007, so the version
// in the timeline tells which source was used.
const Files kDirectorySlotZero{{"offer0.dat", offer_image(kMainComponent, kMainOffered)},
                               {"payload0.dat", payload_image(kDirectoryMain)}};

// The gaps follow from the simulated latencies: a command or an offer takes 2 ms and a packet 3
// ms. With one component the offer goes out at 4, its packet at 6 and "command 2" at 9; a second
// component adds 2 + 3 ms and moves the closing command to 14.
const PackageCase kPackageCases[] = {
    {"PackageOnly",
     kHeadsetRange,
     {},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000007", 4},
      {"packet 1", 6},
      {"offer 20 v02000003", 9},
      {"packet 1", 11},
      {"command 2", 14}},
     flash_of_records(kHeadsetMain),
     flash_of_records(kHeadsetRadio)},
    // Slot 0 comes from the directory, slot 1 from the package.
    {"DirectoryWins",
     kHeadsetRange,
     kDirectorySlotZero,
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"offer 20 v02000003", 9},
      {"packet 1", 11},
      {"command 2", 14}},
     flash_of_records(kDirectoryMain),
     flash_of_records(kHeadsetRadio)},
    // Ranges that end one below the device and start one above it.
    {"OutsideEveryRange",
     json::array({{{"low", "1209:0000"}, {"high", "1209:0005"}, {"set", "other"}},
                  {{"low", "1209:0007"}, {"high", "1209:ffff"}, {"set", "headset"}}}),
     kDirectorySlotZero,
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     flash_of_records(kDirectoryMain),
     std::nullopt},
    // A range of exactly the device, vendor id above product id.
    {"ExactRange",
     json::array(
         {{{"low", "0006:1209"}, {"set", "headset"}}, {{"low", "1209:0006"}, {"set", "other"}}}),
     {},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000009", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     flash_of_records(kOtherMain),
     std::nullopt},
};

class PackageTest : public UpdateTest, public ::testing::WithParamInterface<PackageCase> {};

// The same two-set package is written for each row, and the main offer's version reveals the
// choice: 01000007 for "headset", 01000009 for "other" and 01000006 for the directory. Only
// "headset" carries slot 1, so an offer to component 20 also shows that this set was picked.
TEST_P(PackageTest, Updates) {
    const PackageCase& row = GetParam();
    make_device(headset());
    const json items_headset =
        json::array({{{"name", "offer0"}, {"file", "headset-offer0.bin"}},
                     {{"name", "payload0"}, {"file", "headset-payload0.bin"}},
                     {{"name", "offer1"}, {"file", "headset-offer1.bin"}},
                     {{"name", "payload1"}, {"file", "headset-payload1.bin"}}});
    const json items_other = json::array({{{"name", "offer0"}, {"file", "other-offer0.bin"}},
                                          {{"name", "payload0"}, {"file", "other-payload0.bin"}}});
    // The package and the loose files must be in place before arrive(), because the images are
    // looked for while the clock runs afterwards.
    write_package({{"devices", row.devices},
                   {"sets", json::array({{{"name", "headset"}, {"items", items_headset}},
                                         {{"name", "other"}, {"items", items_other}}})}},
                  {{"headset-offer0.bin", offer_image(kMainComponent, 0x01000007)},
                   {"headset-payload0.bin", payload_image(kHeadsetMain)},
                   {"headset-offer1.bin", offer_image(kRadioComponent, kRadioOffered)},
                   {"headset-payload1.bin", payload_image(kHeadsetRadio)},
                   {"other-offer0.bin", offer_image(kMainComponent, 0x01000009)},
                   {"other-payload0.bin", payload_image(kOtherMain)}});
    // These use the slot names that the package items carry, with ".dat" added, which is what
    // makes a directory file and a package item compete for the same place.
    for (const auto& [name, bytes] : row.directory) {
        write_image(name, bytes);
    }

    Arrival& arrival = arrive();
    // Taken before the clock is run on, so the row's relative times can be turned into absolute
    // ones. The clock counts nanoseconds, the timeline milliseconds.
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;
    run_for(ms(1000));

    Timeline expected;
    for (const auto& sent : row.timeline) {
        expected.push_back({sent.what, start + sent.at_ms});
    }
    // The whole list is compared, so an extra, missing, reordered or late report fails the row.
    EXPECT_EQ(sent_reports(), expected);
    EXPECT_EQ(committed(kMainComponent), row.main);
    EXPECT_EQ(committed(kRadioComponent), row.radio);
    EXPECT_TRUE(device().summary().protocol_errors.empty());
    leave(arrival);
}

// The row name becomes part of the test name, so it must be unique among the rows and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, PackageTest, ::testing::ValuesIn(kPackageCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Two different devices arrive together and share one image directory: each
// worker picks its own set of the package by its own ids, and what each one
// publishes lands under its own key and behind its own interface.
TEST_F(UpdateTest, TwoDevicesAtOnceEachTakeTheirOwnSet) {
    make_device(headset());
    // The dongle starts as a copy of the headset's settings and so keeps its vendor id and
    // latencies. That is why the two expected timelines run in step until the dongle's second
    // packet.
    sim::DeviceConfig dongle_config = headset();
    dongle_config.name = "dongle";
    dongle_config.product_id = 0x0001;
    // This value is expected back in three places: the offer image, the ProtocolRevision registry
    // value and byte 36 of the version record.
    dongle_config.protocol_revision = 4;
    dongle_config.components = {{0x30, 0x03000000, 0, {}}};
    auto dongle = std::make_shared<sim::CfuDevice>(dongle_config);
    const std::vector<formats::PayloadRecord> dongle_records{record(0x00002000, 60, 0x44)};

    const json items_headset =
        json::array({{{"name", "offer0"}, {"file", "headset-offer0.bin"}},
                     {{"name", "payload0"}, {"file", "headset-payload0.bin"}}});
    const json items_dongle =
        json::array({{{"name", "offer0"}, {"file", "dongle-offer0.bin"}},
                     {{"name", "payload0"}, {"file", "dongle-payload0.bin"}}});
    // An entry with only "low" matches just that one id. Both sets fill slot 0 only, so the
    // headset's radio component is not offered anything here.
    write_package({{"devices", json::array({{{"low", "1209:0006"}, {"set", "headset"}},
                                            {{"low", "1209:0001"}, {"set", "dongle"}}})},
                   {"sets", json::array({{{"name", "headset"}, {"items", items_headset}},
                                         {{"name", "dongle"}, {"items", items_dongle}}})}},
                  {{"headset-offer0.bin", offer_image(kMainComponent, 0x01000007)},
                   {"headset-payload0.bin", payload_image(kHeadsetMain)},
                   {"dongle-offer0.bin",
                    offer_image(0x30, 0x03000002, 0x5C, dongle_config.protocol_revision)},
                   {"dongle-payload0.bin", payload_image(dongle_records)}});

    Arrival& first = arrive();
    // arrive() builds its class driver over the fixture's own device, so the second device is
    // brought up by hand in the same order: start the class driver, then add the device. The clock
    // is not run in between, which lets both workers begin together.
    auto dongle_driver = std::make_shared<hid::ClassDriver>(dongle);
    ASSERT_EQ(dongle_driver->start(), STATUS_SUCCESS);
    const std::string dongle_instance = "HID\\VID_1209&PID_0001\\7&2a3b4c&0&0000";
    wdf::DeviceSetup setup = device_setup(dongle_driver, image_directory());
    // The instance id selects the registry key the values are written under, so it must differ
    // from the first device's for the two sets of writes to be told apart.
    setup.instance_id = dongle_instance;
    setup.hardware_id = "HID\\VID_1209&PID_0001";
    const auto added = host().add_device(setup);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    run_for(ms(1000));

    // Both workers run side by side from the same moment.
    const std::int64_t t = kTransactionStartMs;
    EXPECT_EQ(sent_reports(), (Timeline{{"command 0", t},
                                        {"command 1", t + 2},
                                        {"offer 10 v01000007", t + 4},
                                        {"packet 1", t + 6},
                                        {"command 2", t + 9}}));
    // The 60-byte record takes two packets of 3 ms each, at 6 and 9, so the list closes at 12
    // instead of 9.
    EXPECT_EQ(sent_reports(*dongle), (Timeline{{"command 0", t},
                                               {"command 1", t + 2},
                                               {"offer 30 v03000002", t + 4},
                                               {"packet 1", t + 6},
                                               {"packet 2", t + 9},
                                               {"command 2", t + 12}}));
    EXPECT_EQ(committed(kMainComponent), flash_of_records(kHeadsetMain));
    EXPECT_EQ(committed(*dongle, 0x30), flash_of_records(dongle_records));

    // Two values for the device plus an id and a version per component: 2 + 2 * 2 = 6 for the
    // headset and 2 + 2 * 1 = 4 for the dongle.
    EXPECT_EQ(registry_writes().size(), 6u);
    EXPECT_EQ(registry_writes(dongle_instance), (std::vector<std::pair<std::string, std::uint32_t>>{
                                                    {"ProtocolRevision", 4},
                                                    {"FwCount", 1},
                                                    {"ComponentID00", 0x30},
                                                    {"ComponentVersion00", 0x03000000}}));
    // Interfaces are numbered in arrival order.
    Bytes dongle_versions(40, 0);
    // Byte 0 is the component count and the ids start at byte 1. Versions are little-endian from
    // byte 8, so 0x03000000 leaves a single nonzero byte, at 8 + 3 = 11.
    dongle_versions[0] = 1;
    dongle_versions[1] = 0x30;
    dongle_versions[11] = 0x03;
    dongle_versions[36] = 4;
    EXPECT_EQ(read_firmware_versions(1), dongle_versions);
    EXPECT_EQ(read_firmware_versions(0).at(1), kMainComponent);

    // The dongle is not among the fixture's arrivals, so TearDown does not take it down; the test
    // must, removing the device before stopping its class driver as leave() does.
    EXPECT_TRUE(host().remove_device(added.device));
    dongle_driver->stop();
    leave(first);
    EXPECT_TRUE(dongle->summary().protocol_errors.empty());
}

} // namespace
} // namespace hidcfu::testing
