// hidcfu --version: the command's own version, and the driver module's and
// the framework binding's as a host sees them when it loads the module, so
// the answer says what a run would really use.
#include <string>

#include <fmt/format.h>

#include "platform/wdf/host.h"
#include "sim/session/session.h"
#include "tools/commands.h"
#include "tools/tool_error.h"

#ifndef HIDCFU_VERSION
#error "the build passes HIDCFU_VERSION"
#endif

namespace hidcfu::tools {

namespace {

std::string version_text() {
    const std::filesystem::path module = sim::default_module_path();
    wdf::Host host;
    const NTSTATUS status = host.load(module);
    if (!NT_SUCCESS(status)) {
        throw ToolError(fmt::format("hidcfu {}: the driver module did not load: {}", HIDCFU_VERSION,
                                    host.load_error()),
                        exit_negative);
    }
    const std::string module_version = host.module_version();
    std::string text = fmt::format("hidcfu {}\n", HIDCFU_VERSION);
    text += fmt::format("driver module {} ({})\n",
                        module_version.empty() ? "of unknown version" : module_version,
                        module.string());
    text += fmt::format("framework {}, bound by the module's entry stub", host.binding());
    host.unload();
    return text;
}

} // namespace

void add_version_flag(CLI::App& app) {
    app.set_version_flag("--version", version_text,
                         "Print the versions of the command, of the driver module it loads and of "
                         "the framework binding, and exit");
}

} // namespace hidcfu::tools
