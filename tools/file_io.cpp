/*
 * Loads a command's input from a named file or, for "-", from standard input. Named files go
 * through the platform reader, whose errors are rethrown as ToolError once printable has handled
 * their text. Standard input is read by the loop here, which applies the size limit itself.
 */
#include "tools/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/host/input_file.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

std::vector<std::uint8_t> read_standard_input(const InputKind& kind) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; nothing is lost, so it is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw ToolError(fmt::format("-: cannot read standard input: {}", std::strerror(errno)));
        }
        if (got == 0) {
            return bytes;
        }
        // Checked before the append, so the result never outgrows the limit. Input of exactly the
        // limit passes; one byte more throws.
        if (bytes.size() + static_cast<std::size_t>(got) > kind.limit) {
            throw ToolError(fmt::format("-: standard input holds more than {} bytes, the most {} "
                                        "holds",
                                        kind.limit, kind.what));
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const InputKind& kind) {
    if (path == "-") {
        return read_standard_input(kind);
    }
    try {
        return platform::host::read_input_file(path, kind.limit, kind.what);
    } catch (const platform::host::InputFileError& error) {
        throw ToolError(printable(error.what()));
    }
}

FilePrefix read_file_prefix(const std::filesystem::path& path, std::size_t count) {
    if (path == "-") {
        // A stream's size is known only at its end, so all of it is read even for a short prefix.
        std::vector<std::uint8_t> bytes = read_standard_input({"a file", 0xFFFFFFFFu});
        const std::uint64_t size = bytes.size();
        // The minimum stops resize from padding: 10 bytes with a count of 16 stay 10.
        bytes.resize(std::min<std::size_t>(bytes.size(), count));
        return {size, std::move(bytes)};
    }
    try {
        auto prefix = platform::host::read_input_prefix(path, count);
        return {prefix.size, std::move(prefix.bytes)};
    } catch (const platform::host::InputFileError& error) {
        throw ToolError(printable(error.what()));
    }
}

} // namespace hidcfu::tools
