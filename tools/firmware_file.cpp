#include "tools/firmware_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "tools/file_io.h"
#include "tools/tool_error.h"

#if HIDCFU_HAVE_SRECORD
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

namespace srecord {
// The packaged library ships the Motorola reader but not its header; this is
// the one member we call, as the library exports it.
class input_file_motorola {
public:
    static input_file::pointer create(const std::string& file_name);
};
} // namespace srecord
#endif

namespace hidcfu::tools {

namespace {

#if HIDCFU_HAVE_SRECORD
// The library reports a malformed file by printing and calling exit(); this
// keeps its message and unwinds instead, so the command can report the one
// line and its own exit status.
class ThrowingQuit : public srecord::quit {
public:
    struct Stop {};

    void fatal_error_v(const char* format, va_list args) override {
        message_ = vformat(format, args);
        throw Stop{};
    }
    void fatal_error_errno_v(const char* format, va_list args) override {
        int error = errno;
        message_ = fmt::format("{}: {}", vformat(format, args), std::strerror(error));
        throw Stop{};
    }
    // Warnings describe the file, and the caller says what it found wrong in
    // its own words; none of the library's is lost silently.
    void warning_v(const char*, va_list) override {}
    // Readers also report a fatal problem as a message followed by exit().
    void message_v(const char* format, va_list args) override { message_ = vformat(format, args); }
    void exit(int) override { throw Stop{}; }

    // Not message(): that name is the library's own printing overload.
    const std::string& text() const { return message_; }

private:
    static std::string vformat(const char* format, va_list args) {
        std::array<char, 1024> text{};
        std::vsnprintf(text.data(), text.size(), format, args);
        return text.data();
    }

    std::string message_;
};

// The reader's position ("file: 12"). The file reader narrows the method to
// protected, but it is public on the reader's base and reached through it.
std::string reader_position(const srecord::input& input) {
    return input.filename_and_line();
}

// "file: 12: checksum mismatch" becomes "file:12: checksum mismatch".
std::string tidy_location(std::string message) {
    auto colon = message.find(": ");
    if (colon != std::string::npos && colon + 2 < message.size() &&
        std::isdigit(static_cast<unsigned char>(message[colon + 2]))) {
        message.erase(colon + 1, 1);
    }
    return message;
}

// Where a firmware text ends by its own account: the line of its end record
// (Intel HEX type 01; S-record S7, S8 or S9) and the lines after it that hold
// more than blanks. Read from the text itself, apart from the library, which
// passes both a missing end record and records after it without a word.
struct EndRecord {
    std::optional<std::size_t> line;
    std::size_t lines_after = 0;
    std::size_t first_line_after = 0;
};

EndRecord find_end_record(const std::vector<std::uint8_t>& text, FirmwareFormat format) {
    EndRecord end;
    std::size_t line_number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t stop = at;
        while (stop < text.size() && text[stop] != '\n') {
            ++stop;
        }
        std::string line(text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(stop));
        at = stop + 1;
        ++line_number;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (end.line) {
            if (end.lines_after++ == 0) {
                end.first_line_after = line_number;
            }
            continue;
        }
        const bool is_end =
            format == FirmwareFormat::intel_hex
                ? line.size() >= 9 && line[0] == ':' && line.compare(7, 2, "01") == 0
                : line.size() >= 2 && (line[0] == 'S' || line[0] == 's') &&
                      (line[1] == '7' || line[1] == '8' || line[1] == '9');
        if (is_end) {
            end.line = line_number;
        }
    }
    return end;
}

// "file.hex:12" or "file.hex: 12" gives 12; 0 when there is no number.
std::size_t line_of(const std::string& where) {
    const auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        return 0;
    }
    std::size_t line = 0;
    for (std::size_t i = colon + 1; i < where.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(where[i]))) {
            line = line * 10 + static_cast<std::size_t>(where[i] - '0');
        }
    }
    return line;
}

FirmwareFile read_with_library(const std::filesystem::path& path, FirmwareFormat format,
                               bool allow_truncated) {
    // The library re-opens a file it could not open from its destructor, where
    // it cannot report; reading the file first turns that into our own error.
    const std::vector<std::uint8_t> text = read_file(path, kFirmwareTextInput);
    const EndRecord end = find_end_record(text, format);
    FirmwareFile file;
    ThrowingQuit quit;
    try {
        srecord::input_file::pointer input =
            format == FirmwareFormat::intel_hex
                ? srecord::input_file_intel::create(path.string())
                : srecord::input_file_motorola::create(path.string());
        input->set_quit(quit);
        srecord::record record;
        while (input->read(record)) {
            // An S-record file ends at its termination record; the reader
            // would go on, and fail on whatever follows it.
            if (format == FirmwareFormat::srecord &&
                record.get_type() == srecord::record::type_execution_start_address) {
                break;
            }
            if (record.get_type() != srecord::record::type_data) {
                continue;
            }
            const std::string where = tidy_location(reader_position(*input));
            if (end.line && line_of(where) > *end.line) {
                break;
            }
            file.segments.push_back({record.get_address(),
                                     {record.get_data(), record.get_data() + record.get_length()},
                                     where});
        }
    } catch (const ThrowingQuit::Stop&) {
        throw ToolError(tidy_location(quit.text()));
    }
    // Judged after the library has read the file, so a file it cannot read
    // at all is described by what is wrong in it, not by a missing end.
    const char* end_name = format == FirmwareFormat::intel_hex
                               ? "end-of-file record (:00000001FF)"
                               : "termination record (S7, S8 or S9)";
    if (!end.line && !allow_truncated) {
        throw ToolError(fmt::format("{}: no {}: the file may have been cut short; give "
                                    "--allow-truncated to convert the records it holds",
                                    path.string(), end_name));
    }
    if (!end.line) {
        file.warnings.push_back(
            fmt::format("{}: no {}; converting the records it holds (--allow-truncated)",
                        path.string(), end_name));
    }
    if (end.lines_after > 0) {
        file.warnings.push_back(fmt::format("{}:{}: {} line{} after the end record at line {} "
                                            "{} not converted",
                                            path.string(), end.first_line_after, end.lines_after,
                                            end.lines_after == 1 ? "" : "s", *end.line,
                                            end.lines_after == 1 ? "is" : "are"));
    }
    return file;
}
#endif

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

FirmwareFormat parse_firmware_format(std::string_view name) {
    if (name == "ihex") {
        return FirmwareFormat::intel_hex;
    }
    if (name == "srec") {
        return FirmwareFormat::srecord;
    }
    if (name == "binary") {
        return FirmwareFormat::binary;
    }
    throw ToolError(fmt::format("--format: '{}' is not one of ihex, srec, binary", name));
}

std::optional<FirmwareFormat> guess_firmware_format(const std::filesystem::path& path) {
    std::string extension = lower(path.extension().string());
    if (extension == ".hex" || extension == ".ihx" || extension == ".ihex") {
        return FirmwareFormat::intel_hex;
    }
    if (extension == ".srec" || extension == ".s19" || extension == ".s28" || extension == ".s37" ||
        extension == ".mot" || extension == ".s") {
        return FirmwareFormat::srecord;
    }
    if (extension == ".bin") {
        return FirmwareFormat::binary;
    }
    return std::nullopt;
}

bool firmware_text_formats_available() {
    return HIDCFU_HAVE_SRECORD != 0;
}

FirmwareFile read_firmware_file(const std::filesystem::path& path, FirmwareFormat format,
                                std::uint32_t binary_address, bool allow_truncated) {
    if (format == FirmwareFormat::binary) {
        DataSegment segment{binary_address, read_file(path, kRawFirmwareInput), path.string()};
        FirmwareFile file;
        file.segments.push_back(std::move(segment));
        return file;
    }
#if HIDCFU_HAVE_SRECORD
    return read_with_library(path, format, allow_truncated);
#else
    (void)allow_truncated;
    throw ToolError(fmt::format("{}: this hidcfu was built without the S-record library, so it "
                                "reads raw binary only (--format binary --address A)",
                                path.string()));
#endif
}

} // namespace hidcfu::tools
