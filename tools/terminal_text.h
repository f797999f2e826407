// Text that came from outside (a file name, a device name from a scenario, a
// value from a file) made safe to print: a control character in it would act
// on the terminal (ESC[2J clears it) or cut a one-line message short.
#pragma once

#include <string>
#include <string_view>

namespace hidcfu::tools {

// C0 controls, DEL and C1 controls become \u00XX, bytes that are not UTF-8
// become \xXX; everything else is kept as it is, a backslash included.
std::string printable(std::string_view text);

} // namespace hidcfu::tools
