#include "tools/load_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

// The reader's position ("file: 12") is protected, though the library computes
// it for every record; a using-declaration in a class never instantiated
// gives a member pointer to it, which calls the reader's own override.
struct PositionAccess : srecord::input_file {
    using srecord::input_file::filename_and_line;
};

std::string reader_position(const srecord::input_file& input) {
    return (input.*(&PositionAccess::filename_and_line))();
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

std::vector<DataSegment> read_with_library(const std::filesystem::path& path, LoadFormat format) {
    // The library re-opens a file it could not open from its destructor, where
    // it cannot report; reading the file first turns that into our own error.
    (void)read_file(path, kFirmwareTextInput);
    ThrowingQuit quit;
    std::vector<DataSegment> segments;
    try {
        srecord::input_file::pointer input =
            format == LoadFormat::intel_hex ? srecord::input_file_intel::create(path.string())
                                            : srecord::input_file_motorola::create(path.string());
        input->set_quit(quit);
        srecord::record record;
        while (input->read(record)) {
            if (record.get_type() != srecord::record::type_data) {
                continue;
            }
            segments.push_back({record.get_address(),
                                {record.get_data(), record.get_data() + record.get_length()},
                                tidy_location(reader_position(*input))});
        }
    } catch (const ThrowingQuit::Stop&) {
        throw ToolError(tidy_location(quit.text()));
    }
    return segments;
}
#endif

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

LoadFormat parse_load_format(std::string_view name) {
    if (name == "ihex") {
        return LoadFormat::intel_hex;
    }
    if (name == "srec") {
        return LoadFormat::srecord;
    }
    if (name == "binary") {
        return LoadFormat::binary;
    }
    throw ToolError(fmt::format("--format: '{}' is not one of ihex, srec, binary", name));
}

std::optional<LoadFormat> guess_load_format(const std::filesystem::path& path) {
    std::string extension = lower(path.extension().string());
    if (extension == ".hex" || extension == ".ihx" || extension == ".ihex") {
        return LoadFormat::intel_hex;
    }
    if (extension == ".srec" || extension == ".s19" || extension == ".s28" || extension == ".s37" ||
        extension == ".mot" || extension == ".s") {
        return LoadFormat::srecord;
    }
    if (extension == ".bin") {
        return LoadFormat::binary;
    }
    return std::nullopt;
}

bool load_file_formats_available() {
    return HIDCFU_HAVE_SRECORD != 0;
}

std::vector<DataSegment> read_load_file(const std::filesystem::path& path, LoadFormat format,
                                        std::uint32_t binary_address) {
    if (format == LoadFormat::binary) {
        DataSegment segment{binary_address, read_file(path, kRawFirmwareInput), path.string()};
        return {std::move(segment)};
    }
#if HIDCFU_HAVE_SRECORD
    return read_with_library(path, format);
#else
    throw ToolError(fmt::format("{}: this hidcfu was built without the S-record library, so it "
                                "reads raw binary only (--format binary --address A)",
                                path.string()));
#endif
}

} // namespace hidcfu::tools
