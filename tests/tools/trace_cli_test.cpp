// `hidcfu trace show`, over trace files written by the tracing stand-in.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/etw/trace_file.h"
#include "tests/tools/cli_support.h"
#include "trace/trace.h"

namespace hidcfu::tools::testing {
namespace {

using nlohmann::json;

// Lays a number out low byte first, whatever the machine's own order: u32(2) gives 02 00 00 00.
std::vector<std::uint8_t> u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Builds an event as the driver would log it. The sequence number also sets the time and the
// thread id, so sequence 2 carries timestamp 3'000'000 and thread 202, which the checks below rely
// on.
etw::TraceEvent driver_event(std::uint16_t number, std::vector<std::vector<std::uint8_t>> args,
                             std::uint32_t sequence) {
    etw::TraceEvent event;
    event.provider = DRIVER_TRACE_CONTROL_GUID;
    event.message_guid = DRIVER_TRACE_MESSAGE_GUID;
    event.number = number;
    event.message_flags = TRACE_MESSAGE_FLAGS;
    event.sequence = sequence;
    event.timestamp = 1'500'000 * static_cast<std::int64_t>(sequence);
    event.system = etw::SystemInfo{100, 200 + sequence};
    event.arguments = std::move(args);
    return event;
}

class TraceCli : public CliTest {};

TEST_F(TraceCli, ShowNamesEveryEventAndDecodesItsArguments) {
    // The text "C:/f" as 16-bit characters, low byte first, with a two-byte terminator that must
    // not appear in the decoded argument.
    std::vector<std::uint8_t> text = {'C', 0, ':', 0, '/', 0, 'f', 0, 0, 0};
    // The order matters: the checks address the output by position, so out[i] describes the event
    // at index i here.
    std::vector<etw::TraceEvent> events = {
        driver_event(TRACE_DRIVER_ENTRY, {}, 1),
        driver_event(TRACE_PAYLOAD_NOT_OPENED, {u32(2), u32(0xC0000034)}, 2),
        driver_event(TRACE_DIRECTORY_READ, {text}, 3),
        driver_event(TRACE_DEVICE_ADD_END, {u32(0)}, 4),
        driver_event(99, {{1, 2}}, 5), // a number the driver never sends
        driver_event(TRACE_WORKER_DISCOVERY_FAILED, {u32(1), {9}}, 6), // one byte too many
    };
    etw::write_trace_file(path("run.trace"), events);

    CommandResult show = hidcfu({"trace", "show", "run.trace", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    json out = show.json()["events"];
    // No event may be dropped, not even the unknown or the malformed one, and the indexing below
    // needs all six.
    ASSERT_EQ(out.size(), events.size());
    EXPECT_EQ(out[0]["name"], "driver entry");
    EXPECT_EQ(out[0]["arguments"], json::object());
    EXPECT_EQ(out[1]["name"], "payload image not opened");
    EXPECT_EQ(out[1]["arguments"], (json{{"slot", 2},
                                         {"status", 0xC0000034u},
                                         {"status_name", "STATUS_OBJECT_NAME_NOT_FOUND"}}));
    EXPECT_EQ(out[2]["arguments"], (json{{"text", "C:/f"}}));
    EXPECT_EQ(out[3]["arguments"], (json{{"status", 0}, {"status_name", "STATUS_SUCCESS"}}));
    // An event number without a known name still gets an entry: its name is null and its argument
    // bytes are given as hex.
    EXPECT_EQ(out[4]["name"], nullptr);
    EXPECT_EQ(out[4]["arguments"], (json{{"raw", "0102"}}));
    // Here the name may be known but the arguments do not fit it. They are then not decoded in
    // part: the four bytes of u32(1) and the stray 09 are joined into one hex string.
    EXPECT_EQ(out[5]["arguments_match"], false);
    EXPECT_EQ(out[5]["arguments"], (json{{"raw", "0100000009"}}));
    EXPECT_EQ(out[1]["sequence"], 2);
    EXPECT_EQ(out[1]["timestamp_ns"], 3'000'000);
    EXPECT_EQ(out[1]["thread_id"], 202);

    // The same file without --json goes through the text output, which must carry the same decoded
    // values.
    CommandResult lines = hidcfu({"trace", "show", "run.trace"});
    ASSERT_EQ(lines.status, 0);
    EXPECT_NE(lines.out.find("payload image not opened: slot 2, status 0xc0000034 "
                             "STATUS_OBJECT_NAME_NOT_FOUND"),
              std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("image directory: \"C:/f\""), std::string::npos) << lines.out;
}

TEST_F(TraceCli, DamagedOrMissingTraceIsBadInput) {
    std::vector<std::uint8_t> file =
        etw::encode_trace(std::vector<etw::TraceEvent>{driver_event(TRACE_DRIVER_ENTRY, {}, 1)});
    // Dropping the last byte leaves a file whose beginning is intact, so the damage only shows
    // when the reader reaches the end.
    file.resize(file.size() - 1);
    write_bytes(path("cut.trace"), file);
    CommandResult cut = hidcfu({"trace", "show", "cut.trace"});
    EXPECT_EQ(cut.status, 2);
    EXPECT_NE(cut.err.find("cut.trace: "), std::string::npos) << cut.err;
    // The message has to say where in the file reading failed, besides naming the file.
    EXPECT_NE(cut.err.find("offset"), std::string::npos) << cut.err;

    CommandResult missing = hidcfu({"trace", "show", "none.trace"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.trace: cannot read: No such file or directory"),
              std::string::npos)
        << missing.err;
}

} // namespace
} // namespace hidcfu::tools::testing
