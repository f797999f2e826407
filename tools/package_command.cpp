// hidcfu package build | list | check | extract: the image package
// ZKCFUDAT.DAT.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/manifest.h"
#include "tools/numbers.h"
#include "tools/package_format.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

struct BuildOptions {
    std::string manifest;
    std::string output;
};

int run_build(const BuildOptions& options) {
    BuiltPackage built = load_manifest(options.manifest);
    std::vector<std::uint8_t> file = encode_package(built.layout);
    write_file_atomic(options.output, file);
    std::size_t items = 0;
    for (const PackageSet& set : built.layout.sets) {
        items += set.items.size();
    }
    std::cout << fmt::format("{}: {} bytes, {} device entries, {} sets, {} items\n", options.output,
                             file.size(), built.layout.devices.size(), built.layout.sets.size(),
                             items);
    for (const std::string& note : built.notes) {
        std::cout << "note: " << note << "\n";
    }
    return exit_ok;
}

} // namespace

void add_package_command(CLI::App& app, CommandAction& action) {
    CLI::App* package = app.add_subcommand("package", "Build, list, check or extract an image "
                                                      "package (ZKCFUDAT.DAT)");
    package->require_subcommand(1);

    auto build_options = std::make_shared<BuildOptions>();
    CLI::App* build = package->add_subcommand(
        "build", "Build an image package from a JSON manifest of device ranges, sets and items");
    build->add_option("manifest", build_options->manifest, "Manifest (JSON)")->required();
    build->add_option("-o,--output", build_options->output, "Package to write (ZKCFUDAT.DAT)")
        ->required();
    build->callback([&action, build_options] {
        action = [build_options] { return run_build(*build_options); };
    });
}

} // namespace hidcfu::tools
