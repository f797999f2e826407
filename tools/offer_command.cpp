// hidcfu offer build | show: the 16-byte offer an offer image starts with.
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/offer.h"
#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/json_output.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using formats::kHostToken;
using formats::kOfferSize;
using formats::OfferBytes;
using formats::OfferFields;
using formats::OfferReservedBits;

// The numbers stay text here so that parse_number can take decimal or 0x hex and name the option
// when it refuses one. A number left off the command line keeps "0" and goes through the same
// parsing as a typed one. CLI11 writes into these members while it parses.
struct OfferBuildOptions {
    std::string output;
    std::string segment = "0";
    bool force_ignore_version = false;
    bool force_immediate_reset = false;
    std::string component = "0";
    std::string token = "0";
    std::string version = "0";
    std::string hw_variant = "0";
    std::string protocol_revision = "0";
    std::string bank = "0";
    std::string milestone = "0";
    std::string product_id = "0";
};

// Filled by CLI11 while it parses and read by run_show afterwards.
struct OfferShowOptions {
    std::string file;
    bool json = false;
};

// The cast loses nothing only as long as `max` fits in T, so a caller must choose the two
// together: std::uint8_t with at most 0xFF, std::uint16_t with at most 0xFFFF. A narrower bit
// field passes a smaller `max` than its type could hold.
template <typename T> T field(const std::string& text, std::uint64_t max, const char* option) {
    return static_cast<T>(parse_number(text, max, option));
}

// The output path is checked first, then every number is parsed, and only then is anything
// written. A bad number therefore throws while an existing output file is still as it was.
int run_build(const OfferBuildOptions& options) {
    const OutputFile output("--output", options.output);
    OfferFields offer;
    offer.segment_number = field<std::uint8_t>(options.segment, 0xFF, "--segment");
    offer.force_ignore_version = options.force_ignore_version;
    offer.force_immediate_reset = options.force_immediate_reset;
    offer.component_id = field<std::uint8_t>(options.component, 0xFF, "--component");
    offer.token = field<std::uint8_t>(options.token, 0xFF, "--token");
    offer.version_raw = field<std::uint32_t>(options.version, 0xFFFFFFFF, "--version");
    offer.hw_variant = field<std::uint32_t>(options.hw_variant, 0xFFFFFFFF, "--hw-variant");
    // Four bits wide. encode_offer masks instead of refusing, so without this limit a typed 16
    // (0x10) would be stored as 0.
    offer.protocol_revision =
        field<std::uint8_t>(options.protocol_revision, 0x0F, "--protocol-revision");
    // Two bits wide: 3 is the largest bank, and 4 would be masked to 0.
    offer.bank = field<std::uint8_t>(options.bank, 0x03, "--bank");
    // Three bits wide: 7 is the largest milestone, and 8 would be masked to 0.
    offer.milestone = field<std::uint8_t>(options.milestone, 0x07, "--milestone");
    offer.product_id = field<std::uint16_t>(options.product_id, 0xFFFF, "--product-id");

    OfferBytes bytes = formats::encode_offer(offer);
    output.write(bytes);
    // Reported only after write() has returned, so a failed write prints no success line.
    // Component 5 with version 258 reads "component 0x05, version 0x00000102, 16 bytes".
    output.report_stream() << fmt::format(
        "{}: offer for component 0x{:02x}, version 0x{:08x}, {} bytes\n", options.output,
        offer.component_id, offer.version_raw, bytes.size());
    return exit_ok;
}

// Every field the text shows, and as it does, the file's size and the
// reserved bits the decoder leaves out of the fields.
nlohmann::json offer_json(const std::string& file, std::size_t size, const OfferFields& offer,
                          const OfferReservedBits& reserved) {
    // `size` must be at least kOfferSize, since the unsigned subtraction for unsent_bytes would
    // wrap below it; run_show refuses shorter files first. A 20-byte file gives 4 and an exact
    // offer gives 0. The inner braces of name and value pairs become a nested JSON object.
    return {
        {"file", file},
        {"size", size},
        {"segment_number", offer.segment_number},
        {"force_ignore_version", offer.force_ignore_version},
        {"force_immediate_reset", offer.force_immediate_reset},
        {"component_id", offer.component_id},
        {"token", offer.token},
        {"version_raw", offer.version_raw},
        {"hw_variant", offer.hw_variant},
        {"protocol_revision", offer.protocol_revision},
        {"bank", offer.bank},
        {"milestone", offer.milestone},
        {"product_id", offer.product_id},
        {"reserved_bits",
         {{"byte_1", reserved.flags}, {"byte_12", reserved.byte12}, {"byte_13", reserved.byte13}}},
        {"unsent_bytes", size - kOfferSize},
    };
}

// The labels match the JSON keys, so a field added to one form belongs in the other too. The notes
// at the end are independent of each other, and a single file can get all three. As in offer_json,
// `size` must not be below kOfferSize.
void print_offer_text(const std::string& file, std::size_t size, const OfferFields& offer,
                      const OfferReservedBits& reserved) {
    auto yes_no = [](bool value) { return value ? "yes" : "no"; };
    std::cout << fmt::format("{}: offer of {} bytes\n", file, size);
    std::cout << fmt::format("  segment_number         {}\n", offer.segment_number);
    std::cout << fmt::format("  force_ignore_version   {}\n", yes_no(offer.force_ignore_version));
    std::cout << fmt::format("  force_immediate_reset  {}\n", yes_no(offer.force_immediate_reset));
    std::cout << fmt::format("  component_id           0x{:02x} ({})\n", offer.component_id,
                             offer.component_id);
    // Shows the stored byte beside the one that goes out, because the two usually differ: a stored
    // 5 prints as "0x05 (sent as the host's token 0xad instead)".
    std::cout << fmt::format("  token                  0x{:02x} (sent as the host's token 0x{:02x} "
                             "instead)\n",
                             offer.token, kHostToken);
    std::cout << fmt::format("  version_raw            0x{:08x} ({})\n", offer.version_raw,
                             offer.version_raw);
    std::cout << fmt::format("  hw_variant             0x{:08x}\n", offer.hw_variant);
    std::cout << fmt::format("  protocol_revision      {}\n", offer.protocol_revision);
    std::cout << fmt::format("  bank                   {}\n", offer.bank);
    std::cout << fmt::format("  milestone              {}\n", offer.milestone);
    std::cout << fmt::format("  product_id             0x{:04x} ({})\n", offer.product_id,
                             offer.product_id);
    // One nonzero group is enough to print all three, so a zero in the note means that byte has no
    // reserved bits set.
    if (reserved.flags != 0 || reserved.byte12 != 0 || reserved.byte13 != 0) {
        std::cout << fmt::format(
            "note: reserved bits are set (byte 1: 0x{:02x}, byte 12: 0x{:02x}, "
            "byte 13: 0x{:02x}); they are sent as they are\n",
            reserved.flags, reserved.byte12, reserved.byte13);
    }
    // An exact 16-byte image gets no note; one of 20 bytes reports the 4 after the first 16.
    if (size > kOfferSize) {
        std::cout << fmt::format("note: the {} bytes after the first {} are never sent\n",
                                 size - kOfferSize, kOfferSize);
    }
    // Image sizes are 32 bits to the driver, which refuses a larger file
    // before reading it, offer and all.
    if (size > 0xFFFFFFFFu) {
        // The limit itself still passes: 4294967295 bytes gives no note, 4294967296 does.
        std::cout << fmt::format("note: {} bytes is more than the {} of an image file the "
                                 "driver loads; it never offers this image\n",
                                 size, 0xFFFFFFFFu);
    }
}

// Only the first kOfferSize bytes are asked for, so a large image is not loaded to show its offer.
// `image.size` is used for what is said about the whole file, `image.bytes` for decoding.
int run_show(const OfferShowOptions& options) {
    // An offer is the image's first 16 bytes, whatever the file's size.
    const FilePrefix image = read_file_prefix(options.file, kOfferSize);
    const std::vector<std::uint8_t>& bytes = image.bytes;
    // Must come before the span below, which needs 16 readable bytes, and before the printers,
    // which subtract kOfferSize from the size.
    if (bytes.size() < kOfferSize) {
        throw ToolError(fmt::format("{}: {} bytes, shorter than the {} of an offer: the driver "
                                    "skips this image and never offers it",
                                    options.file, image.size, kOfferSize));
    }
    // A view, not a copy: `image` has to outlive it. The count must equal the fixed extent of the
    // span, or the behaviour is undefined.
    std::span<const std::uint8_t, kOfferSize> offer_bytes(bytes.data(), kOfferSize);
    OfferFields offer = formats::decode_offer(offer_bytes);
    // Taken from the raw bytes, because decode_offer keeps no trace of these bits in OfferFields.
    const OfferReservedBits reserved = formats::offer_reserved_bits(offer_bytes);
    if (options.json) {
        print_json(offer_json(options.file, image.size, offer, reserved));
    } else {
        print_offer_text(options.file, image.size, offer, reserved);
    }
    return exit_ok;
}

} // namespace

// Only declares the subcommands and their options. The handlers run later through `action`, once
// the command line has been parsed.
void add_offer_command(CLI::App& app, CommandAction& action) {
    CLI::App* offer = app.add_subcommand("offer", "Build or show the 16-byte offer of an offer "
                                                  "image");
    // Exactly one of build and show must follow, so a bare "offer" is a usage error.
    offer->require_subcommand(1);

    // CLI11 keeps references to these members and fills them after this function has returned, so
    // the options live on the heap, with shared ownership, and not in a local variable.
    auto build_options = std::make_shared<OfferBuildOptions>();
    CLI::App* build = offer->add_subcommand(
        "build", "Write a 16-byte offer image; numbers are decimal or 0x hex");
    build->add_option("-o,--output", build_options->output, "Offer image to write")
        ->type_name("FILE")
        ->required();
    // The ranges in these help texts are not enforced here but by the maxima in run_build; change
    // both together.
    build->add_option("--segment", build_options->segment, "Segment number, 0 to 255 (byte 0)")
        ->type_name("N");
    build->add_flag("--force-ignore-version", build_options->force_ignore_version,
                    "Ask the device to accept the version even if it is not newer (flag 0x80)");
    // Both flags share one byte, so giving both yields 0xC0.
    build->add_flag("--force-immediate-reset", build_options->force_immediate_reset,
                    "Ask the device to reset as soon as the update is in (flag 0x40)");
    build->add_option("--component", build_options->component, "Component id, 0 to 255 (byte 2)")
        ->type_name("N");
    build
        ->add_option("--token", build_options->token,
                     "Token, 0 to 255 (byte 3; the driver sends its own token 0xAD instead)")
        ->type_name("N");
    // Little-endian puts the low byte first: 0x01020304 is stored as 04 03 02 01.
    build
        ->add_option("--version", build_options->version,
                     "Firmware version, a 32-bit number (bytes 4-7, little-endian)")
        ->type_name("N");
    build
        ->add_option("--hw-variant", build_options->hw_variant,
                     "Hardware variant / compatibility, a 32-bit number (bytes 8-11)")
        ->type_name("N");
    // Shares byte 12 with the bank: revision 2 and bank 1 together give 0x24.
    build
        ->add_option("--protocol-revision", build_options->protocol_revision,
                     "Protocol revision, 0 to 15 (byte 12, high nibble)")
        ->type_name("N");
    build->add_option("--bank", build_options->bank, "Bank, 0 to 3 (byte 12, bits 2-3)")
        ->type_name("N");
    // Sits in the top three bits of its byte: milestone 3 is stored as 0x60.
    build
        ->add_option("--milestone", build_options->milestone,
                     "Milestone, 0 to 7 (byte 13, bits 5-7)")
        ->type_name("N");
    build
        ->add_option("--product-id", build_options->product_id,
                     "Product id, 0 to 65535 (bytes 14-15, little-endian)")
        ->type_name("N");
    run_when_chosen(build, action, build_options, run_build);

    // A separate struct from the one build uses, held the same way and for the same reason.
    auto show_options = std::make_shared<OfferShowOptions>();
    CLI::App* show = offer->add_subcommand("show", "Decode the offer an offer image starts with");
    show->add_option("file", show_options->file, "Offer image")->type_name("FILE")->required();
    show->add_flag("--json", show_options->json, "Print the fields as one JSON object");
    run_when_chosen(show, action, show_options, run_show);
}

} // namespace hidcfu::tools
