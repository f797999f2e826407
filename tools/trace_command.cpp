// hidcfu trace show: decodes a trace file written by a run.
#include "tools/commands.h"

namespace hidcfu::tools {

void add_trace_command(CLI::App&, CommandAction&) {}

} // namespace hidcfu::tools
