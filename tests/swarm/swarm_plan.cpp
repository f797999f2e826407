/*
 * Turns one seed into a whole random test case: a device with its report descriptor, image files
 * and a package for it, and in a rough run perhaps faults, an early removal and failing platform
 * calls. The draws come from a single generator in a fixed order, so a seed repeats its plan, and
 * adding or moving a draw changes what existing seeds mean. While drawing, flags in the plan note
 * what will stop an update. The later functions draw nothing: they combine those flags with a
 * small device model to say which versions, flash and events a plain run ends with.
 */
#include "tests/swarm/swarm_plan.h"

#include <algorithm>
#include <cstdio>

#include "driver/device_context.h"
#include "formats/offer.h"
#include "formats/payload_records.h"
#include "platform/hid/descriptor_builder.h"
#include "sim/builtin_images.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::testing::swarm {
namespace {

// Time-out counted for each send and each read in the removal bound. The latency and fault draws
// use the same 5000 ms edge as literals, so a change here has to be made there too.
constexpr std::int64_t kExchangeTimeoutMs = 5000;
// Payload bytes that one content packet carries. draw_payload repeats it as the literals 52 and
// 53, to draw records on both sides of the limit.
constexpr std::size_t kPacketData = 52;

std::int64_t as_ms(platform::Nanos nanos) {
    return nanos / platform::kNanosPerMilli;
}

platform::Nanos from_ms(std::int64_t count) {
    return count * platform::kNanosPerMilli;
}

// --- Report descriptor ------------------------------------------------------

struct DeclaredReport {
    sim::ReportType type;
    std::uint8_t id;
    std::uint16_t usage;
    // Number of 8-bit fields without the id byte: 16 means 17 bytes on the wire.
    std::uint16_t count;
};

// The main item written here takes up the id, usage, size and count set before it, so the caller
// has to set those first.
void declare(hid::DescriptorBuilder& builder, sim::ReportType type, std::uint32_t flags) {
    switch (type) {
    case sim::ReportType::input:
        builder.input(flags);
        break;
    case sim::ReportType::output:
        builder.output(flags);
        break;
    case sim::ReportType::feature:
        builder.feature(flags);
        break;
    }
}

// Draws ids, sizes, declaration order and what may keep the driver from
// finding its five reports, and writes the descriptor for them.
void draw_reports(Rng& rng, Plan& plan, std::string& notes) {
    hid::CfuReportLayout& layout = plan.device.reports.layout;
    layout.usage_page = rng.chance(70) ? 0xFF0B : static_cast<std::uint16_t>(rng.range(1, 0xFFFF));
    layout.collection_usage = static_cast<std::uint16_t>(rng.range(1, 0xFFFF));

    // Ids are unique per report type; a feature and an output report, or an
    // input and an output report, may share one.
    const auto two_ids = [&rng](std::uint8_t& first, std::uint8_t& second) {
        first = static_cast<std::uint8_t>(rng.range(1, 255));
        do {
            second = static_cast<std::uint8_t>(rng.range(1, 255));
        } while (second == first);
    };
    layout.version_id = static_cast<std::uint8_t>(rng.range(1, 255));
    two_ids(layout.offer_response_id, layout.content_response_id);
    two_ids(layout.offer_id, layout.content_id);

    // Mostly the size the driver works with, otherwise one from the whole range, which can hit the
    // usual size again.
    const auto count = [&rng](std::uint16_t usual, std::uint16_t low, std::uint16_t high) {
        return rng.chance(90) ? usual : static_cast<std::uint16_t>(rng.range(low, high));
    };
    // The two rarer cases split where expected_versions does: 79 fields and the id byte make 80
    // bytes, the longest report it takes versions from, while 80 fields and more give an empty
    // record.
    layout.version_count = rng.chance(75)   ? 60
                           : rng.chance(80) ? static_cast<std::uint16_t>(rng.range(1, 79))
                                            : static_cast<std::uint16_t>(rng.range(80, 120));
    layout.offer_response_count = count(16, 1, 40);
    layout.content_response_count = count(16, 1, 40);
    layout.offer_count = count(16, 1, 40);
    layout.content_count = count(60, 1, 80);

    std::vector<DeclaredReport> reports{
        {sim::ReportType::feature, layout.version_id, hid::kCfuVersionUsage, layout.version_count},
        {sim::ReportType::input, layout.offer_response_id, hid::kCfuOfferResponseUsage,
         layout.offer_response_count},
        {sim::ReportType::input, layout.content_response_id, hid::kCfuContentResponseUsage,
         layout.content_response_count},
        {sim::ReportType::output, layout.offer_id, hid::kCfuOfferUsage, layout.offer_count},
        {sim::ReportType::output, layout.content_id, hid::kCfuContentUsage, layout.content_count}};

    // What keeps the driver from finding its reports: a usage it does not
    // look for, a report under another type, the reports on another usage
    // page than the collection's, or a sixth value report.
    bool other_page = false;
    if (rng.chance(12)) {
        // One of the five reports is changed before the shuffle below. The layout keeps the
        // original ids and sizes, so the flags computed from it at the end still describe the
        // report as drawn.
        DeclaredReport& changed = reports[rng.range(0, 4)];
        switch (rng.range(0, 2)) {
        case 0:
            // Relies on the usages the driver looks for lying below 0x100; a draw that hit one
            // could contradict the not-found verdict.
            changed.usage = static_cast<std::uint16_t>(rng.range(0x100, 0xFFFF));
            notes += " usage-moved";
            break;
        case 1: {
            const sim::ReportType was = changed.type;
            // Redrawn until the type differs, since a report left under its old type would still
            // be found.
            do {
                changed.type = static_cast<sim::ReportType>(rng.range(0, 2));
            } while (changed.type == was);
            notes += " type-moved";
            break;
        }
        default:
            other_page = true;
            notes += " other-page";
            break;
        }
        plan.discoverable = false;
    }

    // Extra reports under ids of their own: buttons never count as values,
    // one more value report makes six.
    std::vector<std::uint8_t> taken{layout.version_id, layout.offer_response_id,
                                    layout.content_response_id, layout.offer_id, layout.content_id};
    if (rng.chance(20)) {
        const std::uint64_t extras = rng.range(1, 2);
        for (std::uint64_t i = 0; i < extras; ++i) {
            sim::ExtraReport extra;
            extra.type = static_cast<sim::ReportType>(rng.range(0, 2));
            // Stricter than for the five reports, which may share an id across types: an extra
            // report gets an id that no other report has, whatever its type.
            do {
                extra.id = static_cast<std::uint8_t>(rng.range(1, 255));
            } while (std::find(taken.begin(), taken.end(), extra.id) != taken.end());
            taken.push_back(extra.id);
            extra.usage = static_cast<std::uint16_t>(rng.range(1, 0x5F));
            extra.count = static_cast<std::uint16_t>(rng.range(1, 20));
            extra.buttons = rng.chance(60);
            if (!extra.buttons) {
                plan.discoverable = false;
                notes += " sixth-value";
            } else {
                notes += " buttons";
            }
            plan.device.reports.extra.push_back(extra);
        }
    }

    // The driver's table order is not the declaration order.
    for (std::size_t i = reports.size() - 1; i > 0; --i) {
        // Fisher-Yates shuffle from the back: slot i is swapped with one of the slots 0 to i, so
        // any order can come up. The descriptor is written from the shuffled list.
        std::swap(reports[i], reports[rng.range(0, i)]);
    }

    hid::DescriptorBuilder builder;
    builder.usage_page(layout.usage_page)
        .usage(layout.collection_usage)
        .collection(hid::kCollectionApplication);
    // The collection keeps the page of the layout and the value reports after it get another:
    // 0xFF0C, or 0xFF0D if the collection already uses 0xFF0C, so the two differ in either case.
    if (other_page) {
        builder.usage_page(layout.usage_page == 0xFF0C ? 0xFF0D : 0xFF0C);
    }
    // These global items hold for the five reports and for extra value reports. The push and pop
    // around each extra report restore them; without that, a value report declared after buttons
    // would inherit the button page and one-bit fields.
    builder.logical_minimum(0).logical_maximum(255).report_size(8);
    for (const auto& report : reports) {
        builder.report_id(report.id).usage(report.usage).report_count(report.count);
        declare(builder, report.type, hid::kDataVarAbs);
    }
    for (const auto& extra : plan.device.reports.extra) {
        builder.push().report_id(extra.id);
        if (extra.buttons) {
            builder.usage_page(0x09)
                .usage_minimum(1)
                .usage_maximum(extra.count)
                .logical_maximum(1)
                .report_size(1)
                .report_count(extra.count);
            declare(builder, extra.type, hid::kDataVarAbs);
            // Buttons are single bits, so constant bits fill up the last byte: 12 buttons need 4
            // more, while 16 need none and get no padding item.
            if (const std::uint32_t padding = (8 - extra.count % 8) % 8; padding != 0) {
                builder.report_count(padding);
                declare(builder, extra.type, hid::kMainConstant);
            }
        } else {
            builder.usage(extra.usage).report_count(extra.count);
            declare(builder, extra.type, hid::kDataVarAbs);
        }
        builder.pop();
    }
    builder.end_collection();
    plan.device.reports.raw_descriptor = builder.bytes();

    // The driver sends offers in 17 bytes and content in 61, reads 17-byte
    // answers and looks at byte 13 of an offer's: a report declared of
    // another size is refused on the way down, and an answer declared
    // shorter reaches the driver cut.
    plan.offers_reach_device = layout.offer_count == 16;
    plan.packets_reach_device = layout.content_count == 60;
    // A read takes a buffer of the longest input report the collection
    // declares, so one longer than the driver's 17 bytes fails every read.
    std::size_t longest_input =
        std::max(layout.offer_response_count, layout.content_response_count) + 1u;
    for (const auto& extra : plan.device.reports.extra) {
        if (extra.type == sim::ReportType::input) {
            // Sizes include the id byte: 12 buttons take two bytes and the id, three in all, but a
            // value report of 20 fields takes 21 and makes every answer unreadable.
            longest_input = std::max<std::size_t>(
                longest_input, extra.buttons ? (extra.count + 7u) / 8u + 1u : extra.count + 1u);
        }
    }
    plan.answers_readable = longest_input <= 17;
    // Byte 0 is the id, so a report needs 13 fields for byte 13 to exist.
    plan.offer_status_readable = layout.offer_response_count >= 13 && plan.answers_readable;
}

// --- Images -----------------------------------------------------------------

struct DrawnPayload {
    Bytes bytes;
    // Flash the payload should produce, or nothing when no content would be sent. The file may
    // hold bytes even then.
    std::optional<sim::FlashImage> stream;
    std::uint32_t packets = 0;
    // During the draw a bare marker such as " cut", which later steps compare against; at the end
    // it is replaced by the text for the summary.
    std::string shape;
};

// A payload of records, with the shapes a build tool or a damaged file may
// leave: records of no data, records longer than a packet, a record out of
// address order, a record cut short, a few stray bytes at the end.
DrawnPayload draw_payload(Rng& rng) {
    DrawnPayload drawn;
    if (rng.chance(3)) {
        drawn.shape = "empty";
        return drawn;
    }
    if (rng.chance(3)) {
        // Three bytes are fewer than the five a record has ahead of its data, so no record can be
        // read from them.
        drawn.bytes = {0x00, 0x10, 0x00};
        drawn.shape = "short";
        return drawn;
    }
    std::vector<formats::PayloadRecord> records;
    const std::uint64_t count = rng.range(1, 5);
    // The rare high start lies within 512 bytes of the top of the 32-bit space, so that a record
    // can run up to the end or past it.
    std::uint32_t address = rng.chance(4)
                                ? static_cast<std::uint32_t>(rng.range(0xFFFFFE00, 0xFFFFFFFF))
                                : static_cast<std::uint32_t>(rng.range(0, 0x100000));
    for (std::uint64_t i = 0; i < count; ++i) {
        formats::PayloadRecord record;
        record.address = address;
        // Three classes: no data, data that fits one packet, and data that needs at least two.
        const std::size_t size = rng.chance(10)   ? 0
                                 : rng.chance(80) ? rng.range(1, 52)
                                                  : rng.range(53, 255);
        for (std::size_t b = 0; b < size; ++b) {
            record.data.push_back(static_cast<std::uint8_t>(rng.next()));
        }
        records.push_back(std::move(record));
        // The gap of at least one byte keeps records apart: 10 bytes at 0x100 put the next record
        // between 0x10B and 0x14A. The sum is made in 64 bits, so passing the top is seen instead
        // of wrapping round to a low address.
        const std::uint64_t next = std::uint64_t{address} + size + rng.range(1, 64);
        if (next > 0xFFFFFFFF) {
            break;
        }
        address = static_cast<std::uint32_t>(next);
    }

    // How many records from the front count towards the expected stream; damage below takes the
    // last one out.
    std::size_t counted = records.size();
    Bytes tail;
    // Rolls 0 to 2 each pick one kind of damage and 3 to 9 leave the payload whole, so at most one
    // kind applies. The comparisons of the shape further down depend on that.
    switch (rng.range(0, 9)) {
    case 0: {
        // A record whose address is not above the one before ends the run.
        if (records.empty()) {
            break;
        }
        const std::uint32_t last = records.back().address;
        // The upper end is included, so a stray record may also repeat the last address; equal
        // counts as out of order too.
        formats::PayloadRecord stray{static_cast<std::uint32_t>(rng.range(0, last)), {0x5A, 0xA5}};
        records.push_back(stray);
        drawn.shape += " out-of-order";
        break;
    }
    case 1: {
        // The last record's data runs past the end of the file.
        counted = records.size() - 1;
        // Only marked here. The bytes can be cut once the records are encoded, below.
        drawn.shape += " cut";
        break;
    }
    case 2:
        // At most four bytes, one fewer than a record has ahead of its data, so the tail cannot be
        // taken for another record.
        for (std::uint64_t i = rng.range(1, 4); i > 0; --i) {
            tail.push_back(static_cast<std::uint8_t>(rng.next()));
        }
        drawn.shape += " tail";
        break;
    default:
        break;
    }

    drawn.bytes = formats::encode_payload(records);
    if (counted < records.size() && drawn.shape == " cut") {
        // A record takes five bytes and its data. Cutting between 1 and last - 1 bytes leaves part
        // of it in the file and does not reach the record before: with 10 bytes of data, 1 to 14
        // of its 15 bytes go.
        const std::size_t last = 5 + records.back().data.size();
        drawn.bytes.resize(drawn.bytes.size() - rng.range(1, last - 1));
    }
    drawn.bytes.insert(drawn.bytes.end(), tail.begin(), tail.end());
    if (drawn.shape == " out-of-order") {
        // The stray record is in the file but must not show up in the flash.
        counted = records.size() - 1;
    }

    // Drawn records never touch: each lies apart from the one before, so
    // each record of data is a run of flash of its own, and its own packets.
    sim::FlashImage stream;
    std::uint32_t packets = 0;
    bool past_the_top = false;
    for (std::size_t r = 0; r < counted; ++r) {
        if (records[r].data.empty()) {
            continue;
        }
        stream.write(records[r].address, records[r].data);
        // Rounded up for each record, as a packet does not span two: 52 bytes take one packet, 53
        // take two and 255 take five.
        packets +=
            static_cast<std::uint32_t>((records[r].data.size() + kPacketData - 1) / kPacketData);
        // Ending exactly at the top is allowed: one byte at 0xFFFFFFFF ends at 2^32 and passes,
        // two bytes there do not.
        past_the_top = past_the_top || std::uint64_t{records[r].address} + records[r].data.size() >
                                           (std::uint64_t{1} << 32);
    }
    // Nothing leaves for a payload without data, nor for one with a record
    // that would run past the top of the 32-bit address space.
    if (!stream.empty() && !past_the_top) {
        drawn.stream = std::move(stream);
        drawn.packets = packets;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%zu/%zu records%s", counted, records.size(),
                  drawn.shape.c_str());
    drawn.shape = text;
    return drawn;
}

struct DrawnOffer {
    // The file as placed, perhaps cut or lengthened. The fields below keep the values drawn, even
    // when the bytes no longer hold them.
    Bytes bytes;
    std::uint8_t component = 0;
    std::uint32_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t protocol_revision = 0;
};

// Draws one offer file, mostly for a component the device has. It needs the components, product id
// and protocol revision already in the plan.
DrawnOffer draw_offer(Rng& rng, const Plan& plan, bool may_reset_at_once) {
    DrawnOffer drawn;
    const auto& components = plan.device.components;
    if (!components.empty() && rng.chance(85)) {
        const auto& target = components[rng.range(0, components.size() - 1)];
        drawn.component = target.id;
        // Either 1 to 9 above the running version, which the device should take, or anything up to
        // and including it, which it should reject unless the offer tells it to ignore versions.
        drawn.version =
            rng.chance(70)
                ? static_cast<std::uint32_t>(rng.range(std::uint64_t{target.version} + 1,
                                                       std::uint64_t{target.version} + 9))
                : static_cast<std::uint32_t>(rng.range(0, target.version));
    } else {
        // 0xFE and 0xFF in an image's component byte make it a command or
        // offer information to the device, which only a rough run leaves to
        // chance.
        drawn.component =
            static_cast<std::uint8_t>(rng.range(0, plan.rough ? 0xFF : sim::kOfferCommandId - 1));
        drawn.version = static_cast<std::uint32_t>(rng.next());
    }
    if (rng.chance(15)) {
        drawn.flags |= sim::kOfferForceIgnoreVersion;
    }
    // A plain plan passes false, so its offers do not carry this flag and no number is drawn for
    // it.
    if (may_reset_at_once && rng.chance(20)) {
        drawn.flags |= sim::kOfferForceImmediateReset;
    }
    // Images are made for the device, so they speak its protocol revision.
    drawn.protocol_revision = plan.device.protocol_revision & formats::kMaxProtocolRevision;
    const auto fields = formats::encode_offer(
        {.force_ignore_version = (drawn.flags & sim::kOfferForceIgnoreVersion) != 0,
         .force_immediate_reset = (drawn.flags & sim::kOfferForceImmediateReset) != 0,
         .component_id = drawn.component,
         .token = static_cast<std::uint8_t>(rng.next()),
         .version_raw = drawn.version,
         .hw_variant = 1,
         .protocol_revision = drawn.protocol_revision,
         .product_id = plan.device.product_id});
    drawn.bytes.assign(fields.begin(), fields.end());
    if (rng.chance(5)) {
        // draw_images counts an offer of fewer than 16 bytes as loaded but not offered, which
        // covers each length drawn here.
        drawn.bytes.resize(rng.range(0, 15)); // too short to offer
    } else if (rng.chance(5)) {
        // Surplus bytes do not stop an offer, since draw_images asks only for 16 or more.
        for (int i = 0; i < 48; ++i) {
            drawn.bytes.push_back(static_cast<std::uint8_t>(rng.next()));
        }
    }
    return drawn;
}

// Where one image file lies: the directory, the package, both (the
// directory's copy wins) or nowhere.
enum class Source { directory, package, both, none };

Source draw_source(Rng& rng) {
    // Of the 100 rolls, 60 give the directory, 25 the package, 10 both and 5 neither.
    const std::uint64_t roll = rng.range(0, 99);
    return roll < 60   ? Source::directory
           : roll < 85 ? Source::package
           : roll < 95 ? Source::both
                       : Source::none;
}

// For each slot that is used, draws an offer and a payload, puts them in the directory or the
// package, and notes in the slot's plan what the driver should find. The package manifest is
// written last, when its items are known.
void draw_images(Rng& rng, Plan& plan, std::string& notes) {
    nlohmann::json items = nlohmann::json::array();
    // Drawn once for the whole plan. A package that does not match the device is still filled, but
    // its items do not count as found.
    const bool package_matches = rng.chance(80);
    const std::uint32_t device_id =
        (std::uint32_t{plan.device.vendor_id} << 16) | plan.device.product_id;

    for (int slot = 0; slot < IMAGE_SLOT_COUNT; ++slot) {
        if (!rng.chance(75)) {
            // A skipped slot keeps its default plan and gets no files, yet expected_slot_events
            // still counts it as a slot without images.
            continue;
        }
        const std::string index = std::to_string(slot);
        std::optional<DrawnOffer> offer;
        std::optional<DrawnPayload> payload;

        // Stores one file where its source says and returns whether the driver finds it. A
        // directory copy counts in any case, a package copy only if the package is meant for this
        // device.
        const auto place = [&](const std::string& name, const Bytes& bytes, Source source,
                               const Bytes& package_copy) -> bool {
            const bool in_directory = source == Source::directory || source == Source::both;
            const bool in_package = source == Source::package || source == Source::both;
            if (in_directory) {
                plan.directory.push_back({name + ".dat", bytes});
            }
            if (in_package) {
                // The package holds no empty item: a length of 0 ends its list.
                const Bytes& item = source == Source::both ? package_copy : bytes;
                const std::string file = "item-" + name + ".bin";
                items.push_back({{"name", name}, {"file", file}});
                plan.package_files.push_back({file, item.empty() ? Bytes{0x01} : item});
            }
            return in_directory || (in_package && package_matches);
        };

        const bool rough = plan.rough;
        DrawnOffer drawn_offer = draw_offer(rng, plan, rough);
        const Source offer_source = draw_source(rng);
        // A package copy that the directory's file must win over.
        DrawnOffer other_offer = draw_offer(rng, plan, rough);
        // place stores the byte 0x01 for an empty package item, so the plan must hold the same
        // byte. It is still too short to be offered.
        if (offer_source == Source::package && drawn_offer.bytes.empty()) {
            drawn_offer.bytes = {0x01};
        }
        if (place("offer" + index, drawn_offer.bytes, offer_source, other_offer.bytes)) {
            offer = drawn_offer;
        }

        DrawnPayload drawn_payload = draw_payload(rng);
        const Source payload_source = draw_source(rng);
        DrawnPayload other_payload = draw_payload(rng);
        // The same replacement as for the offer: one byte holds no record, so there is no stream
        // to expect.
        if (payload_source == Source::package && drawn_payload.bytes.empty()) {
            drawn_payload.bytes = {0x01};
            drawn_payload.stream.reset();
        }
        if (place("payload" + index, drawn_payload.bytes, payload_source, other_payload.bytes)) {
            payload = drawn_payload;
        }

        SlotPlan& planned = plan.slots[slot];
        // Both copies are listed, whichever one wins and even if neither was placed. These lists
        // are therefore wider than the planned offer and payload, and say what was drawn for the
        // slot, not what will arrive.
        for (const DrawnOffer* each : {&drawn_offer, &other_offer}) {
            planned.any_component.push_back(each->component);
        }
        for (const DrawnPayload* each : {&drawn_payload, &other_payload}) {
            if (each->stream) {
                planned.any_stream.push_back(*each->stream);
            }
        }
        planned.offer_found = offer.has_value();
        planned.payload_found = payload.has_value();
        // Both files are needed; an offer without its payload leaves the slot empty, and so does
        // the reverse.
        planned.loaded = offer.has_value() && payload.has_value();
        if (planned.loaded) {
            planned.offered = offer->bytes.size() >= 16;
            planned.component = offer->component;
            planned.version = offer->version;
            planned.flags = offer->flags;
            planned.protocol_revision = offer->protocol_revision;
            planned.offer = offer->bytes;
            // May be empty for a loaded slot. The offer still goes out then, but no content
            // follows it.
            planned.stream = payload->stream;
            planned.packets = payload->packets;
        }
        char text[160];
        std::snprintf(text, sizeof(text), " slot%d[%s c%02X v%08X f%02X %zuB %s]", slot,
                      planned.loaded ? "loaded" : "empty", drawn_offer.component,
                      drawn_offer.version, drawn_offer.flags, drawn_offer.bytes.size(),
                      drawn_payload.shape.c_str());
        notes += text;
    }

    if (!items.empty()) {
        nlohmann::json devices = nlohmann::json::array();
        char low[16];
        char high[16];
        if (package_matches) {
            // Vendor and product form one 32-bit number, so a range can cross into another vendor:
            // 1209:0001 less 3 is 1208:fffe.
            const std::uint32_t below = device_id - static_cast<std::uint32_t>(rng.range(0, 3));
            const std::uint32_t above = device_id + static_cast<std::uint32_t>(rng.range(0, 3));
            std::snprintf(low, sizeof(low), "%04x:%04x", below >> 16, below & 0xFFFF);
            std::snprintf(high, sizeof(high), "%04x:%04x", above >> 16, above & 0xFFFF);
            // Near the top, adding up to 3 can wrap: 0xFFFFFFFE plus 3 is 1. Such a range would
            // miss the device, so the entry matches any device instead.
            if (below <= device_id && device_id <= above && below != 0) {
                devices.push_back({{"low", low}, {"high", high}, {"set", 0}});
            } else {
                devices.push_back({{"any", true}, {"set", 0}});
            }
        } else {
            // A range that ends just below the device.
            const std::uint32_t top = device_id - 1;
            std::snprintf(low, sizeof(low), "%04x:%04x", (top >> 16) & 0xFFFF, 0);
            std::snprintf(high, sizeof(high), "%04x:%04x", top >> 16, top & 0xFFFF);
            devices.push_back({{"low", low}, {"high", high}, {"set", 0}});
        }
        plan.package_manifest = nlohmann::json{
            {"devices", devices}, {"sets", nlohmann::json::array({{{"items", items}}})}};
        notes += package_matches ? " package" : " package-elsewhere";
    }
}

// --- Faults and timing ------------------------------------------------------

platform::Nanos draw_latency(Rng& rng, bool rough) {
    const std::uint64_t roll = rng.range(0, 99);
    if (roll < 75) {
        return from_ms(static_cast<std::int64_t>(rng.range(0, 10)));
    }
    // In a plain run rolls of 90 and above end here as well, so its answers come at 5000 ms at the
    // latest. A rough run goes on to draw answers that come after the time-out.
    if (roll < 90 || !rough) {
        return from_ms(static_cast<std::int64_t>(rng.range(4990, 5000)));
    }
    return from_ms(static_cast<std::int64_t>(rng.range(5001, 6000)));
}

void draw_faults(Rng& rng, Plan& plan, std::string& notes) {
    const std::uint64_t count = rng.range(1, 3);
    // 4999, 5000 and 5001 lie just around one exchange time-out, and 10001 just past two of them.
    const std::vector<std::int64_t> delays{1, 100, 4999, 5000, 5001, 9000, 10001};
    for (std::uint64_t i = 0; i < count; ++i) {
        sim::Fault fault;
        fault.channel = static_cast<sim::FaultChannel>(rng.range(0, 2));
        // The range of the index depends on the channel: 0 to 20 for packets, 0 or 1 for version
        // reads and 0 to 8 otherwise.
        fault.index = static_cast<std::uint32_t>(
            rng.range(0, fault.channel == sim::FaultChannel::packet         ? 20
                         : fault.channel == sim::FaultChannel::version_read ? 1
                                                                            : 8));
        fault.kind = static_cast<sim::FaultKind>(rng.range(0, 7));
        // Delay, status and reason are drawn whatever the kind of fault; the bytes of an extra
        // report are drawn only for the kind that sends one.
        fault.delay = from_ms(rng.pick(delays));
        fault.status = static_cast<std::uint32_t>(rng.range(0, 255));
        fault.reason = static_cast<std::uint8_t>(rng.range(0, 255));
        if (rng.chance(50)) {
            fault.report_id = static_cast<std::uint8_t>(rng.range(0, 255));
        }
        if (fault.kind == sim::FaultKind::extra_report && rng.chance(50)) {
            const std::uint64_t length = rng.range(1, 24);
            for (std::uint64_t b = 0; b < length; ++b) {
                fault.extra_report.push_back(static_cast<std::uint8_t>(rng.next()));
            }
        }
        char text[64];
        std::snprintf(text, sizeof(text), " fault[ch%d #%u kind%d %lldms]",
                      static_cast<int>(fault.channel), fault.index, static_cast<int>(fault.kind),
                      static_cast<long long>(as_ms(fault.delay)));
        notes += text;
        plan.device.faults.push_back(std::move(fault));
    }
}

std::uint32_t packets_of(const SlotPlan& slot) {
    return slot.stream ? slot.packets : 0;
}

} // namespace

// The state advances by a fixed odd step and the mixing works on a copy. The sequence therefore
// depends on the seed alone and passes through all 2^64 states before it repeats.
std::uint64_t Rng::next() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t Rng::range(std::uint64_t low, std::uint64_t high) {
    // Equal or reversed bounds give the low one and use up no number, so later draws do not shift.
    if (high <= low) {
        return low;
    }
    // Both ends are included: for 5 to 7 the span is 3, and a raw 10 gives 5 + 1 = 6. The full
    // 64-bit range wraps the span to 0, and then any raw number will do; taking the remainder
    // would divide by zero.
    const std::uint64_t span = high - low + 1;
    return span == 0 ? next() : low + next() % span;
}

// The order of the steps matters beyond the seed: offers aim at the components, so these come
// before the images, and the removal bound needs the slots and the faults, so it comes last.
Plan draw_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.seed = seed;
    // Decided first, because later draws ask it how far they may go.
    plan.rough = rng.chance(40);
    std::string notes = plan.rough ? "rough" : "plain";

    sim::DeviceConfig& device = plan.device;
    device.name = "swarm";
    device.vendor_id = rng.chance(60) ? 0x1209 : static_cast<std::uint16_t>(rng.range(1, 0xFFFF));
    device.product_id = static_cast<std::uint16_t>(rng.range(1, 0xFFFF));
    device.version_number = static_cast<std::uint16_t>(rng.range(0, 0xFFFF));
    device.protocol_revision =
        rng.chance(80) ? (rng.chance(50) ? 2 : 4) : static_cast<std::uint8_t>(rng.range(0, 15));
    device.extension_flag = rng.chance(20);
    const std::uint64_t components = rng.range(1, 4);
    for (std::uint64_t i = 0; i < components; ++i) {
        sim::ComponentConfig component;
        // Ids must be unique, as the model keeps its running versions by id and two components
        // with one id would share an entry.
        do {
            component.id =
                static_cast<std::uint8_t>(rng.range(sim::kFirstComponentId, sim::kLastComponentId));
        } while (std::any_of(device.components.begin(), device.components.end(),
                             [&](const auto& each) { return each.id == component.id; }));
        // The upper limit leaves room for draw_offer, which adds up to 9 and would otherwise
        // exceed 32 bits: 0xFFFFFF00 becomes 0xFFFFFF09 at most.
        component.version = static_cast<std::uint32_t>(rng.range(0, 0xFFFFFF00));
        component.bank = static_cast<std::uint8_t>(rng.range(0, 3));
        device.components.push_back(component);
    }

    draw_reports(rng, plan, notes);

    // The version read is bounded by the exchange time-out too; a device that
    // answers it later still holds the sends behind it, which only a rough
    // run leaves to chance.
    device.timing.version =
        rng.chance(85)
            ? from_ms(static_cast<std::int64_t>(rng.range(0, 20)))
            : from_ms(static_cast<std::int64_t>(rng.range(4990, plan.rough ? 20000 : 5000)));
    device.timing.offer = draw_latency(rng, plan.rough);
    device.timing.content = draw_latency(rng, plan.rough);

    if (rng.chance(15)) {
        const std::uint64_t rules = rng.range(1, 2);
        for (std::uint64_t i = 0; i < rules; ++i) {
            sim::OfferOverride rule;
            // A rule is tied either to the position of an offer or to a component, so each drawn
            // rule has exactly one condition.
            if (rng.chance(70)) {
                rule.offer_index = static_cast<std::uint32_t>(rng.range(0, 3));
            } else {
                rule.component = device.components[rng.range(0, components - 1)].id;
            }
            rule.status =
                static_cast<std::uint8_t>(rng.chance(70) ? rng.range(0, 4) : rng.range(0, 255));
            rule.reason = static_cast<std::uint8_t>(rng.range(0, 255));
            device.offer_overrides.push_back(rule);
        }
        notes += " overrides";
    }
    if (rng.chance(15)) {
        device.reset.after_update = true;
        device.reset.delay = from_ms(static_cast<std::int64_t>(rng.range(0, 50)));
        notes += " resets";
    }

    draw_images(rng, plan, notes);

    // Faults, early removals and failing platform calls stay inside this branch, because the
    // predictions further down take none of them into account.
    if (plan.rough) {
        if (rng.chance(70)) {
            draw_faults(rng, plan, notes);
        }
        if (rng.chance(40)) {
            plan.removal_after_ms = static_cast<std::int64_t>(rng.range(0, 12000));
            notes += " removed@" + std::to_string(*plan.removal_after_ms) + "ms";
        }
        if (rng.chance(12)) {
            // Gives rates from 0.002 to 0.05.
            plan.platform_fault_rate = 0.002 * static_cast<double>(rng.range(1, 25));
            notes += " platform-faults";
        }
    }

    // Every exchange of a transaction may run into its send's and its read's
    // time-out; before them come the version read and the worker's pause.
    std::int64_t version_ms = as_ms(device.timing.version);
    for (const auto& fault : device.faults) {
        if (fault.channel == sim::FaultChannel::version_read) {
            // The longer of the normal delay and a fault's delay counts, not their sum.
            version_ms = std::max(version_ms, as_ms(fault.delay));
        }
    }
    std::int64_t exchanges = 3;
    for (const auto& slot : plan.slots) {
        // One exchange for the offer and one for each packet, counted even for slots that will not
        // be offered, so the bound errs on the long side.
        exchanges += 1 + packets_of(slot);
    }
    // An exchange may cost two time-outs with 5 ms to spare on each, 10010 ms in all. With 10
    // exchanges and a version read of 20 ms this gives 20 + 100 + 100100 + 1000 = 101220 ms.
    plan.removal_bound_ms = version_ms + 100 + exchanges * 2 * (kExchangeTimeoutMs + 5) + 1000;

    char head[160];
    std::snprintf(head, sizeof(head),
                  "seed %llu: %s ids %02X/%02X/%02X/%02X/%02X counts %u/%u/%u/%u/%u page %04X "
                  "rev %u latency %lld/%lld/%lld ms",
                  static_cast<unsigned long long>(seed), plan.discoverable ? "found" : "not-found",
                  device.reports.layout.version_id, device.reports.layout.offer_response_id,
                  device.reports.layout.content_response_id, device.reports.layout.offer_id,
                  device.reports.layout.content_id, device.reports.layout.version_count,
                  device.reports.layout.offer_response_count,
                  device.reports.layout.content_response_count, device.reports.layout.offer_count,
                  device.reports.layout.content_count, device.reports.layout.usage_page,
                  device.protocol_revision, static_cast<long long>(as_ms(device.timing.version)),
                  static_cast<long long>(as_ms(device.timing.offer)),
                  static_cast<long long>(as_ms(device.timing.content)));
    // Starts with the seed and ends with the notes in the order they were drawn, so one log line
    // is enough to repeat a plan and see what is odd about it.
    plan.summary = std::string(head) + " " + notes;
    return plan;
}

// --- What a plain run must end with ----------------------------------------

DeviceModel initial_model(const Plan& plan) {
    // Holds the configured versions as running. Flash enters the model only through updates that
    // predict_arrival expects to succeed.
    DeviceModel model;
    for (const auto& component : plan.device.components) {
        model.running[component.id] = component.version;
    }
    return model;
}

namespace {

bool configured(const Plan& plan, std::uint8_t id) {
    return id >= sim::kFirstComponentId && id <= sim::kLastComponentId &&
           std::any_of(plan.device.components.begin(), plan.device.components.end(),
                       [id](const auto& each) { return each.id == id; });
}

// Predicts the status the device gives one offer. Override rules come first and the first match
// wins; then the checks that reject, and last the comparison of versions.
std::uint8_t judge(const Plan& plan, const DeviceModel& model, const SlotPlan& slot,
                   std::uint32_t index) {
    for (const auto& rule : plan.device.offer_overrides) {
        // A condition that is not set matches anything, so a rule with neither is skipped here; it
        // would otherwise answer each offer.
        if ((rule.offer_index || rule.component) &&
            (!rule.offer_index || *rule.offer_index == index) &&
            (!rule.component || *rule.component == slot.component)) {
            return rule.status;
        }
    }
    // A component with an update pending rejects further offers until reboot_model clears it. This
    // test also has to come before the version lookup below, which throws for an id the model does
    // not know.
    if (slot.protocol_revision != (plan.device.protocol_revision & formats::kMaxProtocolRevision) ||
        !configured(plan, slot.component) || model.pending.contains(slot.component)) {
        return static_cast<std::uint8_t>(sim::OfferStatus::reject);
    }
    // The offered version must be strictly higher; the same version again is rejected unless the
    // offer ignores versions.
    if ((slot.flags & sim::kOfferForceIgnoreVersion) != 0 ||
        slot.version > model.running.at(slot.component)) {
        return static_cast<std::uint8_t>(sim::OfferStatus::accept);
    }
    return static_cast<std::uint8_t>(sim::OfferStatus::reject);
}

} // namespace

// Plays one arrival of the device through the model and returns whether the device resets itself
// afterwards. The reset is not applied here: new versions stay pending until the caller runs
// reboot_model.
bool predict_arrival(const Plan& plan, DeviceModel& model) {
    if (!plan.discoverable || !plan.offers_reach_device) {
        return false;
    }
    bool loaded = false;
    for (const auto& slot : plan.slots) {
        loaded = loaded || slot.loaded;
    }
    // Without a readable answer the start of the transaction goes unanswered,
    // and the driver, out of step with the device, makes no offer.
    if (!loaded || !plan.answers_readable) {
        return false;
    }
    bool committed = false;
    for (const auto& slot : plan.slots) {
        if (!slot.offered) {
            continue;
        }
        // The index goes up for rejected offers too and carries on into the next arrival, since it
        // lives in the model. A rule for offer 0 thus matches once over the life of a model.
        const std::uint8_t status = judge(plan, model, slot, model.offers++);
        // The offer has been counted by now, as it reached the device even if its answer cannot be
        // read or no content can follow.
        if (status != static_cast<std::uint8_t>(sim::OfferStatus::accept) ||
            !plan.offer_status_readable || !slot.stream || !plan.packets_reach_device) {
            continue;
        }
        model.packets += packets_of(slot);
        // judge rejects a component that is already pending, so a second image for it within one
        // arrival takes an override rule.
        model.committed[slot.component] = *slot.stream;
        model.pending[slot.component] = slot.version;
        committed = true;
    }
    return committed && plan.device.reset.after_update;
}

std::vector<std::uint16_t> expected_worker_events(const Plan& plan) {
    // Start, then a failed discovery, no slot loaded, or the update; the
    // stop comes inside the cleanup of the removal.
    const bool loaded = std::any_of(plan.slots.begin(), plan.slots.end(),
                                    [](const SlotPlan& slot) { return slot.loaded; });
    // Failed discovery comes first: event 21 is expected then, whether or not a slot is loaded.
    const std::uint16_t outcome = !plan.discoverable ? 21 : loaded ? 20 : 22;
    return {18, outcome, 36, 23, 37};
}

std::vector<std::uint16_t> expected_slot_events(const Plan& plan) {
    std::vector<std::uint16_t> events;
    // Without its reports the driver does not get as far as the images, so the slots leave no
    // events.
    if (!plan.discoverable) {
        return events;
    }
    for (const auto& slot : plan.slots) {
        if (!slot.loaded) {
            // Only the first missing file is reported: 11 without an offer, even if the payload is
            // missing as well, and 14 when the offer was there but the payload was not. Event 17
            // follows in both cases.
            events.push_back(slot.offer_found ? 14 : 11);
            events.push_back(17);
        }
    }
    return events;
}

// Turns the pending versions into the running ones. Clearing the list lets judge accept these
// components again; the committed flash stays as it is.
void reboot_model(DeviceModel& model) {
    for (const auto& [component, version] : model.pending) {
        model.running[component] = version;
    }
    model.pending.clear();
}

// Builds the 40-byte record from the model: the count in byte 0, ids from byte 1, versions from
// byte 8 and the protocol revision in byte 36. Seven entries fill the space up to byte 35 exactly.
Bytes expected_versions(const Plan& plan, const DeviceModel& model) {
    Bytes record(40, 0);
    const auto& layout = plan.device.reports.layout;
    const std::uint8_t revision = plan.device.protocol_revision & sim::kProtocolRevisionMask;
    // Each of these cases leaves the record all zeros, revision included. The lower limit of 4
    // also keeps the unsigned subtraction below from wrapping.
    if (!plan.discoverable || layout.version_count + 1u > 80 || layout.version_count < 4 ||
        (revision != 2 && revision != 4)) {
        return record;
    }
    // Only entries the report holds whole count, and the record has room for 7.
    const std::size_t whole = (layout.version_count - 4u) / 8u;
    const std::size_t count = std::min({plan.device.components.size(), whole, std::size_t{7}});
    record[0] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t id = plan.device.components[i].id;
        const std::uint32_t version = model.running.at(id);
        record[1 + i] = id;
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first: for the second component, version 0x01020304 puts 04 03 02 01
            // into bytes 12 to 15.
            record[8 + 4 * i + b] = static_cast<std::uint8_t>(version >> (8 * b));
        }
    }
    record[36] = revision;
    return record;
}

} // namespace hidcfu::testing::swarm
