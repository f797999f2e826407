// What the driver makes of an image package, found by running the driver's
// own loader over the file in memory: which set a device gets and its items,
// or the step, field, value and file offset that ended the load. `package
// check`, `list` and `extract` all answer from here, so a tool can never
// accept a package the driver refuses, or the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hidcfu::tools {

// One item of a loaded set, as the driver's lookup walks it.
struct LoadedItem {
    std::u16string name;      // as the lookup reads it: at most 15 units
    std::uint64_t offset = 0; // of the item's head in the file
    std::vector<std::uint8_t> data;
    // False when an earlier item has the same name (ignoring case): the
    // driver's lookup only ever finds the first.
    bool first_of_name = true;
};

// Why a load ended without a package.
struct PackageRefusal {
    std::string step;         // the loader's own text for the step
    std::string field;        // "TotalLength", "devices[2].SetIndex", "sets[1].DataLength", ...
    std::uint64_t offset = 0; // of that field in the file
    std::uint64_t value = 0;
    std::uint64_t limit = 0;
    std::string explanation; // value and limit in words: "0x30 is below the 72 that ..."
    // The load stopped before it looked at the device id (header, Magic,
    // TotalLength, device table): no device gets past it.
    bool before_device_match = false;
};

struct PackageVerdict {
    std::uint32_t device_id = 0;
    bool loaded = false;
    // Valid once the load got that far (set whenever a device entry matched).
    std::optional<std::uint32_t> device_entry;
    std::optional<std::uint32_t> set_index;
    std::uint64_t set_data_offset = 0;
    std::uint64_t set_data_length = 0;
    std::vector<LoadedItem> items; // when loaded
    // The items the driver's lookup finds for the names the slot load asks
    // for, "offer<n>.dat" and "payload<n>.dat" of slots 0 to 2: indexes into
    // `items`. A file of the same name in the image directory wins over
    // either at run time.
    std::array<std::optional<std::size_t>, 3> slot_offers;
    std::array<std::optional<std::size_t>, 3> slot_payloads;
    std::optional<PackageRefusal> refusal; // when not loaded
};

// The driver's load for one device id. Throws ToolError for a file that is
// no package at all (shorter than the header, or without the magic) or that
// the loader cannot even be given (4 GiB or more).
PackageVerdict check_package(std::span<const std::uint8_t> file, std::uint32_t device_id);

// The file's tables as stored, for `package list`; entries that pass the end
// of the file are left out and counted in `missing_*`.
struct ListedDevice {
    std::uint64_t offset = 0;
    std::uint32_t low_id = 0;
    std::uint32_t high_id = 0;
    std::uint32_t set_index = 0;
    // A device id that the loader routes to this entry (inside its range,
    // matched by no earlier entry); empty when the entry is never reached.
    std::optional<std::uint32_t> reaching_id;
};
struct ListedSet {
    std::uint64_t offset = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t data_length = 0;
    // The driver's load of this set as a device would get it; absent when no
    // device entry exists to lead the loader to it.
    std::optional<PackageVerdict> verdict;
};
struct PackageListing {
    std::uint64_t file_size = 0;
    bool header_present = false;
    std::uint32_t magic = 0;
    std::uint32_t total_length = 0;
    std::uint32_t device_count = 0;
    std::uint32_t set_count = 0;
    std::vector<ListedDevice> devices;
    std::uint64_t missing_devices = 0;
    std::vector<ListedSet> sets;
    std::uint64_t missing_sets = 0;
    // A refusal that no set can get past (short header, Magic, TotalLength,
    // device table), from the driver's load.
    std::optional<PackageRefusal> refusal;
};

PackageListing list_package(std::span<const std::uint8_t> file);

// A device id that the loader routes to device entry `entry`: inside its
// range and matched by no earlier entry. Empty when the entry is never
// reached (its range is empty or earlier entries cover all of it).
std::optional<std::uint32_t> device_id_for_entry(const PackageListing& listing, std::size_t entry);

// "TotalLength at offset 4 is 0x30: below the 72 bytes of the header and both tables"
std::string describe_refusal(const PackageRefusal& refusal);

} // namespace hidcfu::tools
