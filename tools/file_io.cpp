#include "tools/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

std::string system_reason(int error) {
    return std::strerror(error);
}

} // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError(fmt::format("{}: cannot read: it is a directory", path.string()));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ToolError(fmt::format("{}: cannot read: {}", path.string(), system_reason(errno)));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ToolError(fmt::format("{}: cannot read: {}", path.string(), system_reason(errno)));
    }
    return bytes;
}

} // namespace hidcfu::tools
