// hidcfu payload convert | show: payload images, the records the driver
// streams as content packets.
//
// show --json, a shape scripts may rely on:
//   {"file", "size", "records": [{"offset", "address", "length"}] (the
//   counted run), "counted_bytes", "ignored_bytes",
//   "stop": {"offset", "rule", "reason"} with rule one of "end-of-payload",
//   "short-tail", "data-past-end", "address-not-increasing",
//   "stream": {"address", "data_bytes", "packet_count",
//   "outcome": "streamed" | "nothing-to-send" | "refused", "reason"},
//   "packets": [{"flags", "length", "sequence", "address", "data" (lowercase
//   hex of the meaningful bytes)}]}
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/scratch_directory.h"
#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/firmware_file.h"
#include "tools/json_output.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/payload_format.h"
#include "tools/payload_stream.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

// The command line of payload convert as typed. Numbers stay text until run_convert parses them,
// so an empty address or format can mean that the option was not given.
struct ConvertOptions {
    std::string input;
    std::string output;
    std::string format;
    std::string address;
    std::string fill = "0xff";
    bool no_fill = false;
    bool allow_truncated = false;
};

// What standard input holds, told by its first character as the two text
// formats start: ':' for Intel HEX, 'S' for S-records.
std::optional<FirmwareFormat> format_by_content(const std::vector<std::uint8_t>& bytes) {
    // Leading white space is skipped, so blank lines ahead of the first record do not hide the
    // format. Empty or all-blank input finds nothing and falls through to nullopt.
    const auto first =
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return !std::isspace(b); });
    if (first != bytes.end() && *first == ':') {
        return FirmwareFormat::intel_hex;
    }
    if (first != bytes.end() && *first == 'S') {
        return FirmwareFormat::srecord;
    }
    return std::nullopt;
}

// `payload convert -`: standard input is read once into a scratch file, since
// the text readers open their input by name; messages name it "-" again.
class StandardInputCopy {
public:
    // Creates the scratch directory but reads nothing; file() and bytes() stay empty until take()
    // has run. Both return references into this object, so it has to outlive their use.
    StandardInputCopy() : scratch_("hidcfu-stdin") {}

    const std::filesystem::path& file() const { return file_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    void take() {
        bytes_ = read_standard_input(kFirmwareTextInput);
        // The file is itself called "-", so that once named_as_dash strips the directory from a
        // message, "-" is what remains.
        file_ = scratch_.path() / "-";
        std::ofstream out(file_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()),
                  static_cast<std::streamsize>(bytes_.size()));
        // A failed open or write leaves the stream in a failed state that flush() does not clear,
        // so this one test covers opening, writing and flushing.
        if (!out.flush()) {
            throw ToolError("-: cannot keep standard input in a scratch file");
        }
    }

    std::string named_as_dash(std::string message) const {
        // Joining an empty component adds the trailing separator, so the separator is erased along
        // with the directory. With a scratch directory /tmp/x, "/tmp/x/-: bad record" becomes "-:
        // bad record".
        const std::string prefix = (scratch_.path() / "").string();
        // The search restarts after each erasure because a message may quote the path more than
        // once.
        for (auto at = message.find(prefix); at != std::string::npos; at = message.find(prefix)) {
            message.erase(at, prefix.size());
        }
        return message;
    }

private:
    ScratchDirectory scratch_;
    std::filesystem::path file_;
    std::vector<std::uint8_t> bytes_;
};

// Settles the format in a fixed order: an explicit --format, then a guess, then --address as a
// sign of raw binary. `input` is null for a named file, which is guessed by its name; standard
// input is guessed by its content and must already have been taken.
FirmwareFormat choose_format(const ConvertOptions& options, const StandardInputCopy* input) {
    if (!options.format.empty()) {
        return parse_firmware_format(options.format);
    }
    if (auto guessed = input != nullptr ? format_by_content(input->bytes())
                                        : guess_firmware_format(options.input)) {
        return *guessed;
    }
    // Reached only when the guess fails. Raw bytes on standard input that happen to begin with ':'
    // are therefore taken for Intel HEX even with --address, and run_convert then refuses the
    // address; --format binary avoids that.
    if (!options.address.empty()) {
        return FirmwareFormat::binary;
    }
    throw ToolError(fmt::format("{}: cannot tell the format from the {}: give --format ihex, "
                                "srec or binary",
                                options.input, input != nullptr ? "content" : "name"));
}

struct ShowOptions {
    std::string file;
    bool json = false;
};

// Two digits per byte, zero padded, so byte boundaries stay recoverable: 0x0a 0xff gives "0aff".
// An empty span gives an empty string.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out += fmt::format("{:02x}", byte);
    }
    return out;
}

// Builds the object that show --json prints. Its keys are an interface for scripts, so renaming or
// dropping one breaks callers even though nothing here fails to compile.
nlohmann::json analysis_json(const std::string& file, const PayloadAnalysis& analysis) {
    using nlohmann::json;
    // Starting from json::array() makes an empty list print as []; a default-constructed json
    // value would print as null.
    json records = json::array();
    for (const CountedRecord& record : analysis.records) {
        records.push_back(
            {{"offset", record.offset}, {"address", record.address}, {"length", record.length}});
    }
    json breaks = json::array();
    for (const RecordBreak& each : analysis.breaks) {
        // "data_before_ends" is the address where the preceding data ends; "kind" tells whether
        // this record starts past it or overlaps it.
        breaks.push_back({{"record", each.record},
                          {"offset", each.offset},
                          {"address", each.address},
                          {"data_before_ends", each.after},
                          {"kind", each.overlap ? "overlap" : "gap"}});
    }
    json packets = json::array();
    for (const StreamedPacket& packet : analysis.packets) {
        packets.push_back({{"flags", packet.flags},
                           {"length", packet.length},
                           {"sequence", packet.sequence},
                           {"address", packet.address},
                           {"data", hex_bytes(packet.data)}});
    }
    return {{"file", file},
            {"size", analysis.size},
            {"records", records},
            {"counted_bytes", analysis.counted_bytes},
            {"ignored_bytes", analysis.size - analysis.counted_bytes},
            {"stop",
             {{"offset", analysis.stop_offset},
              {"rule", record_stop_name(analysis.stop)},
              {"reason", analysis.stop_reason}}},
            {"stream",
             {{"address", analysis.first_address},
              {"data_bytes", analysis.data_bytes},
              {"packet_count", analysis.packets.size()},
              {"contiguous", analysis.breaks.empty()},
              {"breaks", breaks},
              {"outcome", stream_outcome_name(analysis.outcome)},
              {"reason", analysis.outcome_reason}}},
            {"packets", packets}};
}

// Compares the whole byte rather than testing bits, so a value with both bits set is neither
// "first" nor "last" but prints as "0xc0". Zero prints as "-".
std::string packet_flags(std::uint8_t flags) {
    if (flags == 0x80) {
        return "first";
    }
    if (flags == 0x40) {
        return "last";
    }
    return flags == 0 ? "-" : fmt::format("0x{:02x}", flags);
}

// The readable counterpart of analysis_json, built from the same analysis. It goes from the
// counted records to the point where counting stops, then to the stream, its breaks and its
// packets.
void print_analysis(const std::string& file, const PayloadAnalysis& analysis) {
    std::cout << fmt::format("{}: {} bytes, {} record{} counted\n", file, analysis.size,
                             analysis.records.size(), analysis.records.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < analysis.records.size(); ++i) {
        const CountedRecord& record = analysis.records[i];
        // The index printed is zero-based. A record longer than kMaxRecordData is marked here
        // rather than treated as an error.
        std::cout << fmt::format(
            "  record {:>5}  at offset {:>8}  address 0x{:08x}  {:>3} bytes{}\n", i, record.offset,
            record.address, record.length,
            record.length > kMaxRecordData ? "  (longer than one packet)" : "");
    }
    // The same difference that analysis_json reports as "ignored_bytes"; the clause about ignored
    // bytes is left out when it is zero.
    std::uint64_t ignored = analysis.size - analysis.counted_bytes;
    std::cout << fmt::format("counting stops at offset {} ({}): {}{}\n", analysis.stop_offset,
                             record_stop_name(analysis.stop), analysis.stop_reason,
                             ignored == 0 ? std::string()
                                          : fmt::format("; the {} byte{} from there on are "
                                                        "ignored",
                                                        ignored, ignored == 1 ? "" : "s"));
    // Any outcome other than streamed ends the report here with its reason, so breaks and packets
    // are not printed, whereas the JSON form still includes both lists.
    if (analysis.outcome != StreamOutcome::streamed) {
        std::cout << fmt::format("stream: nothing is sent: {}\n", analysis.outcome_reason);
        return;
    }
    std::cout << fmt::format("stream: {} data bytes from 0x{:08x} in {} content packet{}\n",
                             analysis.data_bytes, analysis.first_address, analysis.packets.size(),
                             analysis.packets.size() == 1 ? "" : "s");
    if (!analysis.breaks.empty()) {
        std::cout << fmt::format("gaps: the data is not contiguous; each record below starts a "
                                 "packet at its own address\n");
    }
    for (const RecordBreak& each : analysis.breaks) {
        std::cout << fmt::format("  record {:>5}  at offset {:>8}  address 0x{:08x}  {} the data "
                                 "before it, which ends at 0x{:08x}\n",
                                 each.record, each.offset, each.address,
                                 each.overlap ? "overlaps" : "lies past", each.after);
    }
    for (const StreamedPacket& packet : analysis.packets) {
        std::cout << fmt::format("  packet {:>5}  {:<5}  address 0x{:08x}  {:>2} bytes  {}\n",
                                 packet.sequence, packet_flags(packet.flags), packet.address,
                                 packet.length, hex_bytes(packet.data));
    }
}

// Analyses the file once and prints it in one of two forms. An analysis whose outcome is "refused"
// or "nothing-to-send" still returns exit_ok, so a script has to read the outcome rather than the
// exit status.
int run_show(const ShowOptions& options) {
    std::vector<std::uint8_t> bytes = read_file(options.file, kPayloadInput);
    PayloadAnalysis analysis;
    try {
        analysis = analyse_payload(bytes);
    } catch (const ToolError& error) {
        // analyse_payload receives bytes and no name, so the file name is put in front of its
        // message here.
        throw ToolError(fmt::format("{}: {}", options.file, error.what()));
    }
    if (options.json) {
        print_json(analysis_json(options.file, analysis));
    } else {
        print_analysis(options.file, analysis);
    }
    return exit_ok;
}

// Reads the input into segments, joins them into one run, splits that run into records and encodes
// them. The encoded payload is then analysed again before anything is written. Failures leave as
// ToolError.
int run_convert(const ConvertOptions& options) {
    // Constructed before any input is read, so if this throws, standard input has not been
    // consumed.
    const OutputFile output("--output", options.output);
    std::optional<StandardInputCopy> standard_input;
    if (options.input == "-") {
        // take() has to come before choose_format, which looks at the bytes, and before
        // read_firmware_file, which opens the copy.
        standard_input.emplace().take();
    }
    FirmwareFormat format = choose_format(options, standard_input ? &*standard_input : nullptr);
    std::uint32_t address = 0;
    if (format == FirmwareFormat::binary) {
        if (options.address.empty()) {
            throw ToolError(fmt::format("{}: a raw binary carries no addresses: give --address",
                                        options.input));
        }
        // The upper bound passed to parse_number is what makes the narrowing cast lossless.
        address =
            static_cast<std::uint32_t>(parse_number(options.address, 0xFFFFFFFF, "--address"));
    } else if (!options.address.empty()) {
        // An address beside a format that has its own is refused rather than silently ignored.
        throw ToolError(fmt::format("--address: {} carries its own addresses; --address is for "
                                    "raw binary input",
                                    options.input));
    }
    // Left empty under --no-fill, which is how join_segments learns that it has no byte to fill
    // holes with.
    std::optional<std::uint8_t> fill;
    if (!options.no_fill) {
        fill = static_cast<std::uint8_t>(parse_number(options.fill, 0xFF, "--fill"));
    }

    FirmwareFile firmware;
    try {
        firmware = read_firmware_file(standard_input ? standard_input->file()
                                                     : std::filesystem::path(options.input),
                                      format, address, options.allow_truncated);
    } catch (const ToolError& error) {
        // With a named file the message already speaks of the user's path, so the original
        // exception is passed on unchanged.
        if (!standard_input) {
            throw;
        }
        // Passing the status along keeps the exit code the same as for a named file.
        throw ToolError(standard_input->named_as_dash(error.what()), error.status());
    }
    if (standard_input) {
        for (std::string& warning : firmware.warnings) {
            warning = standard_input->named_as_dash(warning);
        }
        // The segments' `where` text may hold the scratch path as well, so it is rewritten before
        // join_segments receives the segments.
        for (auto& segment : firmware.segments) {
            segment.where = standard_input->named_as_dash(segment.where);
        }
    }
    for (const std::string& warning : firmware.warnings) {
        std::cerr << "hidcfu: warning: " << printable(warning) << "\n";
    }
    ContiguousImage image = join_segments(firmware.segments, fill, options.input);
    std::vector<formats::PayloadRecord> records = records_for_run(image.address, image.bytes);
    std::vector<std::uint8_t> payload = formats::encode_payload(records);
    // The driver's own counting and streaming must carry every byte written,
    // or the file is not written at all.
    PayloadAnalysis check = analyse_payload(payload);
    // Equal record and byte counts show that counting did not stop early, and the outcome shows
    // that the stream is accepted. Any one failing blocks the write.
    if (check.records.size() != records.size() || check.data_bytes != image.bytes.size() ||
        check.outcome != StreamOutcome::streamed) {
        // The counts can differ while the outcome gives no reason, so the message falls back to
        // why counting stopped.
        throw ToolError(
            fmt::format("{}: the driver would stream {} of the {} data bytes ({}); "
                        "nothing written",
                        options.output, check.data_bytes, image.bytes.size(),
                        check.outcome_reason.empty() ? check.stop_reason : check.outcome_reason));
    }
    // Writing comes before the report, so a write that throws leaves no summary claiming success.
    output.write(payload);

    std::ostream& report = output.report_stream();
    // The end address is inclusive: 0x100 bytes at 0x08000000 are reported as 0x08000000 to
    // 0x080000ff. Subtracting 1 presumes at least one data byte.
    report << fmt::format("{}: {} record{}, {} data bytes at 0x{:08x} to 0x{:08x}\n",
                          options.output, records.size(), records.size() == 1 ? "" : "s",
                          image.bytes.size(), image.address,
                          image.address + image.bytes.size() - 1);
    if (image.holes.empty()) {
        report << "no holes: the input is one run\n";
    }
    for (const Hole& hole : image.holes) {
        // Dereferencing `fill` here depends on join_segments listing holes only when it was given
        // a fill byte; under --no-fill the list has to be empty.
        report << fmt::format("filled {} bytes at 0x{:08x} to 0x{:08x} with 0x{:02x}\n",
                              hole.length, hole.address, hole.address + hole.length - 1, *fill);
    }
    return exit_ok;
}

} // namespace

// Declares the subcommands and ties each to its run function. Nothing runs here: parsing happens
// after this returns and fills the option structs.
void add_payload_command(CLI::App& app, CommandAction& action) {
    CLI::App* payload =
        app.add_subcommand("payload", "Convert firmware into a payload image, or show one");
    // Makes a bare "payload" a usage error, as exactly one of convert and show must follow.
    payload->require_subcommand(1);

    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned. Shared ownership, passed on through run_when_chosen, keeps the struct alive
    // until then; a local struct would dangle.
    auto convert_options = std::make_shared<ConvertOptions>();
    CLI::App* convert = payload->add_subcommand(
        "convert", "Convert Intel HEX, Motorola S-record or raw binary into a payload image: one "
                   "gapless run in records of at most 52 bytes");
    convert->add_option("input", convert_options->input, "Firmware file")
        ->type_name("FILE")
        ->required();
    convert->add_option("-o,--output", convert_options->output, "Payload image to write")
        ->type_name("FILE")
        ->required();
    convert
        ->add_option("--format", convert_options->format,
                     "ihex, srec or binary (default: from the file name)")
        ->type_name("FORMAT");
    convert
        ->add_option("--address", convert_options->address,
                     "Load address of a raw binary (decimal or 0x hex)")
        ->type_name("N");
    // The option pointer is kept so that --no-fill can name it in excludes() below.
    CLI::Option* fill =
        convert
            ->add_option("--fill", convert_options->fill,
                         "Byte that fills holes between the input's data (default 0xff)")
            ->type_name("N");
    // The exclusion looks at what was typed, so the default "0xff" does not clash with --no-fill;
    // only an explicit --fill does.
    convert
        ->add_flag("--no-fill", convert_options->no_fill,
                   "Refuse input with holes instead of filling them")
        ->excludes(fill);
    convert->add_flag("--allow-truncated", convert_options->allow_truncated,
                      "Convert an Intel HEX or S-record file that has no end record (it may "
                      "have been cut short)");
    run_when_chosen(convert, action, convert_options, run_convert);

    // Held through a shared pointer for the same lifetime reason as convert_options.
    auto show_options = std::make_shared<ShowOptions>();
    CLI::App* show = payload->add_subcommand(
        "show", "Show a payload image's records, where the driver's counting stops and why, and "
                "the content packets the driver's streaming sends");
    show->add_option("file", show_options->file, "Payload image")->type_name("FILE")->required();
    show->add_flag("--json", show_options->json, "Print one JSON object");
    run_when_chosen(show, action, show_options, run_show);
}

} // namespace hidcfu::tools
