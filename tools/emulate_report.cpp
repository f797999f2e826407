/*
 * Renders one emulator result twice, as a JSON document and as indented text. Both renderings walk
 * the devices in the same order and go from a device to its offers, content statuses and
 * components, so a field added to one may belong in the other too. A device's position in that
 * list matters: with a component id it forms the key under which the path of a flash dump is
 * looked up. The helpers keep no state, and an image is hashed afresh for each report.
 */
#include "tools/emulate_report.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "sim/cfu_protocol.h"
#include "tools/status_names.h"

namespace hidcfu::tools {

namespace {

using nlohmann::json;

// An absent value becomes JSON null and its key stays in the object, so scripts need not test for
// missing keys. Both branches are spelled as json because the conditional operator needs one
// common type.
template <typename T> json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json offer_json(const sim::OfferRecord& offer) {
    // The status is a raw byte, so the enumerator is cast to compare with it. The reason is passed
    // on for a reject only; with any other status reject_reason is null, whatever byte the record
    // holds there.
    const bool rejected = offer.status == static_cast<std::uint8_t>(sim::OfferStatus::reject);
    const auto reason = rejected ? std::optional<std::uint8_t>(offer.reason) : std::nullopt;
    return {{"arrival", offer.arrival},
            {"component_id", offer.component},
            {"version", offer.version},
            {"flags", offer.flags},
            {"status", offer.status},
            {"status_name", code_name_json(offer.status, sim::offer_status_name)},
            {"reject_reason", optional_json(reason)},
            {"reject_reason_name", code_name_json(reason, sim::reject_reason_name)}};
}

// The image from its first written address to its last; the dump and its
// hash show bytes no packet wrote as erased flash (0xFF).
json flash_json(const std::optional<sim::FlashImage>& flash, const std::string* dump) {
    // A component without a committed image gets null in place of the whole object, so a reader
    // must test for that before it looks up the hash.
    if (!flash) {
        return nullptr;
    }
    // The runs give the place and length of what was written, not the bytes. They are the one way
    // to tell a written 0xFF from the filler between two runs, which look alike in the dump and
    // the hash.
    json runs = json::array();
    for (const auto& run : flash->runs()) {
        runs.push_back({{"start_address", run.start_address}, {"bytes", run.bytes.size()}});
    }
    return {{"start_address", flash->start_address()},
            {"end_address", flash->end_address()},
            {"bytes", flash->size()},
            {"runs", runs},
            {"sha256", sha256_hex(flash->dump())},
            {"dump", dump ? json(*dump) : json(nullptr)}};
}

// The pointer leads into the caller's map, so it holds only while that entry exists. Null means no
// dump path is recorded for this device and component.
const std::string* dump_of(const FlashDumps& dumps, std::size_t device, std::uint8_t component) {
    const auto found = dumps.find({device, component});
    return found == dumps.end() ? nullptr : &found->second;
}

std::string offer_text(const sim::OfferRecord& offer) {
    std::string text = fmt::format("arrival {}: component 0x{:02X} version 0x{:08X}", offer.arrival,
                                   offer.component, offer.version);
    // Zero flags are left out to keep the usual line short; the JSON form gives them even when
    // zero.
    if (offer.flags != 0) {
        text += fmt::format(" flags 0x{:02X}", offer.flags);
    }
    text += fmt::format(": {}", sim::offer_status_name(offer.status));
    if (offer.status == static_cast<std::uint8_t>(sim::OfferStatus::reject)) {
        text += fmt::format(" ({})", sim::reject_reason_name(offer.reason));
    }
    return text;
}

} // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // Sized for the largest digest the library can produce; the call sets size to the bytes really
    // used, 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A return other than 1 is a failed digest. It yields an empty string, not an exception, so
    // the rest of the report still gets built.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits per byte keep the leading zero: 0x0A gives "0a". Without the padding the text
        // could fall short of 64 digits and match no other tool's hash.
        text += fmt::format("{:02x}", digest[i]);
    }
    return text;
}

// Builds from the inside out: each inner list is complete before it is copied into its device. The
// json type sorts object keys by name, so the order written here is not the order printed.
nlohmann::json emulate_report_json(const sim::EmulatorResult& result, const std::string& scenario,
                                   const FlashDumps& dumps) {
    json devices = json::array();
    // Counted by index because dump_of needs the device's position as half of its key.
    for (std::size_t i = 0; i < result.devices.size(); ++i) {
        const auto& device = result.devices[i];
        const auto& summary = device.summary;
        // Started as an explicit array so that a device without offers shows [] and not null,
        // which is what a default json value would print. The other lists do the same.
        json offers = json::array();
        for (const auto& offer : summary.offers_judged) {
            offers.push_back(offer_json(offer));
        }
        json statuses = json::array();
        for (const auto& [status, packets] : summary.content_statuses) {
            // "name" came first; "status_name" is the key every other status has.
            const json name = code_name_json(status, sim::content_status_name);
            statuses.push_back(
                {{"status", status}, {"name", name}, {"status_name", name}, {"packets", packets}});
        }
        json components = json::array();
        for (const auto& component : summary.components) {
            components.push_back(
                {{"component_id", component.id},
                 {"version", component.version},
                 {"pending_version", optional_json(component.pending_version)},
                 {"offers", component.offers},
                 {"accepted_offers", component.accepted_offers},
                 {"packets", component.packets},
                 {"bytes", component.bytes},
                 {"flash", flash_json(component.committed, dump_of(dumps, i, component.id))}});
        }
        devices.push_back({{"name", device.name},
                           {"unique_id", device.unique_id},
                           {"vendor_id", device.attributes.vendor_id},
                           {"product_id", device.attributes.product_id},
                           {"version_number", device.attributes.version_number},
                           {"arrivals", device.arrivals},
                           {"resets", device.resets},
                           {"surprise_removed", device.surprise_removed},
                           {"done", device.done},
                           {"version_reads", summary.version_reads},
                           {"offer_reports", summary.offer_reports},
                           {"offers", offers},
                           {"content_packets", summary.content_packets},
                           {"content_bytes", summary.content_bytes},
                           {"content_statuses", statuses},
                           {"components", components},
                           {"problems", device.problems},
                           {"protocol_errors", summary.protocol_errors}});
    }
    // elapsed_ms keeps at most three decimals: an elapsed value of 1234567 is first cut to 1234,
    // then divided to 1.234.
    return {{"scenario", scenario},
            {"stopped", result.stopped},
            {"elapsed_ms", static_cast<double>(result.elapsed / 1000) / 1000.0},
            {"devices", devices}};
}

std::string emulate_report_text(const sim::EmulatorResult& result, const std::string& scenario,
                                const FlashDumps& dumps) {
    std::string text = fmt::format("hidcfu emulate: {}{}\n", scenario,
                                   result.stopped ? " (stopped before every device was done)" : "");
    for (std::size_t i = 0; i < result.devices.size(); ++i) {
        const auto& device = result.devices[i];
        const auto& summary = device.summary;
        // The last two fields print only when there is something to tell, so a line that ends
        // after the resets means the device was done and stayed attached. One arrival and two
        // resets read "1 arrival, 2 resets".
        text += fmt::format(
            "{} {:04x}:{:04x} version 0x{:04X} ({}): {} arrival{}, {} reset{}{}{}\n", device.name,
            device.attributes.vendor_id, device.attributes.product_id,
            device.attributes.version_number, device.unique_id, device.arrivals,
            device.arrivals == 1 ? "" : "s", device.resets, device.resets == 1 ? "" : "s",
            device.surprise_removed ? ", removed mid-stream" : "", device.done ? "" : ", not done");
        text += fmt::format("  version reads: {}, offer-channel reports: {}\n",
                            summary.version_reads, summary.offer_reports);
        for (const auto& offer : summary.offers_judged) {
            text += "  offer " + offer_text(offer) + "\n";
        }
        // This line is left open: each content status adds "; name count" to it, and the newline
        // follows after the loop, even when there are no statuses.
        text += fmt::format("  content: {} packets, {} bytes", summary.content_packets,
                            summary.content_bytes);
        for (const auto& [status, packets] : summary.content_statuses) {
            text += fmt::format("; {} {}", sim::content_status_name(status), packets);
        }
        text += "\n";
        for (const auto& component : summary.components) {
            text +=
                fmt::format("  component 0x{:02X} runs 0x{:08X}", component.id, component.version);
            if (component.pending_version) {
                text += fmt::format(" (0x{:08X} after a reset)", *component.pending_version);
            }
            if (const auto& flash = component.committed) {
                // The parenthesis opened here is closed just before the hash, so that the number
                // of runs can go inside it, as in "(4096 bytes in 2 runs)".
                text += fmt::format(": flash 0x{:08X}-0x{:08X} ({} bytes", flash->start_address(),
                                    flash->end_address(), flash->size());
                // A single run has no gaps, so it goes unmentioned; a higher count warns that part
                // of the hashed range is filler.
                if (flash->runs().size() > 1) {
                    text += fmt::format(" in {} runs", flash->runs().size());
                }
                text += fmt::format(") sha256 {}", sha256_hex(flash->dump()));
                if (const std::string* dump = dump_of(dumps, i, component.id)) {
                    text += ", written to " + *dump;
                }
            } else {
                text += ": no image written";
            }
            text += "\n";
        }
        for (const auto& problem : device.problems) {
            text += "  problem: " + problem + "\n";
        }
        for (const auto& error : summary.protocol_errors) {
            text += "  protocol error: " + error + "\n";
        }
    }
    return text;
}

} // namespace hidcfu::tools
