#include "tools/file_io.h"

#include "platform/host/input_file.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const InputKind& kind) {
    try {
        return platform::host::read_input_file(path, kind.limit, kind.what);
    } catch (const platform::host::InputFileError& error) {
        throw ToolError(printable(error.what()));
    }
}

FilePrefix read_file_prefix(const std::filesystem::path& path, std::size_t count) {
    try {
        auto prefix = platform::host::read_input_prefix(path, count);
        return {prefix.size, std::move(prefix.bytes)};
    } catch (const platform::host::InputFileError& error) {
        throw ToolError(printable(error.what()));
    }
}

} // namespace hidcfu::tools
