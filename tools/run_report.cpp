/*
 * Formats one finished session result in two ways, as a JSON document and as indented text, and
 * changes nothing in it. Both entry points walk the devices in order and pass each part to small
 * helpers that share no state. The JSON side writes null where a value was not obtained, so an
 * object keeps its keys; the text side drops the phrase or says what is missing. Durations come in
 * as nanoseconds and are divided down to milliseconds or microseconds on the way out.
 */
#include "tools/run_report.h"

#include <fmt/format.h>

#include "sim/cfu_protocol.h"
#include "tools/status_names.h"
#include "tools/terminal_text.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

// Null means the versions were never read or the read failed; an empty array means a read that
// succeeded and listed no components. Scripts can tell the two apart, so keep them distinct.
json versions_json(const std::optional<sim::FirmwareVersionsRead>& read) {
    if (!read || !NT_SUCCESS(read->status)) {
        return nullptr;
    }
    json list = json::array();
    for (const auto& component : read->components) {
        list.push_back({{"component_id", component.component}, {"version", component.version}});
    }
    return list;
}

// Tests whether a value is present, not what it is: an optional holding false or 0 comes out as
// false or 0, and only an empty one as null.
template <typename T> json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// The lookup gives a null pointer for a status it has no name for, which must not reach the json
// string constructor. The number printed beside the name still identifies such a status.
json ntstatus_name_json(NTSTATUS status) {
    const char* name = ntstatus_name(static_cast<std::uint32_t>(status));
    return name != nullptr ? json(name) : json(nullptr);
}

json finding_json(const wdf::verifier::Finding& finding) {
    return {{"kind", wdf::verifier::kind_name(finding.kind)},
            {"what", finding.what},
            {"where", finding.where}};
}

// Matches by text: a finding belongs to a device when the instance id occurs in either of its
// strings. One that mentions two devices is listed under both, and one that mentions none appears
// only in the report's overall list.
bool concerns(const wdf::verifier::Finding& finding, const sim::DeviceResult& device) {
    return finding.where.find(device.instance_id) != std::string::npos ||
           finding.what.find(device.instance_id) != std::string::npos;
}

std::string version_text(std::uint32_t version) {
    return fmt::format("0x{:08X}", version);
}

// Separates a read that was not made from one that failed, which shows its status. With two
// components a good read gives "protocol revision 4: component 0x01 0x00010002, component 0x02
// 0x00010003"; the comma goes in front of each component but the first.
std::string versions_text(const std::optional<sim::FirmwareVersionsRead>& read) {
    if (!read) {
        return "not read";
    }
    if (!NT_SUCCESS(read->status)) {
        return fmt::format("not read (0x{:08X})", static_cast<std::uint32_t>(read->status));
    }
    std::string text = fmt::format("protocol revision {}:", read->protocol_revision);
    if (read->components.empty()) {
        text += " no components";
    }
    for (std::size_t i = 0; i < read->components.size(); ++i) {
        text += fmt::format("{} component 0x{:02X} {}", i ? "," : "", read->components[i].component,
                            version_text(read->components[i].version));
    }
    return text;
}

// An empty string stands for no rate, which also keeps a zero time out of the division; callers
// test for it and leave the phrase out. For example, 51200 bytes in 500000000 ns is 102400 bytes
// per second, shown as "100.0 KiB/s".
std::string rate_text(std::uint64_t bytes, sim::Nanos time) {
    if (time <= 0) {
        return "";
    }
    const double per_second = static_cast<double>(bytes) * 1e9 / static_cast<double>(time);
    return fmt::format("{:.1f} KiB/s", per_second / 1024.0);
}

// Follows an offer through its stages and returns at the one where it stopped, so each later step
// can rely on the earlier ones having happened.
std::string slot_text(const sim::SlotResult& slot) {
    std::string text = fmt::format("offer for component 0x{:02X} version {} ({})", slot.component,
                                   version_text(slot.version), slot.source);
    if (!slot.offered) {
        return text + ": not offered";
    }
    // Has to come before the rejection branch, which dereferences offer_status.
    if (!slot.offer_status) {
        return text + ": no answer from the device";
    }
    if (!slot.accepted) {
        text += fmt::format(": {}", sim::offer_status_name(*slot.offer_status));
        if (slot.reject_reason) {
            text += fmt::format(" ({})", sim::reject_reason_name(*slot.reject_reason));
        }
        return text;
    }
    text += fmt::format(": accepted; {} of {} bytes in {} packets from {} records", slot.bytes,
                        slot.payload_bytes, slot.packets, slot.records);
    if (slot.ignored_payload_bytes > 0) {
        text += fmt::format(" ({} bytes after the records ignored)", slot.ignored_payload_bytes);
    }
    // Without a content status, packets that were sent mean the last one went unanswered. When no
    // packet was sent there was nothing to answer, so neither phrase is added.
    if (slot.content_status) {
        text += fmt::format("; device: {}", sim::content_status_name(*slot.content_status));
    } else if (slot.packets > 0) {
        text += "; the last packet got no answer";
    }
    // Three states: unset adds nothing, while true and false each give a verdict. The outer test
    // is for presence, the inner one for the value.
    if (slot.flash_verified) {
        text += *slot.flash_verified ? "; flash holds the payload"
                                     : "; flash does NOT hold the payload";
    }
    // A slot without stream time has an empty rate, and its duration is then left out too.
    if (const auto rate = rate_text(slot.bytes, slot.stream_time); !rate.empty()) {
        text += fmt::format("; {:.1f} ms, {}", static_cast<double>(slot.stream_time) / 1e6, rate);
    }
    return text;
}

// The integer division comes first and cuts the time to whole microseconds, so the result has at
// most three meaningful decimals: 1234567 ns becomes 1234 us and then 1.234 ms.
double milliseconds(sim::Nanos time) {
    return static_cast<double>(time / 1000) / 1000.0;
}

// Null when the device has no link. Processing time is held in nanoseconds and reported in
// microseconds, so 2500 becomes 2.5.
json link_json(const std::optional<sim::LinkConfig>& link) {
    if (!link) {
        return nullptr;
    }
    return {{"speed", std::string(sim::link_speed_name(link->speed))},
            {"interrupt_interval", link->interrupt_interval},
            {"control_max_packet", link->control_max_packet},
            {"processing_us", static_cast<double>(link->processing) / 1000.0}};
}

// Unlike milliseconds(), the divisions here keep the part below a microsecond: 1234567 ns is
// reported as 1.234567.
json transactions_json(const sim::DeviceResult& device) {
    json list = json::array();
    for (const auto& timed : device.transactions) {
        json entry = {{"arrival", timed.arrival},
                      {"exchanges", timed.exchanges},
                      {"start_ms", static_cast<double>(timed.start) / 1e6},
                      {"duration_ms", static_cast<double>(timed.duration) / 1e6},
                      // The same span under the name every command's report
                      // gives a transaction's time.
                      {"elapsed_ms", static_cast<double>(timed.duration) / 1e6},
                      {"link_minimum_ms", nullptr},
                      {"link_ratio", nullptr}};
        // Both link keys start as null and are filled only if a least time is known. A duration of
        // 3000000 ns against a least of 2000000 ns gives 3.0, 2.0 and a ratio of 1.5. A least time
        // of zero is still reported, but its ratio stays null because nothing can be divided by
        // it.
        if (timed.link_minimum) {
            entry["link_minimum_ms"] = static_cast<double>(*timed.link_minimum) / 1e6;
            if (*timed.link_minimum > 0) {
                entry["link_ratio"] =
                    static_cast<double>(timed.duration) / static_cast<double>(*timed.link_minimum);
            }
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// The polling interval counts frames at full speed and microframes at high speed, so the unit
// follows the speed: "high speed, interrupt-IN polled every 4 microframes".
std::string link_text(const sim::LinkConfig& link) {
    const bool full = link.speed == sim::LinkSpeed::full;
    std::string text =
        fmt::format("{} speed, interrupt-IN polled every {} {}{}", full ? "full" : "high",
                    link.interrupt_interval, full ? "frame" : "microframe",
                    link.interrupt_interval == 1 ? "" : "s");
    // Packet size and processing time are mentioned only when they differ from 64 bytes and zero,
    // which keeps the usual line short.
    if (link.control_max_packet != 64) {
        text += fmt::format(", {}-byte control packets", link.control_max_packet);
    }
    if (link.processing > 0) {
        text += fmt::format(", {:.1f} us processing per report",
                            static_cast<double>(link.processing) / 1000.0);
    }
    return text;
}

// In virtual time the host takes no time, so what the link made of the
// transaction is what it would take on real hardware at best; in real time
// the host's own delays show against the link's least.
std::string transaction_text(const sim::TransactionTime& timed, const sim::LinkConfig& link,
                             platform::ClockMode clock) {
    const double took = static_cast<double>(timed.duration) / 1e6;
    const char* speed = link.speed == sim::LinkSpeed::full ? "full" : "high";
    // With no least time there is nothing to compare against, so the plain duration is given
    // whichever clock the run used.
    if (!timed.link_minimum) {
        return fmt::format("arrival {}: {} exchanges in {:.3f} ms", timed.arrival, timed.exchanges,
                           took);
    }
    const double least = static_cast<double>(*timed.link_minimum) / 1e6;
    // The sentences below always print a ratio, so a least time of zero falls back to 1.0 here,
    // where transactions_json leaves null.
    const double ratio = *timed.link_minimum > 0 ? static_cast<double>(timed.duration) /
                                                       static_cast<double>(*timed.link_minimum)
                                                 : 1.0;
    if (clock == platform::ClockMode::virtual_time) {
        return fmt::format("arrival {}: {} exchanges would take {:.3f} ms on a real {}-speed link "
                           "(the link's least: {:.3f} ms, {:.3f}x)",
                           timed.arrival, timed.exchanges, took, speed, least, ratio);
    }
    return fmt::format("arrival {}: {} exchanges took {:.3f} ms; the link's least is {:.3f} ms "
                       "({:.3f}x)",
                       timed.arrival, timed.exchanges, took, least, ratio);
}

} // namespace

// Builds the whole document in memory. Verifier findings go in twice, under each device they
// mention and complete at the top level, so one that mentions no device is not lost. Status values
// are cast to unsigned, so 0xC0000001 appears as 3221225473 and not as a negative number.
json run_report_json(const sim::SessionResult& result, const std::string& scenario) {
    json devices = json::array();
    for (const auto& device : result.devices) {
        // Starting from json::array() makes a device without slots print []; a default-constructed
        // json would print null. The registry below starts from json::object() for the same reason
        // and prints {}.
        json slots = json::array();
        for (const auto& slot : device.slots) {
            slots.push_back(
                {{"slot", slot.slot},
                 {"arrival", slot.arrival},
                 {"source", slot.source},
                 {"offered", slot.offered},
                 {"component_id", slot.component},
                 {"version", slot.version},
                 {"offer_status", optional_json(slot.offer_status)},
                 {"offer_status_name", code_name_json(slot.offer_status, sim::offer_status_name)},
                 {"accepted", slot.accepted},
                 {"reject_reason", optional_json(slot.reject_reason)},
                 {"reject_reason_name",
                  code_name_json(slot.reject_reason, sim::reject_reason_name)},
                 {"packets", slot.packets},
                 {"bytes", slot.bytes},
                 {"records", slot.records},
                 {"payload_bytes", slot.payload_bytes},
                 {"ignored_payload_bytes", slot.ignored_payload_bytes},
                 {"content_status", optional_json(slot.content_status)},
                 {"content_status_name",
                  code_name_json(slot.content_status, sim::content_status_name)},
                 {"flash_verified", optional_json(slot.flash_verified)}});
        }
        json registry = json::object();
        for (const auto& [name, value] : device.registry) {
            registry[name] = value;
        }
        json verifier = json::array();
        for (const auto& finding : result.verifier) {
            if (concerns(finding, device)) {
                verifier.push_back(finding_json(finding));
            }
        }
        // Takes the revision from the read after the update, and is null in exactly the cases
        // where versions_after is null.
        const auto revision = [](const std::optional<sim::FirmwareVersionsRead>& read) {
            return read && NT_SUCCESS(read->status) ? json(read->protocol_revision) : json(nullptr);
        };
        devices.push_back({{"name", device.name},
                           {"instance_id", device.instance_id},
                           {"vendor_id", device.attributes.vendor_id},
                           {"product_id", device.attributes.product_id},
                           {"version_number", device.attributes.version_number},
                           {"image_directory", device.image_directory},
                           {"add_status", static_cast<std::uint32_t>(device.add_status)},
                           {"add_status_name", ntstatus_name_json(device.add_status)},
                           {"arrivals", device.arrivals},
                           {"reset", device.reset},
                           {"surprise_removed", device.surprise_removed},
                           {"protocol_revision", revision(device.versions_after)},
                           {"versions_before", versions_json(device.versions_before)},
                           {"versions_after", versions_json(device.versions_after)},
                           {"slots", std::move(slots)},
                           {"link", link_json(device.link)},
                           {"transactions", transactions_json(device)},
                           {"registry", std::move(registry)},
                           {"verifier", std::move(verifier)},
                           {"problems", device.problems},
                           {"notes", device.notes},
                           {"protocol_errors", device.protocol_errors}});
    }
    // The full list, without the per-device filter used above.
    json verifier = json::array();
    for (const auto& finding : result.verifier) {
        verifier.push_back(finding_json(finding));
    }
    return {{"scenario", scenario},
            {"time", result.clock == platform::ClockMode::virtual_time ? "virtual" : "real"},
            {"devices", std::move(devices)},
            {"verifier", std::move(verifier)},
            {"complete", result.complete()},
            {"interrupted", result.interrupted},
            {"elapsed_ms", milliseconds(result.elapsed)}};
}

// Writes one block per device, then the verifier's findings, the elapsed time and a closing
// verdict. The labels are padded by hand so that values start in the same column; a new label has
// to fit that width.
std::string run_report_text(const sim::SessionResult& result, const std::string& scenario,
                            std::string_view command) {
    std::string out =
        fmt::format("hidcfu {}: {} ({} time)\n", command, printable(scenario),
                    result.clock == platform::ClockMode::virtual_time ? "virtual" : "real");
    // Totals over all slots of all devices for the rate at the end. Stream times are added even if
    // they overlapped: two slots of 1 MiB in one second each count as 2 MiB in two seconds, so the
    // line shows 1024.0 KiB/s.
    std::uint64_t streamed = 0;
    sim::Nanos stream_time = 0;
    for (const auto& device : result.devices) {
        out += fmt::format("\ndevice {}: vendor 0x{:04X} product 0x{:04X} version 0x{:04X}\n",
                           printable(device.name), device.attributes.vendor_id,
                           device.attributes.product_id, device.attributes.version_number);
        out += fmt::format("  instance   {}\n", device.instance_id);
        out += fmt::format("  images     {}\n", device.image_directory.empty()
                                                    ? "(none)"
                                                    : printable(device.image_directory));
        out += fmt::format("  before     {}\n", versions_text(device.versions_before));
        for (const auto& slot : device.slots) {
            // The arrival is named only from the second one on.
            out += fmt::format("  slot {}     {}{}\n", slot.slot, slot_text(slot),
                               slot.arrival > 1 ? fmt::format(" (arrival {})", slot.arrival) : "");
            streamed += slot.bytes;
            stream_time += slot.stream_time;
        }
        if (device.slots.empty()) {
            out += "  slots      no offer image found for the device\n";
        }
        // Transactions are shown only for a device with a link, since their wording needs its
        // speed; the JSON lists them either way.
        if (device.link) {
            out += fmt::format("  link       {}\n", link_text(*device.link));
            for (const auto& timed : device.transactions) {
                out += fmt::format("  link time  {}\n",
                                   transaction_text(timed, *device.link, result.clock));
            }
        }
        std::string after = versions_text(device.versions_after);
        if (device.reset) {
            after += " (after a reset and a new arrival)";
        }
        out += fmt::format("  after      {}\n", after);
        if (!device.registry.empty()) {
            std::string values;
            for (const auto& [name, value] : device.registry) {
                // Prefix matches, so names with a suffix count too. IDs get two hex digits and
                // versions eight, the width being passed as a format argument: an ID of 5 prints
                // as 0x05, a version of 0x10002 as 0x00010002. Other values print in decimal.
                const bool hex =
                    name.starts_with("ComponentID") || name.starts_with("ComponentVersion");
                values += fmt::format(
                    "{}{}={}", values.empty() ? "" : " ", name,
                    hex ? fmt::format("0x{:0{}X}", value, name.starts_with("ComponentID") ? 2 : 8)
                        : std::to_string(value));
            }
            out += fmt::format("  registry   {}\n", values);
        }
        for (const auto& note : device.notes) {
            out += fmt::format("  note       {}\n", printable(note));
        }
        for (const auto& error : device.protocol_errors) {
            out += fmt::format("  device saw {}\n", printable(error));
        }
        // An empty problem list is what counts as success for a device; otherwise each problem
        // gets its own outcome line.
        if (device.problems.empty()) {
            out += "  outcome    update complete\n";
        }
        for (const auto& problem : device.problems) {
            out += fmt::format("  outcome    {}\n", printable(problem));
        }
    }
    out += "\n";
    if (result.verifier.empty()) {
        out += "verifier: no findings\n";
    } else {
        out += fmt::format("verifier: {} finding(s)\n", result.verifier.size());
        for (const auto& finding : result.verifier) {
            out += fmt::format("  {}: {} (at {})\n", wdf::verifier::kind_name(finding.kind),
                               printable(finding.what), printable(finding.where));
        }
    }
    out += fmt::format("elapsed {:.3f} ms", milliseconds(result.elapsed));
    if (const auto rate = rate_text(streamed, stream_time); !rate.empty()) {
        out += fmt::format(", {} bytes streamed at {}", streamed, rate);
    }
    out += "\n";
    // Checked before complete() and returns early, so an interrupted run gets neither of the
    // verdicts below. The JSON reports the two as separate keys instead.
    if (result.interrupted) {
        out += "result: interrupted: every device still busy was taken out as a removal would "
               "take it\n";
        return out;
    }
    out += result.complete() ? "result: every accepted payload was committed intact\n"
                             : "result: the update did not complete\n";
    return out;
}

} // namespace hidcfu::tools
