// The USB capture read back by tshark: the enumeration makes the interface
// HID, and every report of the traffic log shows up as a HID report with
// exactly its bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/little_endian.h"
#include "platform/scratch_directory.h"
#include "sim/cfu_device.h"
#include "sim/session/usb_capture.h"

namespace hidcfu::sim {
namespace {

namespace fs = std::filesystem;

std::string run_tool(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::vector<std::uint8_t> report(std::uint8_t id, std::size_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(length, fill);
    bytes[0] = id;
    return bytes;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (auto b : bytes) {
        char part[3];
        std::snprintf(part, sizeof part, "%02x", b);
        text += part;
    }
    return text;
}

// One transfer's submission or completion as the capture stamps it.
struct Stamp {
    char type = 0;             // 'S' or 'C'
    std::uint8_t transfer = 0; // 1 interrupt, 2 control
    std::int64_t time_us = 0;
    std::uint32_t interval = 0;
};

// The packets after the enumeration's four control transfers.
std::vector<Stamp> stamps_after_enumeration(const std::vector<std::uint8_t>& pcap) {
    std::vector<Stamp> stamps;
    for (std::size_t at = 24; at + 16 <= pcap.size();) {
        const std::uint32_t length = read_le32(pcap, at + 8);
        const std::size_t usbmon = at + 16;
        stamps.push_back({static_cast<char>(pcap[usbmon + 8]), pcap[usbmon + 9],
                          read_le32(pcap, at) * std::int64_t{1'000'000} + read_le32(pcap, at + 4),
                          read_le32(pcap, usbmon + 48)});
        at = usbmon + length;
    }
    return {stamps.begin() + std::min<std::size_t>(8, stamps.size()), stamps.end()};
}

TEST(Capture, OverALinkAControlTransferEndsWithItsStatusStage) {
    CapturedDevice device;
    device.report_descriptor = build_report_descriptor({});
    device.link = LinkConfig{LinkSpeed::full, 4, 64, 0};
    const TrafficLog traffic{
        {1'000'000, TrafficKind::output_received, report(0x20, 61, 0x11)},
        {4'000'000, TrafficKind::input_sent, report(0x22, 17, 0x22)},
        {5'000'000, TrafficKind::feature_sent, report(0x20, 61, 0x33)},
    };
    UsbCapture capture;
    capture.add_device(device, traffic);
    const auto stamps = stamps_after_enumeration(capture.bytes());
    ASSERT_EQ(stamps.size(), 6u);
    // SET_REPORT of 61 bytes: 72.25 us of setup, data and status stages.
    EXPECT_EQ(stamps[0].type, 'S');
    EXPECT_EQ(stamps[0].transfer, 2);
    EXPECT_EQ(stamps[0].time_us, 1000);
    EXPECT_EQ(stamps[2].type, 'C');
    EXPECT_EQ(stamps[2].transfer, 2);
    EXPECT_EQ(stamps[2].time_us, 1072);
    // The interrupt-IN transfer is submitted at enumeration (the first
    // traffic here) and waits on the bus for the answer, polled every 4
    // frames.
    EXPECT_EQ(stamps[1].type, 'S');
    EXPECT_EQ(stamps[1].transfer, 1);
    EXPECT_EQ(stamps[1].time_us, 1000);
    EXPECT_EQ(stamps[3].type, 'C');
    EXPECT_EQ(stamps[3].transfer, 1);
    EXPECT_EQ(stamps[3].time_us, 4000);
    EXPECT_EQ(stamps[3].interval, 4u);
    // GET_REPORT stamped from its data stage: data and status, 72.25 us less
    // the 14.1 us setup stage.
    EXPECT_EQ(stamps[4].time_us, 5000);
    EXPECT_EQ(stamps[5].time_us, 5058);
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "tshark is not installed";
        }
        scratch_.emplace("hidcfu-capture");
        file_ = scratch_->path() / "run.pcap";
    }
    std::optional<ScratchDirectory> scratch_;
    fs::path file_;
};

TEST_F(CaptureTest, EveryReportDissectsAsHidWithItsBytes) {
    const hid::CfuReportLayout layout{};
    CapturedDevice device;
    device.attributes = {0x1209, 0x0001, 0x0100};
    device.report_descriptor = build_report_descriptor(ReportConfig{layout, {}, {}});
    device.max_input_report = 17;
    device.max_output_report = 61;
    const auto feature = report(layout.version_id, layout.version_count + 1u, 0x11);
    const auto offer = report(layout.offer_id, 17, 0x22);
    const auto answer = report(layout.offer_response_id, 17, 0x33);
    const auto content = report(layout.content_id, 61, 0x44);
    const TrafficLog traffic{
        {1'000'000, TrafficKind::feature_sent, feature},
        {2'000'000, TrafficKind::output_received, offer},
        {3'000'000, TrafficKind::input_sent, answer},
        {3'500'000, TrafficKind::input_dropped, answer}, // never on the bus
        {4'000'000, TrafficKind::output_received, content},
    };
    UsbCapture capture;
    capture.add_device(device, traffic);
    capture.write(file_);
    EXPECT_EQ(capture.report_transfers(), 4u);

    // Without the enumeration at the start the dissector would not know the
    // interface is HID, and none of the HID fields below would appear.
    // SET_REPORT and GET_REPORT name their report type and id.
    const auto requests = run_tool("tshark -r " + file_.string() +
                                   " -Y 'usbhid.setup.bRequest' -T fields -e usbhid.setup.bRequest "
                                   "-e usbhid.setup.ReportType -e usbhid.setup.ReportID");
    EXPECT_EQ(lines(requests),
              (std::vector<std::string>{"0x01\t3\t" + std::to_string(layout.version_id),
                                        "0x09\t2\t" + std::to_string(layout.offer_id),
                                        "0x09\t2\t" + std::to_string(layout.content_id)}))
        << requests;

    // The report bytes travel unchanged: output reports as SET_REPORT data,
    // input reports as interrupt data, and the feature read as many bytes
    // as the report holds (its content is not a field of the dissector).
    const auto data = run_tool("tshark -r " + file_.string() +
                               " -Y 'usb.data_fragment || usbhid.data' -T fields "
                               "-e usb.data_fragment -e usbhid.data");
    std::vector<std::string> found;
    for (auto line : lines(data)) {
        std::erase(line, '\t');
        std::erase(line, ':');
        found.push_back(line);
    }
    EXPECT_EQ(found, (std::vector<std::string>{hex(offer), hex(answer), hex(content)})) << data;
    const auto responses = run_tool("tshark -r " + file_.string() +
                                    " -Y 'usb.urb_type == 67 && usb.data_len > 0' -T fields "
                                    "-e usb.data_len -e _ws.col.Info");
    std::vector<std::string> feature_length;
    for (const auto& line : lines(responses)) {
        if (line.find("GET_REPORT") != std::string::npos) {
            feature_length.push_back(line.substr(0, line.find('\t')));
        }
    }
    EXPECT_EQ(feature_length, (std::vector<std::string>{std::to_string(feature.size())}))
        << responses;
}

} // namespace
} // namespace hidcfu::sim
