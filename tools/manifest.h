// The manifest that `package build` turns into an image package: device
// ranges, sets, and the items of each set, read from files named relative to
// the manifest.
//
//   {
//     "devices": [
//       { "low": "1209:0004", "high": "1209:0008", "set": "headset" },
//       { "any": true, "set": 1 }
//     ],
//     "sets": [
//       { "name": "headset",
//         "items": [ { "name": "offer0", "file": "fw/offer0.bin" },
//                    { "name": "payload0", "file": "fw/payload0.bin" } ] },
//       { "items": [ ... ] }
//     ]
//   }
//
// "high" defaults to "low"; "set" is a set's index or its "name". Device
// entries are matched in order and the first match decides, so a range that no
// device can reach is refused rather than written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/package_writer.h"
#include "tools/package_format.h"

namespace hidcfu::tools {

struct BuiltPackage {
    formats::PackageLayout layout;
    // Things worth knowing that do not stop the build (an unused set, an item
    // the driver never asks for).
    std::vector<std::string> notes;
};

// Throws ToolError "<shown_name>: <field path>: <problem>".
BuiltPackage package_from_manifest(const nlohmann::json& manifest,
                                   const std::filesystem::path& base_directory,
                                   const std::string& shown_name);

// Reads and parses the manifest file, then package_from_manifest().
BuiltPackage load_manifest(const std::filesystem::path& path);

} // namespace hidcfu::tools
