// `hidcfu run` driven as a user drives it: the built binary, the driver
// module it loads, simulated devices, and what it prints and writes. Every
// run here is in virtual time, so device latencies and time-outs cost no
// wall time and two runs of one scenario are the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/etw/trace_file.h"
#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json version(int component, std::uint32_t value) {
    return {{"component_id", component}, {"version", value}};
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each status code of the summary has its name beside it, as the protocol
// names the codes: offer status 1 accept and 2 reject, reject reason 0 old
// firmware and 1 invalid component, content status 0 success and 2 a write
// error; the numbers stay where scripts read them.
TEST(RunCommand, JsonNamesEveryStatusBesideItsNumber) {
    struct Slot {
        int offer_status;
        const char* offer_status_name;
        json reject_reason_name;
        json content_status_name;
    };
    const std::vector<std::pair<std::string, std::vector<Slot>>> cases = {
        {"examples/old-image.json",
         {{2, "reject", "old_firmware", nullptr}, {1, "accept", nullptr, "success"}}},
        {"examples/mid-stream.json",
         {{1, "accept", nullptr, "write"}, {2, "reject", "invalid_component", nullptr}}},
    };
    for (const auto& [scenario, slots] : cases) {
        const auto outcome = run_hidcfu({"run", scenario, "--time", "virtual", "--json"});
        const json report = json_of(outcome);
        EXPECT_EQ(report["schema"], 1) << scenario;
        const json& device = report["devices"][0];
        EXPECT_EQ(device["add_status"], 0) << scenario;
        EXPECT_EQ(device["add_status_name"], "STATUS_SUCCESS") << scenario;
        ASSERT_EQ(device["slots"].size(), slots.size()) << scenario;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const json& slot = device["slots"][i];
            EXPECT_EQ(slot["offer_status"], slots[i].offer_status) << scenario << " slot " << i;
            EXPECT_EQ(slot["offer_status_name"], slots[i].offer_status_name) << scenario << i;
            EXPECT_EQ(slot["reject_reason_name"], slots[i].reject_reason_name) << scenario << i;
            EXPECT_EQ(slot["content_status_name"], slots[i].content_status_name) << scenario << i;
        }
    }
}

TEST(RunCommand, DefaultRunUpdatesTheBuiltInHeadset) {
    const auto outcome = run_hidcfu({"run", "--time", "virtual", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json report = json_of(outcome);
    ASSERT_EQ(report["devices"].size(), 1u);
    const json& device = report["devices"][0];
    EXPECT_EQ(device["vendor_id"], 0x1209);
    EXPECT_EQ(device["product_id"], 0x0001);
    EXPECT_EQ(device["versions_before"],
              json::array({version(0x10, 0x01000005), version(0x20, 0x02000001)}));
    // The headset reset into its new image and arrived again.
    EXPECT_EQ(device["versions_after"],
              json::array({version(0x10, 0x01000006), version(0x20, 0x02000001)}));
    EXPECT_EQ(device["arrivals"], 2);
    ASSERT_EQ(device["slots"].size(), 1u);
    const json& slot = device["slots"][0];
    EXPECT_EQ(slot["slot"], 0);
    EXPECT_EQ(slot["offered"], true);
    EXPECT_EQ(slot["component_id"], 0x10);
    EXPECT_EQ(slot["version"], 0x01000006);
    EXPECT_EQ(slot["accepted"], true);
    EXPECT_EQ(slot["reject_reason"], nullptr);
    // 6 KiB in packets of 52 bytes.
    EXPECT_EQ(slot["bytes"], 6144);
    EXPECT_EQ(slot["packets"], 119);
    EXPECT_EQ(slot["content_status"], 0);
    EXPECT_EQ(slot["flash_verified"], true);
    EXPECT_EQ(device["registry"], json({{"ProtocolRevision", 2},
                                        {"FwCount", 2},
                                        {"ComponentID00", 0x10},
                                        {"ComponentVersion00", 0x01000006},
                                        {"ComponentID01", 0x20},
                                        {"ComponentVersion01", 0x02000001}}));
    EXPECT_EQ(device["verifier"], json::array());
    EXPECT_EQ(report["verifier"], json::array());
    EXPECT_EQ(report["complete"], true);
    EXPECT_GT(report["elapsed_ms"].get<double>(), 100.0); // the worker's start pause alone
}

// Two 16-byte records at 0x8000 and 0x9000: each lands at its own address,
// in a packet of its own, and the flash check, which reads the payload file
// itself, finds both there.
TEST(RunCommand, AGappedPayloadLandsAtBothAddresses) {
    TestDirectory directory;
    fs::copy_file(source_dir() / "examples/images/typical/offer0.dat",
                  directory.path() / "offer0.dat");
    std::string payload;
    for (const std::uint32_t address : {0x00008000u, 0x00009000u}) {
        for (int shift = 0; shift < 32; shift += 8) {
            payload.push_back(static_cast<char>((address >> shift) & 0xFF));
        }
        payload.push_back(16);
        for (int i = 0; i < 16; ++i) {
            payload.push_back(static_cast<char>((address >> 12) * 16 + i));
        }
    }
    std::ofstream(directory.path() / "payload0.dat", std::ios::binary) << payload;

    const auto outcome =
        run_hidcfu({"run", "--images", directory.path().string(), "--time", "virtual", "--json"});
    const json report = json_of(outcome);
    const json& slot = report["devices"][0]["slots"][0];
    EXPECT_EQ(slot["accepted"], true);
    EXPECT_EQ(slot["records"], 2);
    EXPECT_EQ(slot["packets"], 2);
    EXPECT_EQ(slot["flash_verified"], true);
    EXPECT_EQ(outcome.status, 0) << outcome.err;

    const auto text =
        run_hidcfu({"run", "--images", directory.path().string(), "--time", "virtual"});
    EXPECT_NE(text.out.find("32 of 32 bytes in 2 packets from 2 records; device: success; flash "
                            "holds the payload"),
              std::string::npos)
        << text.out;
}

TEST(RunCommand, DefaultDeviceTakesAForcedOlderImage) {
    TestDirectory directory;
    const auto offer = directory.path() / "offer0.dat";
    ASSERT_EQ(
        run_hidcfu({"offer", "build", "-o", offer.string(), "--force-ignore-version", "--component",
                    "0x10", "--version", "1", "--protocol-revision", "2", "--product-id", "0x0001"})
            .status,
        0);
    fs::copy_file(source_dir() / "examples/images/typical/payload0.dat",
                  directory.path() / "payload0.dat");
    const auto outcome =
        run_hidcfu({"run", "--images", directory.path().string(), "--time", "virtual", "--json"});
    const json report = json_of(outcome);
    const json& device = report["devices"][0];
    ASSERT_EQ(device["slots"].size(), 1u);
    const json& slot = device["slots"][0];
    // Version 1 is far below the running 0x01000005, yet the image goes in.
    EXPECT_EQ(slot["accepted"], true);
    EXPECT_EQ(slot["flash_verified"], true);
    EXPECT_EQ(device["versions_after"],
              json::array({version(0x10, 0x00000001), version(0x20, 0x02000001)}));
    // The forced offer is taken again at every arrival, so the run stops
    // bringing the device back and says so.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(device["arrivals"], 4);
    ASSERT_FALSE(device["problems"].empty());
    EXPECT_NE(device["problems"][0].get<std::string>().find("reset after each of its 4 arrivals"),
              std::string::npos)
        << device["problems"];
}

TEST(RunCommand, ScenarioWithoutImagesGetsTheBuiltInOnes) {
    TestDirectory directory;
    const auto scenario = directory.write(
        "scenario.json", R"({"devices": [{"vendor_id": "0x1209", "product_id": "0x0001", )"
                         R"("components": [{"id": "0x10", "version": "0x01000002"}]}]})");
    const auto outcome = run_hidcfu({"run", scenario.string(), "--time", "virtual", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json report = json_of(outcome);
    const json& device = report["devices"][0];
    ASSERT_EQ(device["slots"].size(), 1u);
    EXPECT_EQ(device["slots"][0]["version"], 0x01000006);
    EXPECT_EQ(device["slots"][0]["bytes"], 6144);
    EXPECT_EQ(device["slots"][0]["flash_verified"], true);
}

TEST(RunCommand, SummarySaysWhatHappenedAtAGlance) {
    const auto typical = run_hidcfu({"run", "examples/typical.json", "--time", "virtual"});
    ASSERT_EQ(typical.status, 0) << typical.err;
    for (const std::string line : {
             "device headset: vendor 0x1209 product 0x0001 version 0x0100",
             "  before     protocol revision 2: component 0x10 0x01000005, component 0x20 "
             "0x02000001",
             "  slot 0     offer for component 0x10 version 0x01000006 (directory): accepted; "
             "5000 of 5000 bytes in 97 packets from 97 records; device: success; flash holds the "
             "payload",
             "  after      protocol revision 2: component 0x10 0x01000006, component 0x20 "
             "0x02000002 (after a reset and a new arrival)",
             "  registry   ProtocolRevision=2 FwCount=2 ComponentID00=0x10 "
             "ComponentVersion00=0x01000006 ComponentID01=0x20 ComponentVersion01=0x02000002",
             "  outcome    update complete",
             "verifier: no findings",
             "result: every accepted payload was committed intact",
         }) {
        EXPECT_NE(typical.out.find(line), std::string::npos) << line << "\n" << typical.out;
    }

    const auto failed = run_hidcfu({"run", "examples/mid-stream.json", "--time", "virtual"});
    EXPECT_EQ(failed.status, 1);
    for (const std::string line : {
             "  slot 1     offer for component 0x20 version 0x02000002 (directory): reject "
             "(invalid_component)",
             "  outcome    slot 0: the device refused content packet 40 with write",
             "result: the update did not complete",
         }) {
        EXPECT_NE(failed.out.find(line), std::string::npos) << line << "\n" << failed.out;
    }
}

TEST(RunCommand, VirtualTimeRunsAreTheSameRun) {
    // One device, and three whose workers run side by side on the one clock.
    for (const std::vector<std::string>& devices :
         {std::vector<std::string>{}, std::vector<std::string>{"--devices", "3"}}) {
        SCOPED_TRACE(devices.empty() ? "one device" : "three devices");
        TestDirectory directory;
        const auto first_pcap = directory.path() / "first.pcap";
        const auto second_pcap = directory.path() / "second.pcap";
        auto run = [&](const fs::path& pcap) {
            std::vector<std::string> args{
                "run",        "examples/typical.json", "--time", "virtual", "--json", "--pcap",
                pcap.string()};
            args.insert(args.end(), devices.begin(), devices.end());
            return run_hidcfu(args);
        };
        const auto first = run(first_pcap);
        const auto second = run(second_pcap);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, second.out);
        EXPECT_EQ(read_text(first_pcap), read_text(second_pcap));
        EXPECT_FALSE(read_text(first_pcap).empty());
        EXPECT_EQ(json_of(first)["devices"].size(), devices.empty() ? 1u : 3u);
    }
}

struct SlotExpectation {
    bool accepted;
    json reject_reason;
    json content_status;
    json flash_verified;
    std::string source = "directory";
};

struct ExampleCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    json versions_after;
    std::vector<SlotExpectation> slots;
};

void PrintTo(const ExampleCase& example, std::ostream* out) {
    *out << example.name;
}

class Examples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(Examples, EndAsDescribed) {
    const ExampleCase& example = GetParam();
    std::vector<std::string> args{"run"};
    args.insert(args.end(), example.args.begin(), example.args.end());
    args.insert(args.end(), {"--time", "virtual", "--json"});
    const auto outcome = run_hidcfu(args);
    ASSERT_EQ(outcome.status, example.status) << outcome.out << outcome.err;
    const json report = json_of(outcome);
    ASSERT_EQ(report["devices"].size(), 1u);
    const json& device = report["devices"][0];
    EXPECT_EQ(device["versions_after"], example.versions_after);
    ASSERT_EQ(device["slots"].size(), example.slots.size()) << device.dump(2);
    for (std::size_t i = 0; i < example.slots.size(); ++i) {
        const json& slot = device["slots"][i];
        const SlotExpectation& expected = example.slots[i];
        SCOPED_TRACE("slot " + std::to_string(i));
        EXPECT_EQ(slot["offered"], true);
        EXPECT_EQ(slot["accepted"], expected.accepted);
        EXPECT_EQ(slot["reject_reason"], expected.reject_reason);
        EXPECT_EQ(slot["content_status"], expected.content_status);
        EXPECT_EQ(slot["flash_verified"], expected.flash_verified);
        EXPECT_EQ(slot["source"], expected.source);
    }
    EXPECT_EQ(device["problems"].empty(), example.status == 0) << device["problems"];
    EXPECT_EQ(report["verifier"], json::array());
}

const json kBothUpdated = json::array({version(0x10, 0x01000006), version(0x20, 0x02000002)});
const SlotExpectation kCommitted{true, nullptr, 0, true};
const SlotExpectation kCommittedFromPackage{true, nullptr, 0, true, "package"};

INSTANTIATE_TEST_SUITE_P(
    RunCommand, Examples,
    ::testing::Values(
        ExampleCase{
            "typical", {"examples/typical.json"}, 0, kBothUpdated, {kCommitted, kCommitted}},
        // Old firmware (reason 0) for slot 0; slot 1 is offered next.
        ExampleCase{"old_image",
                    {"examples/old-image.json"},
                    0,
                    json::array({version(0x10, 0x01000007), version(0x20, 0x02000002)}),
                    {{false, 0, nullptr, nullptr}, kCommitted}},
        // The write error (2) at packet 40 ends the stream; the codec is an
        // unknown component (reason 1) to this headset.
        ExampleCase{"mid_stream",
                    {"examples/mid-stream.json"},
                    1,
                    json::array({version(0x10, 0x01000005)}),
                    {{true, nullptr, 2, false}, {false, 1, nullptr, nullptr}}},
        ExampleCase{"package_only",
                    {"examples/package-only.json"},
                    0,
                    kBothUpdated,
                    {kCommittedFromPackage, kCommittedFromPackage}},
        // The .reg file's "Path" wins over the scenario's directory.
        ExampleCase{"registry_file",
                    {"examples/typical.json", "--registry", "examples/headset.reg"},
                    0,
                    kBothUpdated,
                    {kCommittedFromPackage, kCommittedFromPackage}}),
    [](const auto& param_info) { return param_info.param.name; });

// UTF-16LE bytes of ASCII text, as the registry editor writes a file, with
// its byte-order mark when `mark` is set.
std::string utf16le(const std::string& ascii, bool mark) {
    std::string bytes = mark ? std::string("\xFF\xFE") : std::string();
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// A "Path" as the registry editor exports one that a setup program wrote as
// REG_EXPAND_SZ: hex(2): of its UTF-16LE units and a terminating NUL, the
// list continued over lines, in a UTF-16LE file with CRLF line ends; the path
// uses the driver's own separators.
TEST(RunCommand, RegistryEditorExportWithAnExpandablePathLoadsTheImages) {
    const std::string path = "examples\\images\\package";
    std::string list;
    const std::string units = utf16le(path, false) + std::string(2, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(units[i]));
        list += byte;
        if (i + 1 < units.size()) {
            list += i % 20 == 19 ? ",\\\r\n  " : ",";
        }
    }
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\VID_1209&PID_0001\\7&1d0c00&"
        "0&0000\\Device Parameters\\CFU]\r\n"
        "\"Path\"=hex(2):" +
        list + "\r\n\r\n";
    TestDirectory directory;
    const auto file = directory.write("export.reg", utf16le(text, true));
    const auto outcome = run_hidcfu({"run", "examples/typical.json", "--registry", file.string(),
                                     "--time", "virtual", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json device = json_of(outcome)["devices"][0];
    EXPECT_EQ(device["image_directory"], path);
    EXPECT_EQ(device["versions_after"], kBothUpdated);
    ASSERT_EQ(device["slots"].size(), 2u) << device;
    for (const json& slot : device["slots"]) {
        EXPECT_EQ(slot["source"], "package");
        EXPECT_EQ(slot["flash_verified"], true);
    }
}

TEST(RunCommand, SeveralDevicesEachGetTheirOwnUpdate) {
    const auto outcome = run_hidcfu(
        {"run", "examples/typical.json", "--devices", "3", "--time", "virtual", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json report = json_of(outcome);
    ASSERT_EQ(report["devices"].size(), 3u);
    std::set<std::string> instances;
    for (const json& device : report["devices"]) {
        instances.insert(device["instance_id"].get<std::string>());
        EXPECT_EQ(device["versions_after"], kBothUpdated);
        for (const json& slot : device["slots"]) {
            EXPECT_EQ(slot["flash_verified"], true);
        }
        EXPECT_EQ(device["registry"]["ComponentVersion01"], 0x02000002);
    }
    EXPECT_EQ(instances.size(), 3u);
}

struct RunFault {
    std::string name;
    std::string device; // the device object's fields after the ids
    std::vector<std::string> args;
    int status;
    std::string problem; // part of the device's first problem; empty: none
    int arrivals;
};

void PrintTo(const RunFault& fault, std::ostream* out) {
    *out << fault.name;
}

class RunFaults : public ::testing::TestWithParam<RunFault> {};

// However an arrival ends, the run follows it to its end, says why the
// update did not complete, and leaves nothing behind for the verifier.
TEST_P(RunFaults, EndWithTheReasonAndACleanVerifier) {
    const RunFault& fault = GetParam();
    TestDirectory directory;
    fs::create_directories(directory.path() / "empty");
    directory.write("plain.reg", "Windows Registry Editor Version 5.00\r\n");
    directory.write("empty.reg",
                    "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\VID_1209&"
                    "PID_0001\\7&1d0c00&0&0000\\Device Parameters\\CFU]\r\n"
                    "\"Path\"=\"empty\"\r\n");
    const std::string images = (source_dir() / "examples/images/typical").string();
    const auto scenario = directory.write(
        "scenario.json", R"({"devices": [{"name": "headset", "vendor_id": "0x1209", )"
                         R"("product_id": "0x0001", )" +
                             fault.device + "}]}");
    std::vector<std::string> args{"run", scenario.string(), "--time", "virtual", "--json"};
    for (const auto& arg : fault.args) {
        args.push_back(arg == "IMAGES" ? images : arg);
    }
    const auto outcome = run_hidcfu(args, directory.path());
    ASSERT_EQ(outcome.status, fault.status) << outcome.out << outcome.err;
    const json report = json_of(outcome);
    const json& device = report["devices"][0];
    if (fault.problem.empty()) {
        EXPECT_EQ(device["problems"], json::array());
    } else {
        ASSERT_FALSE(device["problems"].empty());
        EXPECT_NE(device["problems"][0].get<std::string>().find(fault.problem), std::string::npos)
            << device["problems"];
    }
    EXPECT_EQ(device["arrivals"], fault.arrivals);
    EXPECT_EQ(report["verifier"], json::array());
}

const std::string kTwoComponents = R"("components": [{"id": "0x10", "version": "0x01000005"}, )"
                                   R"({"id": "0x20", "version": "0x02000001"}], )";

INSTANTIATE_TEST_SUITE_P(
    RunCommand, RunFaults,
    ::testing::Values(
        RunFault{"surprise_removal_mid_stream",
                 kTwoComponents + R"("faults": [{"packet": 10, "kind": "surprise_removal"}])",
                 {"--images", "IMAGES"},
                 1,
                 "removed in the middle of the update",
                 1},
        // Firmware that takes the image at every arrival would reset for ever.
        RunFault{"accepts_at_every_arrival",
                 kTwoComponents + R"("offer_overrides": [{"component": "0x10", "status": 1}], )"
                                  R"("reset": {"after_update": true, "delay_ms": 100})",
                 {"--images", "IMAGES"},
                 1,
                 "reset after each of its 4 arrivals",
                 4},
        // Firmware that does not boot its new image: the reset is the last
        // the host sees of the device.
        RunFault{"never_comes_back_after_its_reset",
                 kTwoComponents + R"("reset": {"after_update": true, "delay_ms": 100, )"
                                  R"("comes_back": false})",
                 {"--images", "IMAGES"},
                 1,
                 "did not come back after its reset",
                 1},
        RunFault{"no_cfu_reports",
                 kTwoComponents + R"("descriptor_hex": "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 )"
                                  R"(29 03 15 00 25 01 95 03 75 01 81 02 95 01 75 05 81 01 C0 C0")",
                 {"--images", "IMAGES"},
                 1,
                 "did not find the CFU reports",
                 1},
        RunFault{"no_image_slot",
                 kTwoComponents + R"("protocol_revision": 2)",
                 {"--images", "empty"},
                 1,
                 "loaded no image slot",
                 1},
        // The registry file's "Path" is named as the file gives it.
        RunFault{"no_image_slot_from_registry",
                 kTwoComponents + R"("protocol_revision": 2)",
                 {"--registry", "empty.reg"},
                 1,
                 "loaded no image slot from empty",
                 1},
        // The scenario gives no images and the registry file no "Path".
        RunFault{"no_image_directory",
                 kTwoComponents + R"("protocol_revision": 2)",
                 {"--registry", "plain.reg"},
                 1,
                 "no image directory",
                 1},
        // A version read that takes 100 s: the session stops waiting at 60 s
        // of silence rather than hang.
        RunFault{"version_read_never_ends",
                 kTwoComponents +
                     R"("faults": [{"version_read": 0, "kind": "late", "delay_ms": 100000}])",
                 {"--images", "IMAGES"},
                 1,
                 "sent nothing to the device for 60 s",
                 1},
        // The end of the offer list is never answered; the run still ends.
        RunFault{"end_of_list_unanswered",
                 kTwoComponents + R"("faults": [{"exchange": 4, "kind": "no_answer"}], )"
                                  R"("reset": {"after_update": true, "delay_ms": 100})",
                 {"--images", "IMAGES"},
                 0,
                 "",
                 2}),
    [](const auto& param_info) { return param_info.param.name; });

struct BadInput {
    std::string name;
    std::vector<std::string> args;
    // Files the case needs, written into its directory first.
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
};

void PrintTo(const BadInput& bad, std::ostream* out) {
    *out << bad.name;
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, ExitTwoWithOneClearLine) {
    const BadInput& bad = GetParam();
    TestDirectory directory;
    for (const auto& [name, content] : bad.files) {
        directory.write(name, content);
    }
    std::vector<std::string> args{"run"};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    args.insert(args.end(), {"--time", "virtual"});
    const auto outcome = run_hidcfu(args, directory.path());
    EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find(bad.message), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

const std::string kScenarioHead =
    R"({"image_directory": "images", "devices": [{"vendor_id": 1, "product_id": 2, )";

INSTANTIATE_TEST_SUITE_P(
    RunCommand, BadInputs,
    ::testing::Values(
        BadInput{"missing_scenario", {"absent.json"}, {}, "absent.json: cannot read"},
        BadInput{"malformed_json",
                 {"broken.json"},
                 {{"broken.json", "{\"devices\": ["}},
                 "broken.json: not valid JSON"},
        BadInput{"wrong_field",
                 {"scenario.json"},
                 {{"scenario.json",
                   kScenarioHead + R"("components": [{"id": 16, "version": "abc"}]}]})"},
                  {"images/offer0.dat", std::string(16, '\0')}},
                 "scenario.json: /devices/0/components/0/version"},
        BadInput{"missing_image_directory",
                 {"scenario.json"},
                 {{"scenario.json", kScenarioHead + R"("components": []}]})"}},
                 "image directory"},
        BadInput{"truncated_offer",
                 {"--images", "images"},
                 {{"images/offer0.dat", std::string(10, '\x10')}},
                 "offer0.dat: 10 bytes, an offer image holds at least 16"},
        BadInput{"images_not_a_directory", {"--images", "nowhere"}, {}, "--images nowhere"},
        BadInput{"images_name_with_a_line_break",
                 {"--images", "two\nlines"},
                 {{"two\nlines/offer0.dat", std::string(16, '\0')}},
                 "its name holds a line break, which the registry's \"Path\" value cannot "
                 "carry into .reg text"},
        BadInput{"missing_registry_file", {"--registry", "absent.reg"}, {}, "absent.reg"},
        BadInput{"registry_is_a_directory",
                 {"--registry", "."},
                 {},
                 "--registry .: cannot read: it is a directory, not a regular file"},
        BadInput{"scenario_is_a_directory",
                 {"images"},
                 {{"images/offer0.dat", std::string(16, '\0')}},
                 "images: cannot read: it is a directory, not a regular file"},
        BadInput{"malformed_registry_file",
                 {"--registry", "bad.reg"},
                 {{"bad.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:zz\n"}},
                 "registry file \"bad.reg\": line 3: value \"N\": 'z' is not a hex digit"},
        BadInput{"no_devices", {"--devices", "0"}, {}, "--devices: 0 is out of range (1 to 64)"},
        BadInput{"too_many_devices",
                 {"--devices", "100000"},
                 {},
                 "--devices: 100000 is out of range (1 to 64)"},
        BadInput{"devices_empty", {"--devices", ""}, {}, "--devices: '' is not a number"},
        // The cap holds for the scenario's own devices too, not only for --devices.
        BadInput{"scenario_past_the_cap",
                 {"many.json"},
                 {{"many.json",
                   [] {
                       std::string devices;
                       for (int i = 0; i < 65; ++i) {
                           devices += std::string(i ? "," : "") +
                                      R"({"vendor_id": 1, "product_id": 2, "components": []})";
                       }
                       return R"({"builtin_images": true, "devices": [)" + devices + "]}";
                   }()}},
                 "many.json: 65 devices, and a run holds at most 64"},
        BadInput{"devices_not_a_number", {"--devices", "many"}, {}, "--devices"},
        BadInput{"unknown_time", {"--time", "sideways"}, {}, "--time"},
        BadInput{"unknown_link", {"--link", "ls"}, {}, "--link"},
        // The scenario's interval is fine at full speed, not at high speed.
        BadInput{"link_the_speed_cannot_have",
                 {"scenario.json", "--link", "hs"},
                 {{"scenario.json", kScenarioHead + R"("name": "slow", "link":
                    {"speed": "fs", "interrupt_interval": 3}}]})"}},
                 "--link hs: device slow: its link's interrupt_interval: expected a power of two "
                 "from 1 to 32768 microframes at high speed, got 3"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RunCommand, LinkTellsWhatTheUpdateTakesOnARealLink) {
    const auto outcome = run_hidcfu({"run", "--time", "virtual", "--link", "fs", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json device = json_of(outcome)["devices"][0];
    EXPECT_EQ(device["link"], json({{"speed", "full"},
                                    {"interrupt_interval", 1},
                                    {"control_max_packet", 64},
                                    {"processing_us", 0.0}}));
    ASSERT_EQ(device["transactions"].size(), 2u);
    const json& first = device["transactions"][0];
    // Offer commands 0, 1 and 2 and the offer, answered 2 ms after their
    // transfer, take 3 frames each; the 119 packets, answered after 3 ms,
    // take 4 each: 488 ms from a frame start, less how far into its frame
    // the first report began.
    EXPECT_EQ(first["arrival"], 1);
    EXPECT_EQ(first["exchanges"], 123);
    const double start = first["start_ms"].get<double>();
    const double phase = start - static_cast<double>(static_cast<std::int64_t>(start));
    EXPECT_NEAR(first["duration_ms"].get<double>(), 488.0 - phase, 1e-6);
    // In virtual time the host takes none of it: the link's least, exactly.
    EXPECT_EQ(first["duration_ms"], first["link_minimum_ms"]);
    EXPECT_EQ(first["link_ratio"], 1.0);

    const auto text = run_hidcfu({"run", "--time", "virtual", "--link", "fs"});
    EXPECT_NE(text.out.find("link       full speed, interrupt-IN polled every 1 frame\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("link time  arrival 1: 123 exchanges would take "), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(" ms on a real full-speed link"), std::string::npos) << text.out;

    // Without a link nothing is said about one.
    const json plain = json_of(run_hidcfu({"run", "--time", "virtual", "--json"}))["devices"][0];
    EXPECT_EQ(plain["link"], nullptr);
    EXPECT_EQ(plain["transactions"][0]["link_minimum_ms"], nullptr);
}

TEST(RunCommand, ModuleThatDoesNotLoadIsBadInput) {
    TestDirectory directory;
    const auto outcome = run_hidcfu({"run", "--time", "virtual"}, source_dir(),
                                    {"HIDCFU_MODULE_DIR=" + directory.path().string()});
    EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("cannot load driver module " + directory.path().string()),
              std::string::npos)
        << outcome.err;
}

TEST(RunCommand, CaptureReadsBackAsHidReports) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    TestDirectory directory;
    const auto pcap = directory.path() / "run.pcap";
    const auto outcome =
        run_hidcfu({"run", "--time", "virtual", "--quiet", "--pcap", pcap.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    auto tshark = [&](const std::string& filter, const std::string& field) {
        TestDirectory scratch;
        const auto listing = scratch.path() / "fields.txt";
        const std::string command = "tshark -r " + pcap.string() + " -Y '" + filter +
                                    "' -T fields -e " + field + " > " + listing.string() +
                                    " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> lines;
        std::istringstream text(read_text(listing));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    };
    // First arrival: offer commands 0 and 1, the slot 0 offer, 119 content
    // packets, offer command 2; after the reset: commands 0 and 1, the offer
    // (now old), command 2. One version read per arrival.
    const auto outputs = tshark("usbhid.setup.bRequest == 0x09", "usb.data_len");
    const auto features = tshark("usbhid.setup.bRequest == 0x01", "usb.data_len");
    const auto inputs = tshark("usbhid.data", "usbhid.data");
    EXPECT_EQ(outputs.size(), 127u);
    EXPECT_EQ(features.size(), 2u);
    ASSERT_EQ(inputs.size(), 127u);
    std::size_t output_bytes = 0;
    for (const auto& length : outputs) {
        output_bytes += std::stoul(length);
    }
    EXPECT_EQ(output_bytes, 8u * 17 + 119u * 61);
    for (const auto& report : inputs) {
        EXPECT_EQ(report.size(), 17u * 2) << report; // hex digits of 17 bytes
    }
}

// The capture as a newcomer opens it: the README's own tshark line shows the
// HID traffic (the report descriptor's read at each of the two arrivals and,
// two frames each, the 127 SET_REPORTs, 2 GET_REPORTs and 127 interrupt-IN
// transfers of the default run) and nothing of the standard enumeration; tshark's expert analysis
// finds nothing to warn of; and a virtual run's capture starts on 2026-01-01
// at midnight UTC, its first frame within the run's first minute.
TEST(RunCommand, CaptureShowsTheHidTrafficWithTheReadmeFilter) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string readme = read_text(source_dir() / "README.md");
    const std::string command = "tshark -r update.pcap -Y '";
    const auto at = readme.find(command);
    ASSERT_NE(at, std::string::npos) << "the README has no tshark line";
    const auto from = at + command.size();
    const std::string filter = readme.substr(from, readme.find('\'', from) - from);

    TestDirectory directory;
    const auto pcap = directory.path() / "update.pcap";
    const auto outcome =
        run_hidcfu({"run", "--time", "virtual", "--quiet", "--pcap", pcap.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto tshark = [&](const std::string& arguments) {
        const auto listing = directory.path() / "tshark.txt";
        const std::string line = "tshark -r " + pcap.string() + " " + arguments + " > " +
                                 listing.string() + " 2>/dev/null";
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
        return read_text(listing);
    };
    const std::string shown = tshark("-Y '" + filter + "' -T fields -e _ws.col.Info");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2 * (127 + 2 + 127) + 2 * 2) << shown;
    for (const char* standard : {"DEVICE", "CONFIGURATION"}) {
        EXPECT_EQ(shown.find(standard), std::string::npos) << standard << " in:\n" << shown;
    }
    // The reset shows as a second enumeration at a new address, and the
    // interface declares no interrupt-OUT endpoint, since output reports go
    // as SET_REPORT.
    const std::string enumerations = tshark(
        "-Y 'usb.bDescriptorType == 1 && usb.urb_type == 67' -T fields -e usb.device_address");
    EXPECT_EQ(enumerations, "1\n2\n");
    EXPECT_EQ(tshark("-Y 'usb.bEndpointAddress == 0x01' -T fields -e frame.number"), "");
    // Each interrupt-IN transfer waits from its submission to its answer: the
    // first answer of an arrival comes an offer's 2 ms after the offer.
    const std::string waits =
        tshark("-Y 'usb.transfer_type == 0x01 && usb.urb_type == 67' -T fields "
               "-e usb.time");
    std::size_t waited = 0;
    std::istringstream wait_lines(waits);
    for (std::string line; std::getline(wait_lines, line);) {
        waited += !line.empty() && std::stod(line) >= 0.002;
    }
    EXPECT_EQ(waited, 127u) << waits;
    const std::string expert = tshark("-q -z expert");
    EXPECT_EQ(expert.find("Warnings ("), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
    const double first_frame = std::stod(tshark("-c 1 -T fields -e frame.time_epoch"));
    EXPECT_GE(first_frame, 1767225600.0);
    EXPECT_LT(first_frame, 1767225600.0 + 60);
}

TEST(RunCommand, SavedRegistryHoldsTheSixValuesOfTheArrival) {
    TestDirectory directory;
    const auto saved = directory.path() / "after.reg";
    const auto outcome = run_hidcfu({"run", "examples/old-image.json", "--time", "virtual",
                                     "--quiet", "--save-registry", saved.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // As the registry editor exports: UTF-16LE after its mark, here all ASCII.
    const std::string bytes = read_text(saved);
    ASSERT_GE(bytes.size(), 2u);
    ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], '\0') << "unit " << i / 2 - 1 << " is not ASCII";
        text += bytes[i];
    }
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u) << text;
    const std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\VID_1209&"
                            "PID_0001\\7&1d0c00&0&0000\\Device Parameters\\WDF]\r\n";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream values(text.substr(at));
    std::vector<std::string> lines;
    for (std::string line; std::getline(values, line) && lines.size() < 7;) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{
                  "\"ProtocolRevision\"=dword:00000002", "\"FwCount\"=dword:00000002",
                  "\"ComponentID00\"=dword:00000010", "\"ComponentVersion00\"=dword:01000007",
                  "\"ComponentID01\"=dword:00000020", "\"ComponentVersion01\"=dword:02000002"}))
        << text;
}

TEST(RunCommand, TraceFileHoldsTheDriversEvents) {
    TestDirectory directory;
    const auto trace = directory.path() / "run.trace";
    const auto outcome =
        run_hidcfu({"run", "--time", "virtual", "--quiet", "--trace", trace.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto events = etw::read_trace_file(trace);
    std::vector<int> numbers;
    for (const auto& event : events) {
        numbers.push_back(event.number);
    }
    // Driver entry first; two arrivals, each added and cleaned up.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 10);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 26), 2);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 33), 2);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 37), 2);
}

// Every file output makes the directories it is to be written into.
TEST(RunCommand, OutputsIntoMissingDirectoriesAreRefusedBeforeTheRun) {
    // A mistyped directory name must not quietly grow a tree somewhere.
    TestDirectory directory;
    for (const std::string option : {"--trace", "--pcap", "--save-registry"}) {
        const fs::path file = directory.path() / "t" / "deep" / "out";
        const auto outcome = run_hidcfu({"run", "--time", "virtual", option, file.string()});
        EXPECT_EQ(outcome.status, 2) << option;
        EXPECT_EQ(outcome.out, "") << option << ": the run must not start";
        EXPECT_EQ(outcome.err, "hidcfu: " + option + " " + file.string() +
                                   ": cannot write: the directory " + file.parent_path().string() +
                                   " does not exist\n");
        EXPECT_FALSE(fs::exists(directory.path() / "t")) << option;
    }
}

TEST(RunCommand, OutputFilesAreWrittenIntoExistingDirectories) {
    TestDirectory directory;
    const std::vector<std::pair<std::string, fs::path>> outputs = {
        {"--trace", directory.path() / "run.trace"},
        {"--pcap", directory.path() / "run.pcap"},
        {"--save-registry", directory.path() / "after.reg"}};
    std::vector<std::string> arguments = {"run", "--time", "virtual", "--quiet"};
    for (const auto& [option, file] : outputs) {
        arguments.push_back(option);
        arguments.push_back(file.string());
    }
    const auto outcome = run_hidcfu(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& [option, file] : outputs) {
        EXPECT_TRUE(fs::is_regular_file(file)) << option;
        EXPECT_FALSE(read_text(file).empty()) << option;
    }
    EXPECT_FALSE(etw::read_trace_file(outputs[0].second).empty());
}

TEST(RunCommand, ProgressBarOnlyOnATerminal) {
    const auto terminal = run_hidcfu_in_terminal({"run", "--time", "virtual"});
    EXPECT_EQ(terminal.status, 0) << terminal.out;
    // The bar redraws its line in place and ends full.
    EXPECT_NE(terminal.out.find("\x1b[2K"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("headset      done       [##############################]"),
              std::string::npos)
        << terminal.out;
    EXPECT_NE(terminal.out.find("result: every accepted payload"), std::string::npos);

    const auto json_terminal = run_hidcfu_in_terminal({"run", "--time", "virtual", "--json"});
    EXPECT_EQ(json_terminal.out.find("\x1b["), std::string::npos) << json_terminal.out;
    const auto quiet_terminal = run_hidcfu_in_terminal({"run", "--time", "virtual", "--quiet"});
    EXPECT_EQ(quiet_terminal.out, "");

    const auto piped = run_hidcfu({"run", "--time", "virtual"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find("\x1b["), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("[###"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("result: every accepted payload"), std::string::npos);
}

// What a terminal of `columns` columns shows after `output`: printable
// characters wrap at the last column, \r and \n move the cursor, and the two
// sequences the bar uses, erase line (ESC [2K) and cursor up (ESC [nA), do
// what a terminal does; other sequences are skipped.
std::vector<std::string> screen_after(const std::string& output, std::size_t columns) {
    std::vector<std::string> screen(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end]))) {
                ++end;
            }
            const std::string argument = output.substr(i + 2, end - i - 2);
            if (end < output.size() && output[end] == 'A') {
                row -= std::min(row, argument.empty() ? 1 : std::stoul(argument));
            } else if (end < output.size() && output[end] == 'K' && argument == "2") {
                screen[row].clear();
            }
            i = end;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
            column = 0;
        } else {
            if (column == columns) {
                ++row;
                column = 0;
            }
            if (screen.size() <= row) {
                screen.resize(row + 1);
            }
            std::string& line = screen[row];
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
        if (screen.size() <= row) {
            screen.resize(row + 1);
        }
    }
    return screen;
}

// Three devices on terminals down to 30 columns: after the run the screen
// holds one bar line per device, each narrower than the terminal, and not a
// character of any earlier frame.
TEST(RunCommand, ProgressBarFitsTheTerminalAndLeavesNoDebris) {
    for (const unsigned short columns : {80, 50, 30}) {
        const auto terminal =
            run_hidcfu_in_terminal({"run", "--time", "virtual", "--devices", "3"}, columns);
        ASSERT_EQ(terminal.status, 0) << terminal.out;
        const std::vector<std::string> screen = screen_after(terminal.out, columns);
        std::vector<std::string> bar_lines;
        for (const std::string& line : screen) {
            if (line.rfind("headset", 0) == 0 && line.find("done") != std::string::npos) {
                // The summary's long lines may wrap; a bar line never does.
                EXPECT_LT(line.size(), columns) << columns << " columns: '" << line << "'";
                bar_lines.push_back(line);
            }
        }
        ASSERT_EQ(bar_lines.size(), 3u) << columns << " columns:\n" << terminal.out;
        // Nothing but the summary between the bars and the result line.
        const auto first_bar = std::find(screen.begin(), screen.end(), bar_lines[0]);
        ASSERT_NE(first_bar, screen.end());
        EXPECT_EQ(*(first_bar + 1), bar_lines[1]);
        EXPECT_EQ(*(first_bar + 2), bar_lines[2]);
        if (columns >= 80) {
            EXPECT_TRUE(std::regex_search(bar_lines[0], std::regex(R"(\[#+\])"))) << bar_lines[0];
        }
    }
}

} // namespace
} // namespace hidcfu::run_testing
