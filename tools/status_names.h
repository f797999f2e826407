// The names of the NTSTATUS values the driver and the platform return, for
// text and --json output beside the number.
#pragma once

#include <cstdint>

namespace hidcfu::tools {

// "STATUS_OBJECT_NAME_NOT_FOUND"; null for a value without a name here.
const char* ntstatus_name(std::uint32_t status);

} // namespace hidcfu::tools
