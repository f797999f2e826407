// hidcfu payload convert | show: payload images, the records the driver
// streams as content packets.
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/load_file.h"
#include "tools/numbers.h"
#include "tools/payload_format.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

struct ConvertOptions {
    std::string input;
    std::string output;
    std::string format;
    std::string address;
    std::string fill = "0xff";
    bool no_fill = false;
};

LoadFormat choose_format(const ConvertOptions& options) {
    if (!options.format.empty()) {
        return parse_load_format(options.format);
    }
    if (auto guessed = guess_load_format(options.input)) {
        return *guessed;
    }
    if (!options.address.empty()) {
        return LoadFormat::binary;
    }
    throw ToolError(fmt::format("{}: cannot tell the format from the name: give --format ihex, "
                                "srec or binary",
                                options.input));
}

int run_convert(const ConvertOptions& options) {
    LoadFormat format = choose_format(options);
    std::uint32_t address = 0;
    if (format == LoadFormat::binary) {
        if (options.address.empty()) {
            throw ToolError(fmt::format("{}: a raw binary carries no addresses: give --address",
                                        options.input));
        }
        address =
            static_cast<std::uint32_t>(parse_number(options.address, 0xFFFFFFFF, "--address"));
    } else if (!options.address.empty()) {
        throw ToolError(fmt::format("--address: {} carries its own addresses; --address is for "
                                    "raw binary input",
                                    options.input));
    }
    std::optional<std::uint8_t> fill;
    if (!options.no_fill) {
        fill = static_cast<std::uint8_t>(parse_number(options.fill, 0xFF, "--fill"));
    }

    ContiguousImage image =
        join_segments(read_load_file(options.input, format, address), fill, options.input);
    std::vector<PayloadRecord> records = records_for_run(image.address, image.bytes);
    write_file_atomic(options.output, encode_payload(records));

    std::cout << fmt::format("{}: {} record{}, {} data bytes at 0x{:08x} to 0x{:08x}\n",
                             options.output, records.size(), records.size() == 1 ? "" : "s",
                             image.bytes.size(), image.address,
                             image.address + image.bytes.size() - 1);
    if (image.holes.empty()) {
        std::cout << "no holes: the input is one run\n";
    }
    for (const Hole& hole : image.holes) {
        std::cout << fmt::format("filled {} bytes at 0x{:08x} to 0x{:08x} with 0x{:02x}\n",
                                 hole.length, hole.address, hole.address + hole.length - 1, *fill);
    }
    return exit_ok;
}

} // namespace

void add_payload_command(CLI::App& app, CommandAction& action) {
    CLI::App* payload =
        app.add_subcommand("payload", "Convert firmware into a payload image, or show one");
    payload->require_subcommand(1);

    auto convert_options = std::make_shared<ConvertOptions>();
    CLI::App* convert = payload->add_subcommand(
        "convert", "Convert Intel HEX, Motorola S-record or raw binary into a payload image: one "
                   "gapless run in records of at most 52 bytes");
    convert->add_option("input", convert_options->input, "Firmware file")->required();
    convert->add_option("-o,--output", convert_options->output, "Payload image to write")
        ->required();
    convert->add_option("--format", convert_options->format,
                        "ihex, srec or binary (default: from the file name)");
    convert->add_option("--address", convert_options->address,
                        "Load address of a raw binary (decimal or 0x hex)");
    CLI::Option* fill =
        convert->add_option("--fill", convert_options->fill,
                            "Byte that fills holes between the input's data (default 0xff)");
    convert
        ->add_flag("--no-fill", convert_options->no_fill,
                   "Refuse input with holes instead of filling them")
        ->excludes(fill);
    convert->callback([&action, convert_options] {
        action = [convert_options] { return run_convert(*convert_options); };
    });
}

} // namespace hidcfu::tools
