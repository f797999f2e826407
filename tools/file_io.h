// Whole-file reads of the command's inputs. Errors are ToolErrors that name
// the file and the system's reason. Outputs are written by output_file.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hidcfu::tools {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

} // namespace hidcfu::tools
