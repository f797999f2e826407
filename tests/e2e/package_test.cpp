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

// The device is 045E:0A1B, so its id is 0x045E0A1B.
const std::vector<sim::PayloadRecord> kHeadsetMain{record(0x00009000, 24, 0x62)};
const std::vector<sim::PayloadRecord> kHeadsetRadio{record(0x00004000, 10, 0x21)};
const std::vector<sim::PayloadRecord> kOtherMain{record(0x0000A000, 16, 0x77)};
const std::vector<sim::PayloadRecord> kDirectoryMain{record(0x00008000, 20, 0x31)};

struct PackageCase {
    const char* name;
    json devices; // the manifest's device entries
    Files directory;
    Timeline timeline; // from the first offer command
    std::optional<sim::FlashRun> main;
    std::optional<sim::FlashRun> radio;
};
void PrintTo(const PackageCase& row, std::ostream* out) {
    *out << row.name;
}

const json kHeadsetRange =
    json::array({{{"low", "045e:0a00"}, {"high", "045e:0aff"}, {"set", "headset"}}});
const Files kDirectorySlotZero{{"offer0.dat", offer_image(kMainComponent, kMainOffered)},
                               {"payload0.dat", payload_image(kDirectoryMain)}};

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
     sim::FlashRun{0x00009000, stream_of(kHeadsetMain)},
     sim::FlashRun{0x00004000, stream_of(kHeadsetRadio)}},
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
     sim::FlashRun{0x00008000, stream_of(kDirectoryMain)},
     sim::FlashRun{0x00004000, stream_of(kHeadsetRadio)}},
    // Ranges that end one below the device and start one above it.
    {"OutsideEveryRange",
     json::array({{{"low", "045e:0000"}, {"high", "045e:0a1a"}, {"set", "other"}},
                  {{"low", "045e:0a1c"}, {"high", "045e:ffff"}, {"set", "headset"}}}),
     kDirectorySlotZero,
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     sim::FlashRun{0x00008000, stream_of(kDirectoryMain)},
     std::nullopt},
    // A range of exactly the device, vendor id above product id.
    {"ExactRange",
     json::array(
         {{{"low", "0a1b:045e"}, {"set", "headset"}}, {{"low", "045e:0a1b"}, {"set", "other"}}}),
     {},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000009", 4},
      {"packet 1", 6},
      {"command 2", 9}},
     sim::FlashRun{0x0000A000, stream_of(kOtherMain)},
     std::nullopt},
};

// The image directory's path names the test, and "Path" holds at most 128
// characters, so the names here stay short.
class PackageTest : public UpdateTest, public ::testing::WithParamInterface<PackageCase> {};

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
    write_package({{"devices", row.devices},
                   {"sets", json::array({{{"name", "headset"}, {"items", items_headset}},
                                         {{"name", "other"}, {"items", items_other}}})}},
                  {{"headset-offer0.bin", offer_image(kMainComponent, 0x01000007)},
                   {"headset-payload0.bin", payload_image(kHeadsetMain)},
                   {"headset-offer1.bin", offer_image(kRadioComponent, kRadioOffered)},
                   {"headset-payload1.bin", payload_image(kHeadsetRadio)},
                   {"other-offer0.bin", offer_image(kMainComponent, 0x01000009)},
                   {"other-payload0.bin", payload_image(kOtherMain)}});
    for (const auto& [name, bytes] : row.directory) {
        write_image(name, bytes);
    }

    Arrival& arrival = arrive();
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;
    run_for(ms(1000));

    Timeline expected;
    for (const auto& sent : row.timeline) {
        expected.push_back({sent.what, start + sent.at_ms});
    }
    EXPECT_EQ(sent_reports(), expected);
    EXPECT_EQ(committed(kMainComponent), row.main);
    EXPECT_EQ(committed(kRadioComponent), row.radio);
    EXPECT_TRUE(device().summary().protocol_errors.empty());
    leave(arrival);
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageTest, ::testing::ValuesIn(kPackageCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace hidcfu::testing
