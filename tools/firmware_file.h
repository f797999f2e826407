// Reading firmware input files (Intel HEX, Motorola S-record, raw binary)
// into the data segments they describe, for `payload convert`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/payload_format.h"

namespace hidcfu::tools {

enum class FirmwareFormat { intel_hex, srecord, binary };

// "ihex", "srec", "binary"; throws ToolError for anything else.
FirmwareFormat parse_firmware_format(std::string_view name);

// The format a file name suggests (.hex, .ihx, .s19, .srec, ...), if any.
std::optional<FirmwareFormat> guess_firmware_format(const std::filesystem::path& path);

// False when the command was built without the S-record library; Intel HEX
// and S-record input are then refused with a message that says so.
bool firmware_text_formats_available();

struct FirmwareFile {
    std::vector<DataSegment> segments;
    // What a user should know though the file converts ("file:310: 3 lines
    // after the end record are not converted").
    std::vector<std::string> warnings;
};

// Throws ToolError "file:line: what is wrong" for malformed input. A raw
// binary is placed at `binary_address`. A text format without its end record
// may have been cut short, so it is refused unless `allow_truncated`; records
// after the end record are not converted, with a warning.
FirmwareFile read_firmware_file(const std::filesystem::path& path, FirmwareFormat format,
                                std::uint32_t binary_address, bool allow_truncated = false);

} // namespace hidcfu::tools
