// Reading firmware load files (Intel HEX, Motorola S-record, raw binary) into
// the data segments they describe, for `payload convert`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/payload_format.h"

namespace hidcfu::tools {

enum class LoadFormat { intel_hex, srecord, binary };

// "ihex", "srec", "binary"; throws ToolError for anything else.
LoadFormat parse_load_format(std::string_view name);

// The format a file name suggests (.hex, .ihx, .s19, .srec, ...), if any.
std::optional<LoadFormat> guess_load_format(const std::filesystem::path& path);

// False when the command was built without the S-record library; Intel HEX
// and S-record input are then refused with a message that says so.
bool load_file_formats_available();

// Throws ToolError "file:line: what is wrong" for malformed input. A raw
// binary is placed at `binary_address`.
std::vector<DataSegment> read_load_file(const std::filesystem::path& path, LoadFormat format,
                                        std::uint32_t binary_address);

} // namespace hidcfu::tools
