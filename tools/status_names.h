// The names of the NTSTATUS values the driver and the platform return, for
// text and --json output beside the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hidcfu::tools {

// "STATUS_OBJECT_NAME_NOT_FOUND"; null for a value without a name here.
const char* ntstatus_name(std::uint32_t status);

// The name of a device's status code (offer status, reject reason, content
// status) for the "*_name" key beside its number: null where the number is,
// so a script can read either key alone.
nlohmann::json code_name_json(const std::optional<std::uint8_t>& code,
                              std::string_view (*name)(std::uint8_t));

} // namespace hidcfu::tools
