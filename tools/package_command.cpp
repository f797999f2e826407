// hidcfu package build | list | check | extract: the image package
// ZKCFUDAT.DAT. Everything but build answers from the driver's own loader
// (package_check.h).
//
// The --json shapes, which scripts may rely on (offsets are file offsets):
//   item     {"name", "file_name", "offset" (of its head), "length", "used"}
//            "used" is false for an item the lookup never finds (an earlier
//            item has its name)
//   refusal  {"step", "field", "offset", "value", "limit", "message"} or null
//   list     {"file", "size", "header": {"magic", "magic_ok", "total_length",
//            "device_count", "set_count"} or null,
//            "devices": [{"index", "offset", "low_id", "high_id", "any_device",
//            "set_index", "reached"}], "missing_devices",
//            "sets": [{"index", "offset", "data_offset", "data_length",
//            "status": "loaded" | "refused" | "unused" | "unreached",
//            "items": [item], "refusal"}], "missing_sets", "refusal"}
//   slot     {"slot", "offer_item", "payload_item" (indexes into "items", or
//            null), "component_id", "version_raw", "packets", "data_bytes"
//            (null when not known), "summary"}: what the slot load would take
//            from the package, before any file of the image directory
//   check --device
//            {"file", "device", "package", "device_entry", "set",
//            "items": [item], "slots": [slot], "notes": [text], "refusal"}
//   check    {"file", "package" (every reached entry gets its set),
//            "entries": [{"entry", "low_id", "high_id", "reached", "device"
//            (the id checked), "package", "device_entry", "set", "items",
//            "refusal"}], "refusal"}
#include <algorithm>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/offer.h"
#include "formats/package_writer.h"
#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/json_output.h"
#include "tools/manifest.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/package_check.h"
#include "tools/package_format.h"
#include "tools/payload_stream.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using formats::kAnyDeviceLowId;
using formats::kMaxPackageSize;
using formats::kOfferSize;
using formats::kPackageHeaderSize;
using formats::kPackageMagic;
using formats::OfferFields;
using formats::PackageSet;
using nlohmann::json;

struct BuildOptions {
    std::string manifest;
    std::string output;
};

struct ListOptions {
    std::string file;
    bool json = false;
};

// An empty device means that none was given, and run_check then goes through the whole device
// table.
struct CheckOptions {
    std::string file;
    std::string device;
    bool json = false;
};

struct ExtractOptions {
    std::string file;
    std::string device;
    std::string output;
};

// Encodes the manifest in memory and has the driver's loader accept the result before writing.
// Each device entry is tried with an id that reaches it, so a range hidden behind earlier entries
// fails the build just as a refused set does.
int run_build(const BuildOptions& options) {
    const OutputFile output("--output", options.output);
    BuiltPackage built = load_manifest(options.manifest);
    // The file's offsets are 32 bits wide; a larger package is the
    // manifest's fault, so it is refused before anything is laid out.
    if (std::uint64_t size = formats::package_size(built.layout); size > kMaxPackageSize) {
        throw ToolError(fmt::format("{}: the package would be {} bytes, and an image package "
                                    "holds at most {} bytes (4 GiB - 1); nothing written",
                                    options.manifest, size, kMaxPackageSize));
    }
    // Must follow the size check above, since the offsets inside the encoded file are 32 bits
    // wide.
    std::vector<std::uint8_t> file = formats::encode_package(built.layout);
    // Every device entry must lead the driver's loader to its set with all
    // of the set's items, or the file is not written at all.
    PackageListing listing = list_package(file);
    for (std::size_t entry = 0; entry < built.layout.devices.size(); ++entry) {
        std::optional<std::uint32_t> id = device_id_for_entry(listing, entry);
        std::uint32_t set = built.layout.devices[entry].set_index;
        // An unreachable entry gets a default verdict, which is not loaded and has no refusal.
        // That is what selects the "no device reaches the entry" text in the message below.
        PackageVerdict verdict = id ? check_package(file, *id) : PackageVerdict{};
        // A successful load is not enough: it must have chosen the set the manifest gave this
        // entry, and the loader's walk must find as many items as were laid out. An empty
        // set_index compares unequal to any set.
        if (!id || !verdict.loaded || verdict.set_index != set ||
            verdict.items.size() != built.layout.sets[set].items.size()) {
            throw ToolError(fmt::format(
                "{}: devices[{}]: the driver would not load set {} from the package built: {}; "
                "nothing written",
                options.manifest, entry, set,
                verdict.refusal ? describe_refusal(*verdict.refusal)
                                : std::string("no device reaches the entry")));
        }
    }
    // Comes after the last check, so a package that fails for one entry is not written for the
    // others either.
    output.write(file);
    std::size_t items = 0;
    for (const PackageSet& set : built.layout.sets) {
        items += set.items.size();
    }
    output.report_stream() << fmt::format("{}: {} bytes, {} device entries, {} sets, {} items\n",
                                          options.output, file.size(), built.layout.devices.size(),
                                          built.layout.sets.size(), items);
    for (const std::string& note : built.notes) {
        output.report_stream() << "note: " << note << "\n";
    }
    return exit_ok;
}

// LowId 0 has to be tested first. An entry with both ids 0 matches every device, and the test for
// equal ids would show it as the single device 0.
std::string device_range(std::uint32_t low, std::uint32_t high) {
    if (low == kAnyDeviceLowId) {
        return "any device";
    }
    if (low == high) {
        return format_device_id(low);
    }
    return fmt::format("{}-{}", format_device_id(low), format_device_id(high));
}

// What the slot load would take from the package for each slot, and what
// the transaction would do with it.
struct SlotSummary {
    std::size_t slot = 0;
    // Offer and payload are indexes into the verdict's items, not slot numbers, and stay empty
    // when the package has no such item. The JSON output passes them on as they are.
    std::optional<std::size_t> offer;
    std::optional<std::size_t> payload;
    std::optional<OfferFields> fields; // when the offer has its 16 bytes
    // Set whenever the package has the payload, even if the offer is missing or too short, so
    // packet counts can be known for a slot that has no offer fields.
    std::optional<PayloadAnalysis> stream;
    std::string text; // one line for people
};

// Fills one summary per slot from the indexes check_package found. The text for a slot with
// neither or just one of its items is settled first; a slot with both gets its text at the end,
// once the offer is decoded and the payload analysed. Expects a loaded verdict, because the
// indexes refer to its items.
std::vector<SlotSummary> summarise_slots(const PackageVerdict& verdict) {
    std::vector<SlotSummary> slots;
    for (std::size_t slot = 0; slot < verdict.slot_offers.size(); ++slot) {
        SlotSummary summary;
        summary.slot = slot;
        summary.offer = verdict.slot_offers[slot];
        summary.payload = verdict.slot_payloads[slot];
        std::string offer_name = fmt::format("offer{}.dat", slot);
        std::string payload_name = fmt::format("payload{}.dat", slot);
        if (!summary.offer && !summary.payload) {
            summary.text = "nothing in the package";
        } else if (!summary.payload) {
            summary.text = fmt::format("{} without {}: the slot loads only if the image "
                                       "directory holds {}",
                                       offer_name, payload_name, payload_name);
        } else if (!summary.offer) {
            summary.text = fmt::format("{} without {}: the slot loads only if the image "
                                       "directory holds {}",
                                       payload_name, offer_name, offer_name);
        }
        if (summary.offer) {
            const std::vector<std::uint8_t>& offer = verdict.items[*summary.offer].data;
            // The fixed-size span below needs kOfferSize bytes to exist. A shorter offer leaves
            // fields empty, which later selects the "never offered" text; from a longer one just
            // the first kOfferSize bytes are decoded.
            if (offer.size() >= kOfferSize) {
                summary.fields = formats::decode_offer(
                    std::span<const std::uint8_t, kOfferSize>(offer.data(), kOfferSize));
            }
        }
        if (summary.payload) {
            summary.stream = analyse_payload(verdict.items[*summary.payload].data);
        }
        if (summary.offer && summary.payload) {
            if (!summary.fields) {
                summary.text =
                    fmt::format("{} holds {} bytes, fewer than the {} of an offer: the "
                                "slot is never offered",
                                offer_name, verdict.items[*summary.offer].data.size(), kOfferSize);
            } else {
                summary.text =
                    fmt::format("offer for component 0x{:02x} version 0x{:08x}; ",
                                summary.fields->component_id, summary.fields->version_raw);
                // stream has a value here because the enclosing condition requires a payload, and
                // every payload was analysed above. A payload that would not stream contributes
                // its reason in place of the counts.
                if (summary.stream->outcome == StreamOutcome::streamed) {
                    summary.text +=
                        fmt::format("payload of {} records, {} bytes in {} packets from 0x{:08x}",
                                    summary.stream->records.size(), summary.stream->data_bytes,
                                    summary.stream->packets.size(), summary.stream->first_address);
                } else {
                    summary.text += "payload: " + summary.stream->outcome_reason;
                }
            }
        }
        slots.push_back(std::move(summary));
    }
    return slots;
}

// Items no slot load ever asks for.
std::vector<std::string> unused_item_notes(const PackageVerdict& verdict) {
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < verdict.items.size(); ++i) {
        bool asked = false;
        for (std::size_t slot = 0; slot < verdict.slot_offers.size(); ++slot) {
            // An empty optional compares unequal to every index, so a slot without an item does
            // not claim item 0.
            asked = asked || verdict.slot_offers[slot] == i || verdict.slot_payloads[slot] == i;
        }
        // A later item of the same name is left out because the item list already marks it as
        // never used. An "OFFER0" that comes first gets no note, since the driver's lookup finds
        // it for slot 0 whatever its case.
        if (!asked && verdict.items[i].first_of_name) {
            notes.push_back(fmt::format("'{}.dat' is no image the driver asks for (it asks for "
                                        "offer0-2 and payload0-2)",
                                        shown_name(verdict.items[i].name)));
        }
    }
    return notes;
}

// Value and limit are given as raw numbers for scripts, while the message carries the same facts
// in words. A missing refusal becomes null, so the key is present in either case.
json refusal_json(const std::optional<PackageRefusal>& refusal) {
    if (!refusal) {
        return nullptr;
    }
    return {{"step", refusal->step},     {"field", refusal->field},
            {"offset", refusal->offset}, {"value", refusal->value},
            {"limit", refusal->limit},   {"message", describe_refusal(*refusal)}};
}

// file_name is the item's own name with ".dat" added, not the name extraction would choose: for an
// item "OFFER0" it is "OFFER0.dat", while extract writes "offer0.dat".
json items_json(const std::vector<LoadedItem>& items) {
    json out = json::array();
    for (const LoadedItem& item : items) {
        out.push_back({{"name", to_utf8(item.name)},
                       {"file_name", to_utf8(item.name) + ".dat"},
                       {"offset", item.offset},
                       {"length", item.data.size()},
                       {"used", item.first_of_name}});
    }
    return out;
}

// Builds the part that a check of one device and a check of all entries have in common; the
// callers add their own keys to the object. Optional values become null instead of being dropped.
json verdict_json(const PackageVerdict& verdict) {
    json out = {{"package", verdict.loaded}};
    out["device_entry"] = verdict.device_entry ? json(*verdict.device_entry) : json(nullptr);
    out["set"] = verdict.set_index ? json(*verdict.set_index) : json(nullptr);
    out["items"] = items_json(verdict.items);
    out["refusal"] = refusal_json(verdict.refusal);
    json slots = json::array();
    // A refused verdict has no items to summarise, and its slots would read as "nothing in the
    // package". It gets an empty array instead.
    if (verdict.loaded) {
        for (const SlotSummary& slot : summarise_slots(verdict)) {
            json entry = {{"slot", slot.slot}, {"summary", slot.text}};
            entry["offer_item"] = slot.offer ? json(*slot.offer) : json(nullptr);
            entry["payload_item"] = slot.payload ? json(*slot.payload) : json(nullptr);
            // The null cases differ within a slot: an offer shorter than an offer record has an
            // offer_item but no component_id or version_raw, while packets and data_bytes depend
            // on the payload alone.
            entry["component_id"] = slot.fields ? json(slot.fields->component_id) : json(nullptr);
            entry["version_raw"] = slot.fields ? json(slot.fields->version_raw) : json(nullptr);
            entry["packets"] = slot.stream ? json(slot.stream->packets.size()) : json(nullptr);
            entry["data_bytes"] = slot.stream ? json(slot.stream->data_bytes) : json(nullptr);
            slots.push_back(entry);
        }
    }
    out["slots"] = slots;
    out["notes"] = unused_item_notes(verdict);
    return out;
}

void print_items(const std::vector<LoadedItem>& items, const char* indent) {
    for (const LoadedItem& item : items) {
        std::cout << fmt::format("{}{:<15}  {:>8} bytes  head at 0x{:x}{}\n", indent,
                                 shown_name(item.name), item.data.size(), item.offset,
                                 item.first_of_name ? ""
                                                    : "  (never used: an earlier item has this "
                                                      "name, and the driver finds the first)");
    }
}

// Expects a verdict that came from check_package: a loaded one has its set_index and a refused one
// has its refusal, and each is dereferenced without a test. A default PackageVerdict has neither
// and must not be passed.
void print_verdict(const PackageVerdict& verdict, const char* indent) {
    if (verdict.loaded) {
        std::cout << fmt::format("{}set {}: {} item{}, {} bytes of data at 0x{:x}\n", indent,
                                 *verdict.set_index, verdict.items.size(),
                                 verdict.items.size() == 1 ? "" : "s", verdict.set_data_length,
                                 verdict.set_data_offset);
        // The temporary string with the deeper indent lives until the call returns, so the pointer
        // into it stays valid while the items are printed.
        print_items(verdict.items, (std::string(indent) + "  ").c_str());
        for (const SlotSummary& slot : summarise_slots(verdict)) {
            std::cout << fmt::format("{}  slot {}: {}\n", indent, slot.slot, slot.text);
        }
        for (const std::string& note : unused_item_notes(verdict)) {
            std::cout << fmt::format("{}  note: {}\n", indent, note);
        }
    } else {
        std::cout << fmt::format("{}no package: {}: {}\n", indent, verdict.refusal->step,
                                 describe_refusal(*verdict.refusal));
    }
}

// Hands the bytes back as well as the listing, because the check command runs the loader over the
// same bytes again.
PackageListing read_listing(const std::string& file, std::vector<std::uint8_t>& bytes) {
    // Stands outside the try block so that errors from reading the file pass through unchanged.
    // Those from list_package concern just the content, so the file's name is put in front of
    // them.
    bytes = read_file(file, kPackageInput);
    try {
        return list_package(bytes);
    } catch (const ToolError& error) {
        throw ToolError(fmt::format("{}: {}", file, error.what()));
    }
}

// Returns exit_ok even for a package that no device can use, since showing what is wrong is the
// purpose of a listing. A script that needs a yes or no has the exit status of check.
int run_list(const ListOptions& options) {
    std::vector<std::uint8_t> bytes;
    PackageListing listing = read_listing(options.file, bytes);

    if (options.json) {
        json out = {{"file", options.file}, {"size", listing.file_size}};
        if (listing.header_present) {
            out["header"] = {{"magic", listing.magic},
                             {"magic_ok", listing.magic == kPackageMagic},
                             {"total_length", listing.total_length},
                             {"device_count", listing.device_count},
                             {"set_count", listing.set_count}};
        } else {
            out["header"] = nullptr;
        }
        json devices = json::array();
        for (std::size_t i = 0; i < listing.devices.size(); ++i) {
            const ListedDevice& device = listing.devices[i];
            devices.push_back({{"index", i},
                               {"offset", device.offset},
                               {"low_id", device.low_id},
                               {"high_id", device.high_id},
                               {"any_device", device.low_id == kAnyDeviceLowId},
                               {"set_index", device.set_index},
                               {"reached", device_id_for_entry(listing, i).has_value()}});
        }
        out["devices"] = devices;
        out["missing_devices"] = listing.missing_devices;
        json sets = json::array();
        for (std::size_t i = 0; i < listing.sets.size(); ++i) {
            const ListedSet& set = listing.sets[i];
            json entry = {{"index", i},
                          {"offset", set.offset},
                          {"data_offset", set.data_offset},
                          {"data_length", set.data_length}};
            // A set without a verdict has two possible reasons. If the whole load was refused, no
            // set was tried and the status is "unreached"; otherwise no reachable entry names this
            // set and it is "unused".
            if (!set.verdict) {
                entry["status"] = listing.refusal ? "unreached" : "unused";
                entry["items"] = json::array();
                entry["refusal"] = nullptr;
            } else {
                entry["status"] = set.verdict->loaded ? "loaded" : "refused";
                entry["items"] = items_json(set.verdict->items);
                entry["refusal"] = refusal_json(set.verdict->refusal);
            }
            sets.push_back(entry);
        }
        out["sets"] = sets;
        out["missing_sets"] = listing.missing_sets;
        out["refusal"] = refusal_json(listing.refusal);
        print_json(out);
        return exit_ok;
    }

    std::cout << fmt::format("{}: {} bytes\n", options.file, listing.file_size);
    if (!listing.header_present) {
        std::cout << fmt::format("header: missing (a package starts with {} bytes)\n",
                                 kPackageHeaderSize);
    } else {
        std::cout << fmt::format("header: Magic 0x{:08x}{}, TotalLength {}, DeviceCount {}, "
                                 "SetCount {}\n",
                                 listing.magic,
                                 listing.magic == kPackageMagic ? " (\"MDKZ\")" : " (not \"MDKZ\")",
                                 listing.total_length, listing.device_count, listing.set_count);
    }
    // Counts the entries that were read, not the stored DeviceCount. A count of 5 with two entries
    // past the end prints 3 here and "2 more entries" after the list.
    std::cout << fmt::format("devices: {}\n", listing.devices.size());
    for (std::size_t i = 0; i < listing.devices.size(); ++i) {
        const ListedDevice& device = listing.devices[i];
        bool reached = device_id_for_entry(listing, i).has_value();
        std::cout << fmt::format("  [{}] at 0x{:x}: {} -> set {}{}\n", i, device.offset,
                                 device_range(device.low_id, device.high_id), device.set_index,
                                 reached ? "" : "  (never reached: no device id gets this far)");
    }
    if (listing.missing_devices != 0) {
        std::cout << fmt::format("  {} more entries pass the end of the file\n",
                                 listing.missing_devices);
    }
    std::cout << fmt::format("sets: {}\n", listing.sets.size());
    for (std::size_t i = 0; i < listing.sets.size(); ++i) {
        const ListedSet& set = listing.sets[i];
        std::cout << fmt::format("  [{}] at 0x{:x}: {} bytes of items at 0x{:x}\n", i, set.offset,
                                 set.data_length, set.data_offset);
        // Makes the same distinction as the JSON status. The refusal itself is printed once, after
        // all sets, which is what "(below)" refers to.
        if (!set.verdict && listing.refusal) {
            std::cout << "    not loaded: the load ends before it reaches any set (below)\n";
        } else if (!set.verdict) {
            std::cout << "    no device entry leads here: the driver never reads this set\n";
        } else if (set.verdict->loaded) {
            print_items(set.verdict->items, "    ");
        } else {
            std::cout << fmt::format("    refused: {}\n", describe_refusal(*set.verdict->refusal));
        }
    }
    if (listing.missing_sets != 0) {
        std::cout << fmt::format("  {} more entries pass the end of the file\n",
                                 listing.missing_sets);
    }
    if (listing.refusal) {
        std::cout << fmt::format("no device gets a package: {}: {}\n", listing.refusal->step,
                                 describe_refusal(*listing.refusal));
    }
    return exit_ok;
}

// Answers for one device. The bytes have already passed through read_listing, so a file that is no
// package has been reported with its name before this point.
int check_device(const CheckOptions& options, const std::vector<std::uint8_t>& bytes) {
    std::uint32_t id = parse_device_id(options.device, "--device");
    PackageVerdict verdict = check_package(bytes, id);
    if (options.json) {
        json out = verdict_json(verdict);
        out["file"] = options.file;
        out["device"] = format_device_id(id);
        print_json(out);
    } else {
        std::cout << fmt::format("{}: device {}", options.file, format_device_id(id));
        // Printed for a refused load too, if the refusal came after the match. It tells a device
        // that no entry matches from one whose set is broken.
        if (verdict.device_entry) {
            std::cout << fmt::format(" matches device entry {}", *verdict.device_entry);
        }
        std::cout << "\n";
        print_verdict(verdict, "  ");
    }
    return verdict.loaded ? exit_ok : exit_negative;
}

// Without a device: every device entry, each for the devices it decides.
int check_entries(const CheckOptions& options, const std::vector<std::uint8_t>& bytes,
                  const PackageListing& listing) {
    // The loop below can only clear this flag, so the cases in which it runs no load must start as
    // false. Unreached entries do not clear it, as no device depends on them: of three entries
    // with the second unreached, two successful loads make the result true.
    bool every_device_served = !listing.refusal && !listing.devices.empty();
    json entries = json::array();
    if (!options.json) {
        std::cout << fmt::format("{}: {} device entr{}\n", options.file, listing.devices.size(),
                                 listing.devices.size() == 1 ? "y" : "ies");
    }
    // Runs no load when the listing was refused: each entry would fail with that same refusal,
    // which is reported once after the loop.
    for (std::size_t i = 0; i < listing.devices.size() && !listing.refusal; ++i) {
        const ListedDevice& device = listing.devices[i];
        std::optional<std::uint32_t> id = device_id_for_entry(listing, i);
        std::optional<PackageVerdict> verdict;
        if (id) {
            // Checked again for each entry rather than taken from the listing, which holds one
            // verdict per set and has none for an entry whose SetIndex names no listed set. Here
            // such an entry shows its own refusal.
            verdict = check_package(bytes, *id);
            every_device_served = every_device_served && verdict->loaded;
        }
        if (options.json) {
            json entry = verdict ? verdict_json(*verdict) : json{{"package", false}};
            entry["entry"] = i;
            entry["low_id"] = device.low_id;
            entry["high_id"] = device.high_id;
            entry["reached"] = id.has_value();
            entry["device"] = id ? json(format_device_id(*id)) : json(nullptr);
            entries.push_back(entry);
            continue;
        }
        // Leaves the line open; it is finished either by the "never reached" text or by the id
        // used for the check.
        std::cout << fmt::format("  [{}] {}:", i, device_range(device.low_id, device.high_id));
        if (!verdict) {
            std::cout << " never reached: no device id gets this far\n";
            continue;
        }
        std::cout << fmt::format(" (checked as device {})\n", format_device_id(*id));
        print_verdict(*verdict, "    ");
    }
    if (options.json) {
        json out = {{"file", options.file},
                    {"package", every_device_served},
                    {"entries", entries},
                    {"refusal", refusal_json(listing.refusal)}};
        print_json(out);
    } else if (listing.refusal) {
        std::cout << fmt::format("  no device gets a package: {}: {}\n", listing.refusal->step,
                                 describe_refusal(*listing.refusal));
    } else if (listing.devices.empty()) {
        std::cout << "  no device gets a package: the device table is empty\n";
    }
    return every_device_served ? exit_ok : exit_negative;
}

int run_check(const CheckOptions& options) {
    std::vector<std::uint8_t> bytes;
    // The listing is read even when a device is given and check_device does not use it. Doing so
    // first rejects input that is no package and adds the file's name to that error.
    PackageListing listing = read_listing(options.file, bytes);
    if (!options.device.empty()) {
        return check_device(options, bytes);
    }
    return check_entries(options, bytes, listing);
}

// The file an item becomes. The driver opens "offerN.dat" and "payloadN.dat"
// (slots 0 to 2) in lower case, while it matches package items ignoring case;
// on a file system that keeps case an item "OFFER0" written as "OFFER0.dat"
// would never be found, so those items take the driver's own spelling. Any
// other item keeps its name.
std::string extract_file_name(std::u16string_view item) {
    // Folds just A to Z, which is enough because the names compared against are lower-case ASCII;
    // any other unit has to match exactly.
    const auto ascii_lower = [](char16_t unit) {
        return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    };
    for (const char* base : {"offer", "payload"}) {
        for (int slot = 0; slot <= 2; ++slot) {
            std::string wanted = fmt::format("{}{}", base, slot);
            // The sizes are compared first because std::equal takes no end for the second range
            // and would read past wanted for a longer item. "Payload1" becomes "payload1.dat",
            // while "OFFER3" matches none of the six names and stays "OFFER3.dat".
            if (item.size() == wanted.size() && std::equal(item.begin(), item.end(), wanted.begin(),
                                                           [&](char16_t unit, char letter) {
                                                               return ascii_lower(unit) ==
                                                                      static_cast<char16_t>(letter);
                                                           })) {
                return wanted + ".dat";
            }
        }
    }
    return to_utf8(item) + ".dat";
}

// Loads the device's set, then works in passes: check every item name, check every target, write
// all data under temporary names, and finally move the files into place. Each pass finishes for
// all items before the next starts, so most failures come before any final name has changed.
int run_extract(const ExtractOptions& options) {
    std::uint32_t id = parse_device_id(options.device, "--device");
    std::vector<std::uint8_t> bytes = read_file(options.file, kPackageInput);
    PackageVerdict verdict;
    try {
        verdict = check_package(bytes, id);
    } catch (const ToolError& error) {
        throw ToolError(fmt::format("{}: {}", options.file, error.what()));
    }
    // A refused package ends with exit_negative, the status check gives for the same file and
    // device, so scripts can tell it from bad input or a failed write.
    if (!verdict.loaded) {
        throw ToolError(
            fmt::format("{}: device {} gets no package, so nothing is extracted: {}: {}",
                        options.file, format_device_id(id), verdict.refusal->step,
                        describe_refusal(*verdict.refusal)),
            exit_negative);
    }

    // Every name is checked before anything is written, so a hostile item
    // leaves the directory as it was.
    for (std::size_t i = 0; i < verdict.items.size(); ++i) {
        const LoadedItem& item = verdict.items[i];
        // The driver never finds a repeated name and no file is made for it, so a bad name on such
        // an item does not stop the others. Each later pass skips the same items, which also keeps
        // a repeat from replacing the file of the first.
        if (!item.first_of_name) {
            continue;
        }
        // Tests the name as stored in the package, before it is joined to any path. The message
        // gives the set, the index and the offset so that the item can be found in the file.
        if (auto problem = item_name_problem(item.name)) {
            throw ToolError(fmt::format("{}: item '{}' (sets[{}].items[{}], head at offset {}): "
                                        "{}; it cannot be a file name, so nothing is extracted",
                                        options.file, shown_name(item.name), *verdict.set_index, i,
                                        item.offset, *problem));
        }
    }

    // Opened after the name checks, so a package with an unusable name is turned down before the
    // output directory comes into play.
    OutputDirectory directory("--output", options.output);
    for (const LoadedItem& item : verdict.items) {
        std::string name = extract_file_name(item.name);
        if (!item.first_of_name) {
            continue;
        }
        // Asks about the name the file will really get, which for a slot item may differ in case
        // from the item's own. Finding an obstacle for any item here stops the command before the
        // first temporary file is staged.
        if (auto what = directory.cannot_replace(name)) {
            throw ToolError(fmt::format("{}: {} is {}, so item '{}' cannot be written; "
                                        "nothing is extracted",
                                        options.file, printable((directory.path() / name).string()),
                                        *what, shown_name(item.name)));
        }
    }
    // Records each temporary name with its final one, both for the commit pass and for the
    // clean-up if something throws in between.
    std::vector<std::pair<std::string, std::string>> staged; // temporary, final
    try {
        // All data is staged before the first commit. If writing the third of four items fails,
        // the first two exist just as temporaries and no final name has been touched.
        for (const LoadedItem& item : verdict.items) {
            if (item.first_of_name) {
                std::string name = extract_file_name(item.name);
                staged.emplace_back(directory.stage(name, item.data), name);
            }
        }
        for (const auto& [temporary, name] : staged) {
            directory.commit(temporary, name);
        }
    } catch (...) {
        // Goes over every staged pair, including those already committed, so discard has to accept
        // a temporary name that is no longer there. Files committed before the failure keep their
        // final names.
        for (const auto& [temporary, name] : staged) {
            directory.discard(temporary);
        }
        // Passes on the original exception, so its message and exit status reach the user after
        // the clean-up.
        throw;
    }

    // Printed after the last commit, so the report names just files that are in place.
    std::cout << fmt::format("{}: device {} gets set {}; into {}:\n", options.file,
                             format_device_id(id), *verdict.set_index, options.output);
    for (const LoadedItem& item : verdict.items) {
        if (item.first_of_name) {
            std::cout << fmt::format("  '{}' -> {}  {} bytes\n", shown_name(item.name),
                                     extract_file_name(item.name), item.data.size());
        } else {
            std::cout << fmt::format("  skipped '{}' at offset {}: an earlier item has this name, "
                                     "and the driver finds the first\n",
                                     shown_name(item.name), item.offset);
        }
    }
    return exit_ok;
}

} // namespace

// Registers the four subcommands, each with its own options object and the function that runs it.
// One of them must be given, as package does nothing by itself.
void add_package_command(CLI::App& app, CommandAction& action) {
    CLI::App* package = app.add_subcommand("package", "Build, list, check or extract an image "
                                                      "package (ZKCFUDAT.DAT)");
    package->require_subcommand(1);

    // CLI11 stores references to the bound fields and fills them while parsing, after this
    // function has returned. The options are therefore shared heap objects, not locals, and are
    // handed on together with their run function.
    auto build_options = std::make_shared<BuildOptions>();
    CLI::App* build = package->add_subcommand(
        "build", "Build an image package from a JSON manifest of device ranges, sets and items");
    build->add_option("manifest", build_options->manifest, "Manifest (JSON)")
        ->type_name("FILE")
        ->required();
    build->add_option("-o,--output", build_options->output, "Package to write (ZKCFUDAT.DAT)")
        ->type_name("FILE")
        ->required();
    run_when_chosen(build, action, build_options, run_build);

    auto list_options = std::make_shared<ListOptions>();
    CLI::App* list = package->add_subcommand(
        "list", "Show a package's header, device table and sets, with each set's items as the "
                "driver loads them");
    list->add_option("file", list_options->file, "Image package")->type_name("FILE")->required();
    list->add_flag("--json", list_options->json, "Print one JSON object");
    run_when_chosen(list, action, list_options, run_list);

    auto check_options = std::make_shared<CheckOptions>();
    CLI::App* check = package->add_subcommand(
        "check", "Run the driver's package loader: which set a device gets, or exactly why it "
                 "gets none (exit 1 then)");
    check->add_option("file", check_options->file, "Image package")->type_name("FILE")->required();
    // Not marked as required: when it is left out the string stays empty, and run_check takes that
    // as a request to check every device entry.
    check
        ->add_option("--device", check_options->device,
                     "VID:PID in hex; without it every device entry is checked")
        ->type_name("VID:PID");
    check->add_flag("--json", check_options->json, "Print one JSON object");
    run_when_chosen(check, action, check_options, run_check);

    auto extract_options = std::make_shared<ExtractOptions>();
    CLI::App* extract = package->add_subcommand(
        "extract", "Write the items a device gets as <name>.dat files, as the driver would look "
                   "them up");
    extract->add_option("file", extract_options->file, "Image package")
        ->type_name("FILE")
        ->required();
    // Required here, unlike for check, because a package can hold several sets and the device id
    // decides which one is written.
    extract->add_option("--device", extract_options->device, "VID:PID in hex")
        ->type_name("VID:PID")
        ->required();
    extract->add_option("-o,--output", extract_options->output, "Directory to write into")
        ->type_name("DIR")
        ->required();
    run_when_chosen(extract, action, extract_options, run_extract);
}

} // namespace hidcfu::tools
