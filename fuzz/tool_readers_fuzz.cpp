// The readers of the `hidcfu` command, one per selector byte: offers, payload
// images, Intel HEX and S-record files. Each reads any bytes or refuses them
// with a ToolError that says where; nothing else escapes. An offer decodes and
// encodes back to its bytes but for the reserved bits, which are reported; a
// payload's analysis names the records, the reason the count stops and the
// packets the driver would send, as the format gives them; a firmware file
// that converts becomes a payload that the driver streams as exactly the
// file's bytes, holes filled, from its first address.
//
// Input: selector (0 offer, 1 payload, 2 Intel HEX, 3 S-record); for the two
// firmware formats an options byte (bit 0: fill holes with 0xFF); the file.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfu/payload.h"
#include "formats/offer.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/payload_reference.h"
#include "platform/scratch_directory.h"
#include "tools/firmware_file.h"
#include "tools/payload_format.h"
#include "tools/payload_stream.h"
#include "tools/tool_error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace formats = hidcfu::formats;
namespace tools = hidcfu::tools;

// Splits an offer into fields and reserved bits and puts it together again, then checks that the
// encoder's own output decodes to the same fields.
void check_offer(std::span<const std::uint8_t> file) {
    formats::OfferBytes bytes{};
    // A short input is padded with zeros and a long one cut, so inputs of any length give a full
    // offer.
    std::memcpy(bytes.data(), file.data(), std::min(file.size(), bytes.size()));
    const formats::OfferFields fields = formats::decode_offer(bytes);
    const formats::OfferBytes encoded = formats::encode_offer(fields);
    const formats::OfferReservedBits reserved = formats::offer_reserved_bits(bytes);
    // The OR alone would hide a bit that both the fields and the reserved bits claim; the later
    // check that `encoded` has no reserved bits rules that out.
    formats::OfferBytes rebuilt = encoded;
    rebuilt[1] |= reserved.flags;
    rebuilt[12] |= reserved.byte12;
    rebuilt[13] |= reserved.byte13;
    FUZZ_CHECK(rebuilt == bytes, "an offer's fields and reserved bits do not make its bytes");
    FUZZ_CHECK(formats::decode_offer(encoded) == fields, "an encoded offer decodes differently");
    const formats::OfferReservedBits none = formats::offer_reserved_bits(encoded);
    FUZZ_CHECK(none.flags == 0 && none.byte12 == 0 && none.byte13 == 0,
               "an offer the tool writes carries reserved bits");
}

// Compares the tool's analysis with the reference stream: first the record layout and the stop,
// then the totals, and last the packets if the payload can be streamed.
void check_payload(std::span<const std::uint8_t> file) {
    const hidcfu::fuzz::Reference stream = hidcfu::fuzz::reference_stream(file);
    const tools::PayloadAnalysis analysis = tools::analyse_payload(file);
    FUZZ_CHECK(analysis.size == file.size() && analysis.records.size() == stream.records,
               "analysis names %zu records, the format %zu", analysis.records.size(),
               stream.records);
    std::uint64_t counted = 0;
    for (const auto& record : analysis.records) {
        // Records must lie end to end, each taking a 5-byte header plus its data: lengths 3 and 0
        // put the next offset at 8 and then 13.
        FUZZ_CHECK(record.offset == counted, "record at offset %llu, expected %llu",
                   static_cast<unsigned long long>(record.offset),
                   static_cast<unsigned long long>(counted));
        counted += 5 + record.length;
    }
    FUZZ_CHECK(analysis.counted_bytes == counted && analysis.stop_offset == counted,
               "the count stops at %llu, the records end at %llu",
               static_cast<unsigned long long>(analysis.stop_offset),
               static_cast<unsigned long long>(counted));
    const std::uint64_t left = file.size() - counted;
    // Works out the stop reason from the first byte not counted. The tests keep the order of the
    // reference loop, so a record with both a stale address and too much data is named for its
    // address.
    tools::RecordStop stop = tools::RecordStop::end_of_payload;
    if (left == 0) {
        stop = tools::RecordStop::end_of_payload;
    } else if (left < 5) {
        // Fewer than 5 bytes cannot hold a header; ruling this out first also keeps the address
        // read below inside the file.
        stop = tools::RecordStop::short_tail;
    } else if (!analysis.records.empty() &&
               hidcfu::read_le32(file, counted) <= analysis.records.back().address) {
        // Equal addresses count as not increasing. The first record has nothing to compare with,
        // so it cannot stop for this reason.
        stop = tools::RecordStop::address_not_increasing;
    } else {
        // Reached by elimination: the header is whole and the address is acceptable, so the data
        // must be too long, as when 7 bytes are left and the length byte says 9, with only 2 after
        // the header.
        stop = tools::RecordStop::data_past_end;
    }
    FUZZ_CHECK(analysis.stop == stop && !analysis.stop_reason.empty(),
               "the count's stop is named %s", tools::record_stop_name(analysis.stop));
    // These totals hold for payloads that are not streamed too, so `packet_count` can be above
    // zero while the list of packets is empty.
    FUZZ_CHECK(analysis.data_bytes == stream.data.size() &&
                   analysis.first_address == stream.first_address &&
                   analysis.packet_count == hidcfu::fuzz::reference_packet_count(stream),
               "analysis totals differ from the records");

    if (!hidcfu::fuzz::reference_streamable(stream)) {
        FUZZ_CHECK(analysis.outcome != tools::StreamOutcome::streamed && analysis.packets.empty() &&
                       !analysis.outcome_reason.empty(),
                   "a payload the driver does not stream shows as %s",
                   tools::stream_outcome_name(analysis.outcome));
        return;
    }
    FUZZ_CHECK(analysis.outcome == tools::StreamOutcome::streamed &&
                   analysis.packets.size() == hidcfu::fuzz::reference_packet_count(stream),
               "a streamable payload shows %zu packets (%s)", analysis.packets.size(),
               tools::stream_outcome_name(analysis.outcome));
    Bytes carried;
    for (std::size_t i = 0; i < analysis.packets.size(); ++i) {
        const auto& packet = analysis.packets[i];
        // The sequence number is compared without wrapping, because a streamable payload has at
        // most 65,535 packets.
        FUZZ_CHECK(packet.sequence == i + 1 && packet.length == packet.data.size() &&
                       packet.length == stream.packets[i].length &&
                       packet.address == stream.packets[i].address,
                   "packet %zu is numbered or addressed wrongly", i);
        carried.insert(carried.end(), packet.data.begin(), packet.data.end());
    }
    // Joining the packets in order shows that no byte is lost, repeated or moved between them,
    // which lengths and addresses alone would not show.
    FUZZ_CHECK(carried == stream.data, "the packets shown carry other bytes than the records");
    FUZZ_CHECK(analysis.breaks.size() == stream.breaks, "%zu breaks shown, the records have %zu",
               analysis.breaks.size(), stream.breaks);
}

// The directory is made on the first call and kept until the program ends. Inputs of one format
// share a file name, so each overwrites the one before, and parallel calls in one process would
// collide.
std::filesystem::path scratch_file(const char* extension) {
    static const hidcfu::ScratchDirectory directory("hidcfu-tool-fuzz",
                                                    hidcfu::fuzz::scratch_parent());
    return directory.path() / (std::string("input") + extension);
}

// Takes the file through the whole conversion: written to disk, read as segments, joined to one
// image, cut into records, encoded, and then counted by the driver and streamed by the reference.
// A ToolError while reading or joining is an accepted end.
void check_firmware(std::span<const std::uint8_t> file, tools::FirmwareFormat format,
                    std::uint8_t options) {
    const std::filesystem::path path =
        scratch_file(format == tools::FirmwareFormat::intel_hex ? ".hex" : ".s19");
    {
        // The inner scope closes the stream before the reader opens the file, so buffered bytes
        // are written out. Truncation keeps the tail of a longer earlier input from staying
        // behind.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    std::vector<tools::DataSegment> segments;
    try {
        segments = tools::read_firmware_file(path, format, 0, /*allow_truncated=*/true).segments;
    } catch (const tools::ToolError& error) {
        FUZZ_CHECK(std::string_view(error.what()).starts_with(path.string()),
                   "a refusal that does not name the file: %s", error.what());
        return;
    }
    // Without a fill value, an image that reports holes fails the check further down.
    const std::optional<std::uint8_t> fill =
        (options & 1) ? std::optional<std::uint8_t>(0xFF) : std::nullopt;
    tools::ContiguousImage image;
    try {
        image = tools::join_segments(segments, fill, path.string());
    } catch (const tools::ToolError& error) {
        FUZZ_CHECK(error.what()[0] != 0, "a refusal without a message");
        return;
    }
    // The sum is made in 64 bits so that it cannot wrap. An image may end exactly at the top: one
    // byte at 0xFFFFFFFF gives 0x100000000, which passes.
    FUZZ_CHECK(!image.bytes.empty() && image.bytes.size() <= tools::kMaxRunBytes &&
                   image.address + static_cast<std::uint64_t>(image.bytes.size()) <= 0x100000000ull,
               "a joined image of %zu bytes at %08x", image.bytes.size(), image.address);
    for (const auto& segment : segments) {
        // An empty segment puts no bytes in the image, so its address need not lie inside it.
        if (segment.bytes.empty()) {
            continue;
        }
        // The order matters: the first test keeps the subtraction from wrapping, and the second
        // keeps memcmp inside the image. In an image of 0x40 bytes at 0x1000, a segment of 0x20
        // bytes at 0x1020 just fits.
        FUZZ_CHECK(segment.address >= image.address &&
                       segment.address - image.address + segment.bytes.size() <=
                           image.bytes.size() &&
                       std::memcmp(image.bytes.data() + (segment.address - image.address),
                                   segment.bytes.data(), segment.bytes.size()) == 0,
                   "the bytes of %s are not where the file put them", segment.where.c_str());
    }
    for (const auto& hole : image.holes) {
        // Must come before `*fill` is read, which is undefined for an empty optional.
        FUZZ_CHECK(fill.has_value(), "a hole joined without a fill");
        for (std::uint64_t i = 0; i < hole.length; ++i) {
            FUZZ_CHECK(image.bytes[hole.address - image.address + i] == *fill,
                       "hole byte at %llx is not the fill",
                       static_cast<unsigned long long>(hole.address + i));
        }
    }

    // The payload the conversion writes, as the driver streams it.
    const auto records = tools::records_for_run(image.address, image.bytes);
    for (const auto& record : records) {
        // The format's length field is one byte, and a record without data would be counted yet
        // carry nothing.
        FUZZ_CHECK(record.data.size() <= tools::kMaxRecordData && !record.data.empty(),
                   "a written record of %zu bytes", record.data.size());
    }
    const Bytes payload = formats::encode_payload(records);
    const hidcfu::fuzz::Reference stream = hidcfu::fuzz::reference_stream(payload);
    // Counting stops at the first address that does not rise, so a badly ordered record would show
    // here as a lower count.
    FUZZ_CHECK(stream.records == records.size() &&
                   CountPayloadRecords(payload.data(), static_cast<ULONG>(payload.size())) ==
                       records.size(),
               "the driver counts other records than the conversion wrote");
    // Being streamable also limits the size: records that continue each other fill packets of 52
    // bytes, so 65,535 packets carry at most 3,407,820 bytes.
    FUZZ_CHECK(stream.first_address == image.address && stream.data == image.bytes &&
                   hidcfu::fuzz::reference_streamable(stream),
               "the converted payload does not stream as the file's bytes");
}

} // namespace

// Picks one reader from the first byte and gives it the rest. Selectors 2 and 3 share the default
// branch and differ only in the format passed on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hidcfu::fuzz::Input input(data, size);
    const std::uint8_t selector = input.u8() % 4;
    hidcfu::fuzz::DriverHeapGuard heap;
    try {
        switch (selector) {
        case 0:
            check_offer(input.rest());
            break;
        case 1:
            check_payload(input.rest());
            break;
        default: {
            // Read in its own statement because C++ does not fix the order in which arguments are
            // evaluated; inside the call, `rest()` could run first and take this byte as part of
            // the file.
            const std::uint8_t options = input.u8();
            check_firmware(input.rest(),
                           selector == 2 ? tools::FirmwareFormat::intel_hex
                                         : tools::FirmwareFormat::srecord,
                           options);
            break;
        }
        }
    } catch (const std::exception& error) {
        // `check_firmware` handles the refusals it expects itself, so a standard exception that
        // gets this far is a failure, including one from the scratch file's path or directory.
        FUZZ_CHECK(false, "reader %u let an exception out: %s", selector, error.what());
    }
    return 0;
}
