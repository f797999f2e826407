// Scenario files: which simulated devices arrive, what they run, how they
// misbehave, and where their images come from. JSON, checked field by field;
// an error names the file, the field as a JSON pointer and what was expected:
//
//   scenario.json: /devices/0/components/1/version: expected a 32-bit
//   unsigned number, got "abc"
//
// Numbers may be written as JSON numbers or as strings ("0x1209", "4660").
// Paths are relative to the scenario file. Unknown fields are errors, so a
// misspelt fault never goes silently unused. The shape:
//
// {
//   "description": "...",                        (optional, for people)
//   "image_directory": "images",                 (or "builtin_images": true; with
//                                                neither, and no registry file,
//                                                a run uses the built-in images)
//   "package": "images/ZKCFUDAT.DAT",
//   "devices": [{
//     "name": "headset",
//     "vendor_id": "0x1209", "product_id": "0x0001", "version_number": "0x0100",
//     "reports": {
//       "usage_page": "0xFF0B", "collection_usage": "0x0101",
//       "version": {"id": "0x20", "count": 60}, "offer_response": {...},
//       "content_response": {...}, "offer": {...}, "content": {...},
//       "extra": [{"type": "input", "id": 5, "usage": 1, "count": 8, "buttons": false}]
//     },
//     "descriptor_hex": "06 0B FF ...",          (replaces the built descriptor)
//     "protocol_revision": 2, "extension_flag": false,
//     "version_report_hex": "02 00 00 02 ...",   (replaces the version report body)
//     "components": [{"id": "0x10", "version": "0x01000005", "bank": 0, "vendor": "0000"}],
//     "timing": {"version_ms": 1, "offer_ms": 2, "content_ms": 3},
//     "link": {"speed": "full", "interrupt_interval": 1, "control_max_packet": 64,
//              "processing_us": 0},           (the USB link under the device:
//                                             speed "full"/"fs" or "high"/"hs",
//                                             the interval in (micro)frames)
//     "offer_overrides": [{"offer": 0, "component": "0x10", "status": "busy", "reason": 0}],
//     "faults": [{"packet": 3, "kind": "late", "delay_ms": 6000}],
//     "reset": {"after_update": true, "delay_ms": 100, "comes_back": true},
//     "image_directory": "...", "builtin_images": false, "package": "..."  (per device)
//   }]
// }
//
// Fault kinds: no_answer, late (delay_ms), error_status (status, reason),
// busy (offers only), wrong_report_id (report_id), extra_report (report_hex),
// surprise_removal, stall (delay_ms; output reports only). A fault sits on one of "exchange"
// (offer-channel reports), "packet" (content packets) or "version_read" (feature reads), each
// counted from 0 over the life of the device.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_config.h"

namespace hidcfu::sim {

struct DeviceScenario {
    DeviceConfig device;
    // Where the device's images come from: a directory (resolved against the
    // scenario file), the built-in images, or neither.
    std::optional<std::filesystem::path> image_directory;
    bool builtin_images = false;
    std::optional<std::filesystem::path> package;
};

struct Scenario {
    std::string source; // the file name, or "built-in default scenario"
    std::string description;
    std::vector<DeviceScenario> devices;
};

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks a scenario file; throws ScenarioError.
Scenario load_scenario(const std::filesystem::path& file);
// Checks scenario text; `source` names it in errors, `base_directory` anchors
// its relative paths. Throws ScenarioError.
Scenario parse_scenario(std::string_view text, std::string_view source,
                        const std::filesystem::path& base_directory);

// A typical USB audio device with two components under protocol revision 2,
// updated from the built-in images. Its JSON is what a scenario file for it
// would hold.
std::string_view default_scenario_json();
Scenario default_scenario();

} // namespace hidcfu::sim
