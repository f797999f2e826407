// The version a driver module carries, as the system reads a driver binary's
// version resource: from the loaded image, without calling into it.
#pragma once

#include <string>

namespace hidcfu::wdf {

// The text of the module's "hidcfu" version note (type 1); empty when the
// module carries none. `module` is a handle returned by dlopen.
std::string read_module_version(void* module);

} // namespace hidcfu::wdf
