// hidcfu trace show: decodes a trace file written by a run, naming each of the
// driver's events and its arguments from the driver's own event table.
//
// --json: {"file", "events": [{"number", "name" (null for an event the
// driver does not send), "arguments" ({"slot"}, {"status", "status_name"
// (null for a value without a name)}, {"text"}, or
// {"raw": hex} when the bytes do not fit the event), "arguments_match",
// "provider", "message_flags", "sequence", "timestamp_ns", "process_id",
// "thread_id"}]}; the last four are null when the event did not carry them.
#include <windows.h>

#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/etw/trace_file.h"
#include "platform/little_endian.h"
#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/json_output.h"
#include "tools/package_format.h"
#include "tools/status_names.h"
#include "tools/tool_error.h"
#include "trace/trace.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

struct TraceShowOptions {
    std::string file;
    bool json = false;
};

// One event as a person or a script reads it.
struct DecodedEvent {
    const TRACE_EVENT_DESCRIPTION* description = nullptr; // null: not one of the driver's
    json arguments = json::object();
    std::string arguments_text;
    // False also when there is no description, in which case `arguments` holds the raw bytes.
    bool layout_matches = true;
};

json status_name_json(std::uint32_t status) {
    const char* name = ntstatus_name(status);
    return name != nullptr ? json(name) : json(nullptr);
}

// A status without a known name is shown as its hex value alone.
std::string status_text(std::uint32_t status) {
    const char* name = ntstatus_name(status);
    return name != nullptr ? fmt::format("0x{:08x} {}", status, name)
                           : fmt::format("0x{:08x}", status);
}

// Accepts only UTF-16LE text with a single terminator, placed at the very end: 41 00 00 00 gives
// "A", while an odd size, a missing terminator or bytes after it fail. On failure `text` may
// already hold some units, so callers use it only when the result is true.
bool decode_text(const std::vector<std::uint8_t>& data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        auto unit = static_cast<char16_t>(read_le16(data, i));
        if (unit == 0) {
            return i + 2 == data.size();
        }
        text += unit;
    }
    return false;
}

// Both GUIDs have to match before an event number is looked up, because another provider may use
// the same numbers for its own events.
bool is_driver_message(const etw::TraceEvent& event) {
    return IsEqualGUID(event.provider, DRIVER_TRACE_CONTROL_GUID) &&
           IsEqualGUID(event.message_guid, DRIVER_TRACE_MESSAGE_GUID);
}

// Looks up the event, checks that its bytes have exactly the size or shape the table promises, and
// only then reads them. Each successful case fills both the JSON arguments and the matching text,
// so the two output forms come from the same decoding. Whatever does not fit ends in the hex
// fallback at the bottom.
DecodedEvent decode_event(const etw::TraceEvent& event) {
    DecodedEvent decoded;
    if (is_driver_message(event)) {
        decoded.description = FindTraceEventDescription(event.number);
    }
    std::vector<std::uint8_t> data = event.data();
    if (decoded.description == nullptr) {
        // With no description there is no layout to check against, so this sends the event to the
        // hex fallback.
        decoded.layout_matches = false;
    } else {
        switch (decoded.description->Arguments) {
        case TraceArgumentsNone:
            decoded.layout_matches = data.empty();
            break;
        case TraceArgumentsStatus:
            // The size is tested before the read, so a short event never reaches read_le32.
            decoded.layout_matches = data.size() == 4;
            if (decoded.layout_matches) {
                decoded.arguments["status"] = read_le32(data, 0);
                decoded.arguments["status_name"] = status_name_json(read_le32(data, 0));
                decoded.arguments_text = "status " + status_text(read_le32(data, 0));
            }
            break;
        case TraceArgumentsSlot:
            decoded.layout_matches = data.size() == 4;
            if (decoded.layout_matches) {
                decoded.arguments["slot"] = read_le32(data, 0);
                decoded.arguments_text = fmt::format("slot {}", read_le32(data, 0));
            }
            break;
        case TraceArgumentsSlotStatus:
            // Slot in bytes 0 to 3 and status in bytes 4 to 7, the order in which
            // TraceEventSlotStatus passes them.
            decoded.layout_matches = data.size() == 8;
            if (decoded.layout_matches) {
                decoded.arguments["slot"] = read_le32(data, 0);
                decoded.arguments["status"] = read_le32(data, 4);
                decoded.arguments["status_name"] = status_name_json(read_le32(data, 4));
                decoded.arguments_text = fmt::format("slot {}, status {}", read_le32(data, 0),
                                                     status_text(read_le32(data, 4)));
            }
            break;
        case TraceArgumentsText: {
            std::u16string text;
            decoded.layout_matches = decode_text(data, text);
            if (decoded.layout_matches) {
                decoded.arguments["text"] = to_utf8(text);
                decoded.arguments_text = fmt::format("\"{}\"", to_utf8(text));
            }
            break;
        }
        }
    }
    // Shared by unknown events and known events with the wrong layout. Bytes 01 ff become {"raw":
    // "01ff"} and "argument bytes 01ff"; an empty event gets an empty raw string and "no
    // arguments".
    if (!decoded.layout_matches) {
        std::string hex;
        for (std::uint8_t byte : data) {
            hex += fmt::format("{:02x}", byte);
        }
        decoded.arguments = json::object({{"raw", hex}});
        decoded.arguments_text =
            data.empty() ? std::string("no arguments") : fmt::format("argument bytes {}", hex);
    }
    return decoded;
}

// Every key is present in every event: values the event did not carry are written as null, so a
// script need not test whether a key exists.
json event_json(const etw::TraceEvent& event, const DecodedEvent& decoded) {
    json out = {
        {"number", event.number},
        {"name", decoded.description != nullptr ? json(decoded.description->Text) : json(nullptr)},
        {"arguments", decoded.arguments},
        {"arguments_match", decoded.layout_matches},
        {"provider", etw::format_guid(event.provider)},
        {"message_flags", event.message_flags}};
    out["sequence"] = event.sequence ? json(*event.sequence) : json(nullptr);
    out["timestamp_ns"] = event.timestamp ? json(*event.timestamp) : json(nullptr);
    out["process_id"] = event.system ? json(event.system->process_id) : json(nullptr);
    out["thread_id"] = event.system ? json(event.system->thread_id) : json(nullptr);
    return out;
}

// Builds the line from left to right, leaving out the time and thread when the event lacks them.
// The sequence number keeps its column either way.
std::string event_line(const etw::TraceEvent& event, const DecodedEvent& decoded) {
    // "#-   " is as wide as "#" plus a number padded to four, so lines with and without a sequence
    // number stay aligned up to 9999.
    std::string line = event.sequence ? fmt::format("#{:<4}", *event.sequence) : "#-   ";
    if (event.timestamp) {
        // Nanoseconds to milliseconds: 1234567 is printed as 1.235 ms.
        line += fmt::format(" {:>12.3f} ms", static_cast<double>(*event.timestamp) / 1e6);
    }
    if (event.system) {
        line += fmt::format("  tid {}", event.system->thread_id);
    }
    // Three cases: a known driver event, a driver message whose number is not in the table, and a
    // message from elsewhere, for which the provider's GUID is printed instead of a name.
    if (decoded.description != nullptr) {
        line += fmt::format("  {:>2} {}", event.number, decoded.description->Text);
    } else if (is_driver_message(event)) {
        line += fmt::format("  {:>2} (an event number the driver does not send)", event.number);
    } else {
        line += fmt::format("  {:>2} (another provider: {})", event.number,
                            etw::format_guid(event.provider));
    }
    if (!decoded.arguments_text.empty()) {
        line += ": " + decoded.arguments_text;
    }
    // Only a known event can have the wrong layout; for the others the text above already explains
    // why raw bytes are shown.
    if (decoded.description != nullptr && !decoded.layout_matches) {
        line += " (not the layout this event carries)";
    }
    return line;
}

// Decodes the whole file before printing anything, so a trace the decoder rejects yields an error
// and no partial listing.
int run_show(const TraceShowOptions& options) {
    std::vector<std::uint8_t> bytes = read_file(options.file, kTraceInput);
    std::vector<etw::TraceEvent> events;
    // Turns the decoder's exception into the ToolError that subcommands report with. No status is
    // passed, so the default exit_bad_input applies.
    try {
        events = etw::decode_trace(bytes);
    } catch (const etw::TraceFileError& error) {
        // The decoder's text already names the offset and the field.
        throw ToolError(fmt::format("{}: {}", options.file, error.what()));
    }
    // Returns before the text listing, so the heading line never mixes with the JSON document.
    if (options.json) {
        json list = json::array();
        for (const etw::TraceEvent& event : events) {
            list.push_back(event_json(event, decode_event(event)));
        }
        print_json(json{{"file", options.file}, {"events", list}});
        return exit_ok;
    }
    std::cout << fmt::format("{}: {} event{}\n", options.file, events.size(),
                             events.size() == 1 ? "" : "s");
    for (const etw::TraceEvent& event : events) {
        std::cout << event_line(event, decode_event(event)) << "\n";
    }
    return exit_ok;
}

} // namespace

void add_trace_command(CLI::App& app, CommandAction& action) {
    CLI::App* trace = app.add_subcommand("trace", "Decode the trace files a run writes");
    // `hidcfu trace` on its own is a usage error; a subcommand has to follow.
    trace->require_subcommand(1);

    // CLI11 stores parsed values into these fields after this function has returned, so they
    // cannot be locals. The same shared object is passed on to run_show's registration.
    auto show_options = std::make_shared<TraceShowOptions>();
    CLI::App* show =
        trace->add_subcommand("show", "Print every event of a trace file with its name and "
                                      "arguments");
    show->add_option("file", show_options->file, "Trace file (hidcfu run --trace FILE)")
        ->type_name("FILE")
        ->required();
    show->add_flag("--json", show_options->json, "Print one JSON object");
    run_when_chosen(show, action, show_options, run_show);
}

} // namespace hidcfu::tools
