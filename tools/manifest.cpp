/*
 * Turns a parsed manifest into the layout a package is written from, along with notes that do not
 * stop the build. One reader object makes one pass: it collects the set names, reads each set and
 * the files of its items, then reads the devices, which refer back to those sets by index or name.
 * Device entries are checked against the ones accepted before them, so their order in the manifest
 * matters. The first problem ends the pass with a ToolError, and no partial package is returned.
 */
#include "tools/manifest.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/json_reading.h"
#include "tools/file_io.h"
#include "tools/numbers.h"
#include "tools/terminal_text.h"
#include "tools/tool_error.h"

namespace hidcfu::tools {

namespace {

using formats::kAnyDeviceLowId;
using formats::kMaxItemNameUnits;
using formats::PackageDevice;
using formats::PackageSet;
using nlohmann::json;

// The names the driver asks a package for: offer%d.dat and payload%d.dat of
// its three slots.
bool driver_asks_for(const std::string& name) {
    // Folding the case first makes 'Offer0' and 'PAYLOAD2' count, while 'offer3' and 'offer00' do
    // not. A mismatch leads to a note in read_set(), not an error.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* stem : {"offer", "payload"}) {
        for (char slot : {'0', '1', '2'}) {
            if (lower == std::string(stem) + slot) {
                return true;
            }
        }
    }
    return false;
}

// Both callers pass a name that has already passed the ASCII check. The lambda takes unsigned char
// because std::tolower is undefined for the negative values a plain char may hold.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Holds the state of one pass: the package so far, the set names and the device ranges already
// accepted. read() moves the result out at its end, so an object serves a single call.
class ManifestReader {
public:
    ManifestReader(const std::filesystem::path& base, std::string shown)
        : base_(base), shown_(std::move(shown)) {}

    BuiltPackage read(const json& manifest) {
        require_object(manifest, "", {"devices", "sets"});
        const json& sets = require_array(manifest, "sets", "");
        const json& devices = require_array(manifest, "devices", "");
        // Names come first so that a device can refer to a set by name. This step also checks that
        // each set is an object with known keys, which read_set() relies on, so such mistakes
        // surface before an item file is opened.
        read_set_names(sets);
        for (std::size_t i = 0; i < sets.size(); ++i) {
            built_.layout.sets.push_back(read_set(sets[i], fmt::format("sets[{}]", i)));
        }
        // Devices follow the sets because read_set_reference() checks an index against the number
        // of sets already in the layout.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            built_.layout.devices.push_back(read_device(devices[i], fmt::format("devices[{}]", i)));
        }
        for (std::size_t i = 0; i < sets.size(); ++i) {
            bool used =
                std::any_of(built_.layout.devices.begin(), built_.layout.devices.end(),
                            [&](const PackageDevice& device) { return device.set_index == i; });
            if (!used) {
                built_.notes.push_back(
                    fmt::format("sets[{}]: no device entry selects this set", i));
            }
        }
        return std::move(built_);
    }

private:
    // The document root has an empty `where`, and its message then leaves the path out: 'm.json:
    // must be a JSON object' against 'm.json: sets[0].name: must be a string'. Being noreturn, it
    // can end a branch of a function that returns a value.
    [[noreturn]] void fail(const std::string& where, const std::string& problem) const {
        throw ToolError(where.empty() ? fmt::format("{}: {}", shown_, problem)
                                      : fmt::format("{}: {}: {}", shown_, where, problem));
    }

    // Refusing unknown keys means a misspelt optional key, such as "hihg", stops the build instead
    // of quietly leaving "high" at its default.
    void require_object(const json& value, const std::string& where,
                        std::initializer_list<const char*> keys) const {
        if (!value.is_object()) {
            fail(where, "must be a JSON object");
        }
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
                fail(where, fmt::format("unknown key '{}'", key));
            }
        }
    }

    // Returns a reference into `object`, which must outlive its use. A missing key is reported at
    // the parent; a wrong type or an empty array is reported at the field itself.
    const json& require_array(const json& object, const char* key, const std::string& where) const {
        std::string path = where.empty() ? key : where + "." + key;
        if (!object.contains(key)) {
            fail(where, fmt::format("'{}' is missing", key));
        }
        const json& value = object.at(key);
        if (!value.is_array()) {
            fail(path, "must be a JSON array");
        }
        if (value.empty()) {
            fail(path,
                 key == std::string("items")
                     ? "the set is empty: the driver refuses a set without items"
                     : fmt::format("is empty: a package needs at least one entry of '{}'", key));
        }
        return value;
    }

    std::string require_string(const json& object, const char* key,
                               const std::string& where) const {
        if (!object.contains(key)) {
            fail(where, fmt::format("'{}' is missing", key));
        }
        const json& value = object.at(key);
        if (!value.is_string()) {
            fail(where + "." + key, "must be a string");
        }
        return value.get<std::string>();
    }

    // Set names are optional and matched exactly, case included, unlike item names.
    void read_set_names(const json& sets) {
        for (std::size_t i = 0; i < sets.size(); ++i) {
            std::string where = fmt::format("sets[{}]", i);
            require_object(sets[i], where, {"name", "items"});
            if (!sets[i].contains("name")) {
                continue;
            }
            std::string name = require_string(sets[i], "name", where);
            // emplace() leaves an existing entry alone, so after a duplicate the map still gives
            // the earlier set's index for the message.
            if (!set_names_.emplace(name, i).second) {
                fail(where + ".name", fmt::format("set name '{}' is already used by sets[{}]", name,
                                                  set_names_.at(name)));
            }
        }
    }

    PackageSet read_set(const json& value, const std::string& where) {
        PackageSet set;
        const json& items = require_array(value, "items", where);
        std::map<std::string, std::size_t> seen; // lower-case name -> item index
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string item_where = fmt::format("{}.items[{}]", where, i);
            require_object(items[i], item_where, {"name", "file"});
            std::string name = require_string(items[i], "name", item_where);
            check_item_name(name, item_where);
            // The name is plain ASCII by now, so 'Offer0' after 'offer0' lands on the same key. On
            // a duplicate nothing is inserted and `earlier` points at the first item's entry.
            auto [earlier, fresh] = seen.emplace(ascii_lower(name), i);
            if (!fresh) {
                fail(item_where + ".name",
                     fmt::format("'{}' is already the name of {}.items[{}]: the driver compares "
                                 "names ignoring case and only ever finds the first",
                                 name, where, earlier->second));
            }
            const std::string named = require_string(items[i], "file", item_where);
            // A name is cut at its first NUL by every file call: the file
            // read would not be the file named.
            if (named.find('\0') != std::string::npos) {
                fail(item_where + ".file",
                     fmt::format("'{}' holds a NUL character", printable(named)));
            }
            // An absolute name replaces base_ in this join, and ".." can climb out of it; both are
            // allowed, with a note.
            std::filesystem::path file = base_ / named;
            if (const auto outside = outside_of_base(file)) {
                built_.notes.push_back(fmt::format("{}.file: {} is embedded from outside the "
                                                   "manifest's directory ({})",
                                                   item_where, printable(named), *outside));
            }
            std::vector<std::uint8_t> data;
            try {
                data = read_file(file, kItemInput);
            } catch (const ToolError& error) {
                // The file error is wrapped so that the message also names the manifest field that
                // led to the file.
                fail(item_where + ".file", error.what());
            }
            if (data.empty()) {
                fail(item_where + ".file",
                     fmt::format("{} is empty: an item of length 0 would end the set's item list",
                                 file.string()));
            }
            if (!driver_asks_for(name)) {
                built_.notes.push_back(fmt::format(
                    "{}: the driver never asks for '{}.dat' (it loads offer0-2 and payload0-2)",
                    item_where, name));
            }
            set.items.push_back({to_utf16(name, item_where), std::move(data)});
        }
        return set;
    }

    // Where a file named by the manifest really is, when that is not in the
    // manifest's own directory or below it (through ".." or a link): whoever
    // builds a package from someone else's manifest should know.
    std::optional<std::string> outside_of_base(const std::filesystem::path& file) const {
        // Links are resolved on both sides before comparing, so a link inside the directory that
        // points elsewhere is noticed. No note is made when the file's path cannot be resolved.
        std::error_code error;
        const auto base = std::filesystem::weakly_canonical(base_.empty() ? "." : base_, error);
        const auto real = std::filesystem::weakly_canonical(file, error);
        if (error) {
            return std::nullopt;
        }
        // The comparison goes by path component. With base /a/b, /a/b/fw/x gives fw/x and is
        // inside; /a/bc/x gives ../bc/x and is outside, although the text of both paths starts
        // with /a/b.
        const auto relative = real.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") {
            return std::nullopt;
        }
        return printable(real.string());
    }

    void check_item_name(const std::string& name, const std::string& where) const {
        std::string field = where + ".name";
        // Worked out here but acted on after item_name_problem(), whose message is more specific.
        // The bounds leave out control characters below 0x20 and DEL at 0x7F.
        bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
        });
        std::u16string units = to_utf16(name, field);
        if (auto problem = item_name_problem(units)) {
            // Shown escaped: a control character would cut the message short
            // or act on the terminal.
            fail(field, fmt::format("'{}': {}", shown_name(units), *problem));
        }
        if (!ascii) {
            fail(field, fmt::format("'{}' is not plain printable ASCII: the driver compares names "
                                    "ignoring case, and ASCII is where every side agrees on case",
                                    name));
        }
        // With ASCII assured, one UTF-16 unit is one character, so the count shown matches what
        // the user typed.
        if (units.size() > kMaxItemNameUnits) {
            fail(field, fmt::format("'{}' has {} characters; the driver reads at most {}", name,
                                    units.size(), kMaxItemNameUnits));
        }
        if (ascii_lower(name).ends_with(".dat")) {
            fail(field, fmt::format("'{}' ends in .dat: give the name without it, the driver adds "
                                    ".dat when it looks an item up",
                                    name));
        }
    }

    std::uint32_t read_set_reference(const json& device, const std::string& where) const {
        if (!device.contains("set")) {
            fail(where, "'set' is missing");
        }
        const json& set = device.at("set");
        std::size_t set_count = built_.layout.sets.size();
        // A parsed manifest holds a non-negative integer as unsigned, one made
        // in C++ ({"set", 0}) as signed: both name the same index.
        if (set.is_number_integer()) {
            // The sign is tested before the value is read as unsigned, where -1 would turn into
            // 18446744073709551615 and be reported as a set that does not exist.
            if (!set.is_number_unsigned() && set.get<std::int64_t>() < 0) {
                fail(where + ".set", fmt::format("{} is negative: a set's index counts from 0",
                                                 set.get<std::int64_t>()));
            }
            // The index is compared at 64 bits before it is narrowed: 4294967296 cut to 32 bits
            // would be 0 and select the first set.
            auto index = set.get<std::uint64_t>();
            if (index >= set_count) {
                fail(where + ".set",
                     fmt::format("set {} does not exist: there are {} sets", index, set_count));
            }
            return static_cast<std::uint32_t>(index);
        }
        // Integers were handled above, so what is left is floating point: 1.0 is refused as well
        // as 1.5.
        if (set.is_number()) {
            fail(where + ".set",
                 fmt::format("{} is not a whole number: a set's index counts from 0",
                             json_reading::quoted(set)));
        }
        if (set.is_string()) {
            auto found = set_names_.find(set.get<std::string>());
            if (found == set_names_.end()) {
                fail(where + ".set", fmt::format("no set is named '{}'", set.get<std::string>()));
            }
            return static_cast<std::uint32_t>(found->second);
        }
        fail(where + ".set", "must be a set's index or its name");
    }

    // Builds one entry and refuses it if the entries before it leave no device to reach it. That
    // makes the result depend on earlier calls, so entries have to be read in manifest order.
    PackageDevice read_device(const json& value, const std::string& where) {
        require_object(value, where, {"any", "low", "high", "set"});
        PackageDevice device;
        device.set_index = read_set_reference(value, where);
        // "any": false means the same as leaving the key out, and "low" is then required.
        bool any = false;
        if (value.contains("any")) {
            if (!value.at("any").is_boolean()) {
                fail(where + ".any", "must be true or false");
            }
            any = value.at("any").get<bool>();
        }
        if (any) {
            if (value.contains("low") || value.contains("high")) {
                fail(where, "an entry for any device takes no 'low' or 'high'");
            }
            if (any_entry_) {
                fail(where, fmt::format("is never reached: {} before it matches every device",
                                        *any_entry_));
            }
            // Once this is set, each later entry is refused, since the first match decides. The
            // low id alone marks the entry; high_id keeps its default.
            any_entry_ = where;
            device.low_id = kAnyDeviceLowId;
            return device;
        }
        std::uint32_t low = parse_device_id(require_string(value, "low", where), where + ".low");
        std::uint32_t high =
            value.contains("high")
                ? parse_device_id(require_string(value, "high", where), where + ".high")
                : low;
        std::string range = fmt::format("{}-{}", format_device_id(low), format_device_id(high));
        if (low == kAnyDeviceLowId) {
            fail(where + ".low", "0000:0000 is stored as LowId 0, which matches every device: "
                                 "start at 0000:0001, or write \"any\": true");
        }
        if (low > high) {
            fail(where, fmt::format("range {} matches no device: low is above high", range));
        }
        if (any_entry_) {
            fail(where, fmt::format("range {} is never reached: {} before it matches every device",
                                    range, *any_entry_));
        }
        if (auto covering = covered_by_earlier(low, high)) {
            fail(where,
                 fmt::format("range {} is never reached: earlier entries ({}) cover all of it",
                             range, *covering));
        }
        // Recorded after all checks have passed. Accepted ranges may still overlap in part:
        // 1209:0003-1209:0009 after 1209:0001-1209:0005 is kept, because 0006 to 0009 still reach
        // it.
        ranges_.push_back({low, high, where});
        device.low_id = low;
        device.high_id = high;
        return device;
    }

    // The earlier entries that together cover [low, high], or nothing when
    // some id in it reaches this entry.
    std::optional<std::string> covered_by_earlier(std::uint32_t low, std::uint32_t high) const {
        std::vector<const Range*> overlapping;
        for (const Range& range : ranges_) {
            if (range.high >= low && range.low <= high) {
                overlapping.push_back(&range);
            }
        }
        // Sorting by lower end makes one sweep enough: if a range starts above `next`, so do all
        // after it, and `next` is an id that reaches the new entry.
        std::sort(overlapping.begin(), overlapping.end(),
                  [](const Range* a, const Range* b) { return a->low < b->low; });
        // With earlier ranges 10-20 and 15-30 and a new 12-28, next goes from 12 to 21 and then
        // 31, past 28, so both are named. If the second were 22-30, 21 would be free and the
        // result nothing.
        std::uint64_t next = low; // the lowest id not yet known to be covered
        std::vector<std::string> names;
        for (const Range* range : overlapping) {
            if (range->low > next) {
                return std::nullopt;
            }
            // A range that ends below `next` adds no coverage and is left out of the message. The
            // sum is 64 bits wide because a range may end at ffff:ffff, where a 32-bit one would
            // wrap to 0.
            if (range->high >= next) {
                names.push_back(range->where);
                next = std::uint64_t{range->high} + 1;
            }
            if (next > high) {
                // The order is that of text, so devices[10] comes before devices[2].
                std::sort(names.begin(), names.end());
                return fmt::format("{}", fmt::join(names, ", "));
            }
        }
        return std::nullopt;
    }

    // An accepted device range, both ends included, with low not above high.
    struct Range {
        std::uint32_t low;
        std::uint32_t high;
        std::string where;
    };

    std::filesystem::path base_;
    std::string shown_;
    BuiltPackage built_;
    std::map<std::string, std::size_t> set_names_;
    std::vector<Range> ranges_;
    // Path of the "any" entry once one has been read, kept for the messages about entries after
    // it.
    std::optional<std::string> any_entry_;
};

} // namespace

BuiltPackage package_from_manifest(const nlohmann::json& manifest,
                                   const std::filesystem::path& base_directory,
                                   const std::string& shown_name) {
    return ManifestReader(base_directory, shown_name).read(manifest);
}

BuiltPackage load_manifest(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes = read_file(path, kManifestInput);
    json manifest;
    try {
        manifest = json_reading::parse_limited(bytes);
    } catch (const json_reading::TooDeep& error) {
        throw ToolError(fmt::format("{}: {}", path.string(), error.what()));
    } catch (const json::exception& error) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 3, ...";
        // the part after the id is what a user needs. A number too large for
        // any type ("1e400") is its out_of_range error, not a parse error.
        std::string what = error.what();
        auto text = what.find("] ");
        throw ToolError(fmt::format("{}: {}", path.string(),
                                    text == std::string::npos ? what : what.substr(text + 2)));
    }
    // For a bare file name parent_path() is empty; item files are then looked up from the current
    // directory, which outside_of_base() allows for by using ".".
    return package_from_manifest(manifest, path.parent_path(), path.string());
}

} // namespace hidcfu::tools
