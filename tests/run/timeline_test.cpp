// `hidcfu run --timeline` and the chart at the end of a run: the trace-event
// file a person opens in Perfetto, and the one line per device on a terminal.
// The default device's figures come from its stated latencies: versions in
// 1 ms, offers in 2 ms, content packets in 3 ms, a reset 100 ms after the
// offer list, and 6 KiB of payload in 119 packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/run/run_support.h"

namespace hidcfu::run_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Span {
    std::string name;
    double start = 0;
    double end = 0;
};

std::map<int, std::vector<Span>> spans_by_track(const json& timeline) {
    std::map<int, std::vector<Span>> tracks;
    for (const json& event : timeline["traceEvents"]) {
        if (event["ph"] == "X") {
            const double start = event["ts"];
            tracks[event["pid"]].push_back(
                {event["name"], start, start + event["dur"].get<double>()});
        }
    }
    return tracks;
}

TEST(Timeline, SpansNestAndFollowTheRunAndVirtualRunsAreTheSameFile) {
    TestDirectory directory;
    const auto first = directory.path() / "first.json";
    const auto second = directory.path() / "second.json";
    for (const auto& file : {first, second}) {
        const auto outcome =
            run_hidcfu({"run", "--time", "virtual", "--quiet", "--timeline", file.string()});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    const std::string text = read_text(first);
    EXPECT_EQ(text, read_text(second));
    const json timeline = json::parse(text);

    const auto tracks = spans_by_track(timeline);
    ASSERT_EQ(tracks.count(1), 1u);
    const std::vector<Span>& spans = tracks.at(1);
    std::vector<std::string> names;
    for (const Span& span : spans) {
        names.push_back(span.name);
    }
    // Two arrivals: the first takes the image and resets, the second is
    // offered it again and refuses it as old.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "arrival 1", "discovery", "version query", "offer transaction start",
                  "offer list start", "offer component 0x10", "content stream", "offer list end",
                  "reset", "arrival 2", "discovery", "version query", "offer transaction start",
                  "offer list start", "offer component 0x10", "offer list end"}));
    // Each part lies inside its arrival and after the part before it.
    const Span* arrival = nullptr;
    double previous_end = 0;
    for (const Span& span : spans) {
        if (span.name.rfind("arrival", 0) == 0) {
            EXPECT_GE(span.start, previous_end) << span.name;
            arrival = &span;
            previous_end = span.start;
            continue;
        }
        ASSERT_NE(arrival, nullptr);
        EXPECT_GE(span.start, arrival->start) << span.name;
        EXPECT_LE(span.end, arrival->end) << span.name;
        EXPECT_GE(span.start, previous_end) << span.name;
        previous_end = span.end;
    }
    auto duration_of = [&](const std::string& name) {
        for (const Span& span : spans) {
            if (span.name == name) {
                return span.end - span.start;
            }
        }
        return -1.0;
    };
    EXPECT_EQ(duration_of("version query"), 1000);
    EXPECT_EQ(duration_of("offer component 0x10"), 2000);
    EXPECT_EQ(duration_of("content stream"), 119 * 3000);
    EXPECT_EQ(duration_of("reset"), 100000);

    // The byte counter climbs to the whole payload, one step a packet.
    std::vector<std::uint64_t> counted;
    std::map<std::string, std::set<int>> instants;
    for (const json& event : timeline["traceEvents"]) {
        if (event["ph"] == "C") {
            counted.push_back(event["args"]["bytes"]);
        } else if (event["ph"] == "i") {
            instants[event["name"]].insert(event["pid"].get<int>());
        }
    }
    ASSERT_EQ(counted.size(), 119u);
    EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end()));
    EXPECT_EQ(counted.back(), 6144u);
    // The worker's events on the device's track, the driver's own elsewhere.
    EXPECT_EQ(instants["update worker started"], std::set<int>{1});
    EXPECT_EQ(instants["driver entry"], std::set<int>{0});
}

TEST(Timeline, EveryDeviceHasATrackOfItsOwn) {
    TestDirectory directory;
    const auto file = directory.path() / "two.json";
    const auto outcome = run_hidcfu(
        {"run", "--time", "virtual", "--quiet", "--devices", "2", "--timeline", file.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json timeline = json::parse(read_text(file));
    const auto tracks = spans_by_track(timeline);
    ASSERT_EQ(tracks.size(), 2u);
    for (const auto& [pid, spans] : tracks) {
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans.front().name, "arrival 1") << pid;
    }
    std::set<std::string> named;
    for (const json& event : timeline["traceEvents"]) {
        if (event["ph"] == "M" && event["name"] == "process_name") {
            named.insert(event["args"]["name"]);
        }
    }
    EXPECT_EQ(named.size(), 3u); // the driver and the two devices
}

TEST(Timeline, ChartOnATerminalSaysWhereEachDevicesTimeWent) {
    const auto terminal = run_hidcfu_in_terminal({"run", "--time", "virtual"}, 100);
    ASSERT_EQ(terminal.status, 0) << terminal.out;
    const auto at = terminal.out.find("where the time went:");
    ASSERT_NE(at, std::string::npos) << terminal.out;
    const std::string chart = terminal.out.substr(at);
    EXPECT_NE(chart.find("versions 2, offers 16, stream 357, reset 100 ms"), std::string::npos)
        << chart;
    EXPECT_NE(chart.find("headset      [d"), std::string::npos) << chart;

    const auto piped = run_hidcfu({"run", "--time", "virtual"});
    EXPECT_EQ(piped.out.find("where the time went"), std::string::npos);
}

} // namespace
} // namespace hidcfu::run_testing
