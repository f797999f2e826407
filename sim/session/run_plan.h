// Planning a run: which devices arrive, which images the driver will find
// for each, and what their streams put into flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/scratch_directory.h"
#include "sim/device_config.h"
#include "sim/flash.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

// The run's scratch directory (built-in images, staged packages), made the
// first time a device needs it.
using RunScratch = std::optional<ScratchDirectory>;

// One image slot as the driver will find it: the file in the directory, or
// failing that the package item.
struct SlotImages {
    int slot = 0;
    std::string source;
    std::vector<std::uint8_t> offer;
    std::vector<std::uint8_t> payload;
};

struct DevicePlan {
    DeviceConfig config;
    std::string instance_id;
    std::string hardware_id;
    std::string directory; // "Path"; empty when the user's registry supplies it
    std::vector<SlotImages> slots;
    // Image files of the device's directory the driver cannot use.
    std::vector<std::string> image_problems;
};

// The slots the driver will load for a device with these ids from this
// directory, read with the driver's own package reader.
// An image file the driver cannot open or load is passed over as the driver
// passes over it, and `problems` says so.
std::vector<SlotImages> find_slot_images(const std::filesystem::path& directory,
                                         std::uint16_t vendor_id, std::uint16_t product_id,
                                         std::vector<std::string>& problems);

// Refuses (SessionError) a directory the driver could not be handed as its
// "Path": one that is not UTF-8, one longer than the UTF-16 characters the
// driver reads, or one with a line break, which the run's .reg text cannot
// keep in a string value.
void check_image_directory(const std::string& directory);

// Where a device's images come from, with the directory its "Path" names.
std::vector<DevicePlan> plan_devices(const SessionOptions& options, RunScratch& scratch);

} // namespace hidcfu::sim
