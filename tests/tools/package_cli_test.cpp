// `hidcfu package build | list | check | extract`, run as a user would.
#include <algorithm>
#include <functional>

#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

#include "cfu/image.h"
#include "cfu/package.h"
#include "driver/device_context.h"
#include "formats/package_writer.h"
#include "platform/little_endian.h"
#include "platform/win32/clock.h"
#include "tests/tools/cli_support.h"
#include "tools/package_format.h"

namespace hidcfu::tools::testing {
namespace {

// The package layout and its writer.
using namespace formats;
using nlohmann::json;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Since 7 is odd, no value
// repeats within 256 bytes, which exposes shifted data. Two different seeds differ at every
// position, which tells equally long items apart.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// An id holds the vendor in its upper 16 bits and the product in its lower 16, so this range is
// 1209:0004 to 1209:0008 on the command line. Both ends belong to it.
constexpr std::uint32_t kHeadsetLow = 0x12090004;
constexpr std::uint32_t kHeadsetHigh = 0x12090008;

// One device range, one set of one 16-byte item "offer0": header at 0,
// device entry at 16, set entry at 44, item head at 72, data at 108, 124
// bytes in all.
std::vector<std::uint8_t> small_package() {
    // The offsets follow from the sizes: a 16-byte header, 28 bytes for a device entry and 28 for
    // a set entry make 72, and a 36-byte item head plus 16 bytes of data end at 124. The set's
    // DataLength is therefore 36 + 16 = 52. The crafted packages below write to fixed offsets, so
    // a change here moves them all.
    PackageLayout layout;
    layout.devices.push_back({kHeadsetLow, kHeadsetHigh, 0});
    layout.sets.push_back({{{u"offer0", pattern(16, 1)}}});
    return encode_package(layout);
}

class PackageCli : public CliTest {};

TEST_F(PackageCli, BuildListCheckExtractRoundTrip) {
    write_bytes(path("fw/offer0.bin"), pattern(16, 1));
    write_bytes(path("fw/payload0.bin"), pattern(200, 2));
    write_bytes(path("fw/offer1.bin"), pattern(20, 3));
    write_bytes(path("fw/payload1.bin"), pattern(1, 4));
    write_bytes(path("fw/dock_offer0.bin"), pattern(16, 5));
    // The manifest uses each way to write an entry: a range, a single id without "high", and any
    // device. Sets are named by name or by index, and file names are relative to the manifest's
    // directory.
    write_text(path("manifest.json"), R"({
      "devices": [
        { "low": "1209:0004", "high": "1209:0008", "set": "headset" },
        { "low": "1234:0001", "set": "dock" },
        { "any": true, "set": 1 }
      ],
      "sets": [
        { "name": "headset", "items": [
            { "name": "offer0", "file": "fw/offer0.bin" },
            { "name": "payload0", "file": "fw/payload0.bin" },
            { "name": "offer1", "file": "fw/offer1.bin" },
            { "name": "payload1", "file": "fw/payload1.bin" } ] },
        { "name": "dock", "items": [ { "name": "offer0", "file": "fw/dock_offer0.bin" } ] }
      ]
    })");

    CommandResult build = hidcfu({"package", "build", "manifest.json", "-o", "ZKCFUDAT.DAT"});
    ASSERT_EQ(build.status, 0) << build.err;

    CommandResult list = hidcfu({"package", "list", "ZKCFUDAT.DAT", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    json listing = list.json();
    EXPECT_EQ(listing["header"]["magic"], kPackageMagic);
    EXPECT_EQ(listing["header"]["total_length"], listing["size"]);
    EXPECT_EQ(listing["header"]["device_count"], 3);
    EXPECT_EQ(listing["header"]["set_count"], 2);
    EXPECT_EQ(listing["devices"][2]["any_device"], true);
    ASSERT_EQ(listing["sets"].size(), 2u);
    EXPECT_EQ(listing["sets"][0]["status"], "loaded");
    // Names and lengths are collected in order, because items must come back in the sequence the
    // manifest gives them.
    std::vector<std::pair<std::string, int>> items;
    for (const json& item : listing["sets"][0]["items"]) {
        items.emplace_back(item["name"], item["length"]);
    }
    EXPECT_EQ(items, (std::vector<std::pair<std::string, int>>{
                         {"offer0", 16}, {"payload0", 200}, {"offer1", 20}, {"payload1", 1}}));

    // Without `--device` the check covers the package as a whole and reports one verdict.
    CommandResult whole = hidcfu({"package", "check", "ZKCFUDAT.DAT", "--json"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_EQ(whole.json()["package"], true);

    struct Case {
        const char* device;
        int entry;
        int set;
    };
    // Entries are tried in order and the first match wins. 1209:0008 is the inclusive top of the
    // first range. 1209:0009 is one past it and doesn't equal 1234:0001, so it falls to the
    // any-device entry at index 2, which names set 1.
    for (const Case& c : {Case{"1209:0004", 0, 0}, Case{"1209:0008", 0, 0}, Case{"1234:0001", 1, 1},
                          Case{"1209:0009", 2, 1}}) {
        CommandResult check =
            hidcfu({"package", "check", "ZKCFUDAT.DAT", "--device", c.device, "--json"});
        ASSERT_EQ(check.status, 0) << c.device << ": " << check.out << check.err;
        json verdict = check.json();
        EXPECT_EQ(verdict["device_entry"], c.entry) << c.device;
        EXPECT_EQ(verdict["set"], c.set) << c.device;
    }

    CommandResult extract =
        hidcfu({"package", "extract", "ZKCFUDAT.DAT", "--device", "1209:0008", "-o", "out"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // Each file must equal the input it was built from, which closes the circle from manifest to
    // package and back.
    for (const char* name : {"offer0", "payload0", "offer1", "payload1"}) {
        EXPECT_EQ(read_bytes(path("out") / (std::string(name) + ".dat")),
                  read_bytes(path("fw") / (std::string(name) + ".bin")))
            << name;
    }
    // Exactly four files means that nothing of the dock set was extracted and no temporary file
    // stayed behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out")),
                            std::filesystem::directory_iterator()),
              4);
}

// One way to alter a fresh small_package and the device to check it for. The offsets written are
// TotalLength at 4, DeviceCount at 8, SetCount at 12, the device's SetIndex at 36, the set's
// DataLength at 52 and the item's Length at 104.
struct Damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* device;
    // For a refusal: the field that ended the load, its offset and value.
    const char* field = nullptr;
    // The offset is where the blamed field lies in the file, and the value is normally what it
    // holds there. When no range matches, they are the start of the device table and the id that
    // was looked up.
    std::uint64_t offset = 0;
    std::uint64_t value = 0;
};

const std::vector<Damage>& refused_packages() {
    // Several cases sit one step past a limit. A TotalLength of 71 is one less than the 72 bytes
    // of header and tables. A DataLength of 53 from offset 72 ends at 125 in a file of 124. An
    // item Length of 17 needs 36 + 17 = 53 bytes of a set that has 52.
    static const std::vector<Damage> cases = {
        {"TotalLength one below the tables", [](auto& f) { write_le32(f, 4, 71); }, "1209:0004",
         "TotalLength", 4, 71},
        {"counts whose tables pass 32 bits",
         [](auto& f) {
             // Each table would take 0x08000000 * 28 = 0xE0000000 bytes. With the header the sum
             // is 0x1C0000010, which wraps to 0xC0000010 in 32 bits and would then seem to fit the
             // largest TotalLength. The refusal shows that the sum is taken in a wider type.
             write_le32(f, 8, 0x08000000);
             write_le32(f, 12, 0x08000000);
             write_le32(f, 4, 0xFFFFFFFF);
         },
         "1209:0004", "TotalLength", 4, 0xFFFFFFFF},
        {"device table past the end",
         [](auto& f) {
             // Ten entries need 16 + 280 + 28 = 324 bytes, so a TotalLength of 1000 lets the first
             // check pass. The device table would end at 296, past the 124 bytes present, and
             // DeviceCount gets the blame.
             write_le32(f, 8, 10);
             write_le32(f, 4, 1000);
         },
         "1209:0004", "DeviceCount", 8, 10},
        {"device outside every range", [](auto&) {}, "1209:0009", "device table", 16, 0x12090009},
        {"SetIndex equal to SetCount", [](auto& f) { write_le32(f, 36, 1); }, "1209:0004",
         "devices[0].SetIndex", 36, 1},
        {"SetIndex above SetCount", [](auto& f) { write_le32(f, 36, 2); }, "1209:0004",
         "devices[0].SetIndex", 36, 2},
        {"set data one byte past the end", [](auto& f) { write_le32(f, 52, 53); }, "1209:0004",
         "sets[0].DataLength", 52, 53},
        // The item head at 72 lies outside a set of fewer than 36 bytes, so
        // the fault is the DataLength that leaves it out.
        {"DataLength 0", [](auto& f) { write_le32(f, 52, 0); }, "1209:0004", "sets[0].DataLength",
         52, 0},
        {"DataLength shorter than one item head", [](auto& f) { write_le32(f, 52, 35); },
         "1209:0004", "sets[0].DataLength", 52, 35},
        {"set data ending inside the Length of a second head",
         [](auto& f) {
             // The second head starts at 124 and its Length at 156. DataLength 52 + 33 = 85 ends
             // the set at 157, after the first of the four Length bytes. The file itself is long
             // enough at 160 bytes, so only DataLength can be at fault.
             f.resize(f.size() + 36, 0);
             f[124 + 32] = 5; // Length 0x0705 in the file; the load reads only its first byte
             f[124 + 33] = 7;
             write_le32(f, 52, 52 + 33);
         },
         "1209:0004", "sets[0].DataLength", 52, 85},
        {"first item of length 0", [](auto& f) { write_le32(f, 104, 0); }, "1209:0004",
         "sets[0].items[0].Length", 104, 0},
        {"item one byte too long", [](auto& f) { write_le32(f, 104, 17); }, "1209:0004",
         "sets[0].items[0].Length", 104, 17},
    };
    return cases;
}

const std::vector<Damage>& accepted_packages() {
    // TotalLength is held against the tables and not against the file: exactly 72 passes, and so
    // does a value far beyond the end. These cases mark the accepted side of limits that the
    // refused packages cross.
    static const std::vector<Damage> cases = {
        {"as built: the item fills DataLength, no end head stored", [](auto&) {}, "1209:0004"},
        {"device at the high bound", [](auto&) {}, "1209:0008"},
        {"TotalLength exactly the tables", [](auto& f) { write_le32(f, 4, 72); }, "1209:0004"},
        {"TotalLength beyond the file", [](auto& f) { write_le32(f, 4, 100000); }, "1209:0004"},
        {"a zero head after the items inside DataLength",
         [](auto& f) {
             // The added head is all zero, so its Length of 0 ends the list without an item.
             // DataLength 88 from offset 72 reaches 160, the new end of the file. The same zero
             // Length in the first item is refused.
             f.resize(f.size() + 36, 0);
             write_le32(f, 52, 52 + 36);
         },
         "1209:0004"},
    };
    return cases;
}

// Each crafted package leaves the device without a package, and check names
// the field that ended the load and where it lies in the file.
TEST_F(PackageCli, CheckNamesTheStepFieldAndOffsetThatEndTheLoad) {
    for (const Damage& c : refused_packages()) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new package, so one case's damage can't carry into the next.
        std::vector<std::uint8_t> file = small_package();
        c.damage(file);
        write_bytes(path("p.dat"), file);
        CommandResult check = hidcfu({"package", "check", "p.dat", "--device", c.device, "--json"});
        // Status 1 says that the file is a package but this device gets nothing from it. Status 2
        // is kept for input that can't be used at all.
        EXPECT_EQ(check.status, 1) << check.err;
        json verdict = check.json();
        EXPECT_EQ(verdict["package"], false);
        EXPECT_EQ(verdict["refusal"]["field"], c.field);
        EXPECT_EQ(verdict["refusal"]["offset"], c.offset);
        EXPECT_EQ(verdict["refusal"]["value"], c.value);

        // The text form is run separately and must name the same field and offset as the JSON.
        CommandResult text = hidcfu({"package", "check", "p.dat", "--device", c.device});
        EXPECT_EQ(text.status, 1);
        EXPECT_NE(text.out.find(std::string(c.field) + " at offset " + std::to_string(c.offset)),
                  std::string::npos)
            << text.out;
    }
}

// A file that is no package at all is bad input to every subcommand that
// reads one: exit 2, one line naming the file and what is wrong, and nothing
// on standard output.
TEST_F(PackageCli, AFileThatIsNoPackageIsBadInput) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        const char* reason;
    };
    std::vector<std::uint8_t> wrong_magic = small_package();
    wrong_magic[0] = 'X';
    std::vector<std::uint8_t> short_header = small_package();
    // Ten bytes still begin with the right magic, so the length alone is the reason, and it has to
    // be tested before any header field is read.
    short_header.resize(10);
    const std::string text = "# hidcfu\n\nA filter driver that keeps firmware up to date.\n";
    const Case cases[] = {
        {"shorter than the header", short_header,
         "not an image package: 10 bytes, fewer than the 16 of a package header"},
        {"empty", {}, "not an image package: 0 bytes, fewer than the 16 of a package header"},
        // "XDKZ" read as a little-endian u32.
        {"one byte of the magic wrong", wrong_magic,
         "not an image package: Magic at offset 0 is 0x5a4b4458, not 0x5a4b444d (\"MDKZ\")"},
        // "# hi" read as a little-endian u32.
        {"a text file",
         {text.begin(), text.end()},
         "not an image package: Magic at offset 0 is 0x69682023, not 0x5a4b444d (\"MDKZ\")"},
    };
    // Commands with and without a device and with and without JSON are listed, since each must
    // stop at the header before its own work begins. A new subcommand that reads a package belongs
    // here too.
    const std::vector<std::vector<std::string>> commands = {
        {"package", "list", "p.dat"},
        {"package", "list", "p.dat", "--json"},
        {"package", "check", "p.dat"},
        {"package", "check", "p.dat", "--json"},
        {"package", "check", "p.dat", "--device", "1209:0004"},
        {"package", "extract", "p.dat", "--device", "1209:0004", "-o", "out"},
    };
    for (const Case& c : cases) {
        write_bytes(path("p.dat"), c.file);
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(std::string(c.what) + ": " + command[1] + " " + command.back());
            CommandResult result = hidcfu(command);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            // The complete text is compared, so the reason is the same for each subcommand and no
            // second line follows it.
            EXPECT_EQ(result.err, "hidcfu: p.dat: " + std::string(c.reason) + "\n");
        }
    }
    // `extract` ran once for each bad file above and must not have created its output directory.
    EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST_F(PackageCli, CheckAcceptsWhatTheLoaderAccepts) {
    for (const Damage& c : accepted_packages()) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> file = small_package();
        c.damage(file);
        write_bytes(path("p.dat"), file);
        CommandResult check = hidcfu({"package", "check", "p.dat", "--device", c.device, "--json"});
        ASSERT_EQ(check.status, 0) << check.out;
        // One item also for the package with the added zero head: the end marker is not counted as
        // an item.
        ASSERT_EQ(check.json()["items"].size(), 1u);
        EXPECT_EQ(check.json()["items"][0]["length"], 16);
    }
}

// The driver loads the package from its image directory for a device
// context; check must come to the same answer, item for item.
TEST_F(PackageCli, CheckAgreesWithTheDriversLoadFromItsImageDirectory) {
    // The driver's functions run inside this process here and not through the command, so the
    // process's own clock is set to virtual time first.
    platform::reset_clock(platform::ClockMode::virtual_time);
    // The refused cases are copied because the accepted ones are appended to them. The lists
    // behind the two functions are shared and must stay as they are.
    std::vector<Damage> cases = refused_packages();
    cases.insert(cases.end(), accepted_packages().begin(), accepted_packages().end());
    std::size_t loaded = 0;
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> file = small_package();
        c.damage(file);
        write_bytes(path("images/ZKCFUDAT.DAT"), file);

        DEVICE_CONTEXT context;
        // A zeroed context has a null PackageItems, so a non-null pointer after the load means
        // that the load set it.
        std::memset(&context, 0, sizeof(context));
        std::u16string directory = path("images").u16string();
        // The path has to be shorter than the array, not merely as long. The copy below brings no
        // terminator and relies on the zero left by memset after the last unit.
        ASSERT_LT(directory.size(), static_cast<std::size_t>(IMAGE_DIRECTORY_CCH));
        std::copy(directory.begin(), directory.end(), context.ImageDirectory);
        // Removing the colon at index 4 turns "1209:0004" into "12090004", which reads as
        // 0x12090004. The upper half becomes the vendor id and the lower half the product id.
        std::uint32_t id = std::stoul(std::string(c.device).erase(4, 1), nullptr, 16);
        context.VendorId = static_cast<USHORT>(id >> 16);
        context.ProductId = static_cast<USHORT>(id);
        LoadImagePackage(&context);

        CommandResult check =
            hidcfu({"package", "check", "images/ZKCFUDAT.DAT", "--device", c.device, "--json"});
        json verdict = check.json();
        // The driver's pointer is the reference and the command's verdict has to follow it, for
        // refused and accepted packages alike.
        EXPECT_EQ(verdict["package"], context.PackageItems != nullptr);
        if (context.PackageItems == nullptr) {
            continue;
        }
        ++loaded;
        for (const json& item : verdict["items"]) {
            // The lookup wants the full file name in UTF-16, so `file_name` is used and not the
            // bare item name.
            std::u16string wanted = to_utf16(item["file_name"].get<std::string>(), "item name");
            const UCHAR* data = nullptr;
            ULONG length = 0;
            ASSERT_TRUE(FindPackageItem(context.PackageItems, wanted.c_str(), &data, &length));
            // The reported offset is that of the item's head, and the data starts 36 bytes later:
            // 72 leads to 108 in the small package. Comparing with the file's bytes checks the
            // driver's copy and the reported offset together.
            std::size_t head = item["offset"];
            EXPECT_EQ(std::vector<std::uint8_t>(data, data + length),
                      std::vector<std::uint8_t>(
                          file.begin() + static_cast<std::ptrdiff_t>(head + 36),
                          file.begin() + static_cast<std::ptrdiff_t>(head + 36 + length)));
            EXPECT_EQ(item["length"], length);
        }
        // The list that the driver's load returned is released in each round. Rounds without a
        // package have left the loop body before this.
        FreePackageItems(context.PackageItems);
    }
    // The count guards against agreement by accident: if both sides refused everything, the
    // comparisons above would still pass. It must equal the number of accepted packages.
    EXPECT_EQ(loaded, accepted_packages().size());
}

TEST_F(PackageCli, CheckSummarisesWhatEachSlotTakesFromThePackage) {
    // Slot 0 gets a real offer and a converted payload, so that the summary has a component, a
    // version and data bytes to decode. Slot 1 below gets pattern bytes and no payload.
    ASSERT_EQ(hidcfu({"offer", "build", "-o", "offer0.bin", "--component", "0x10", "--version",
                      "0x01000006"})
                  .status,
              0);
    write_bytes(path("fw.bin"), pattern(120, 9));
    ASSERT_EQ(
        hidcfu({"payload", "convert", "fw.bin", "-o", "payload0.bin", "--address", "0x800"}).status,
        0);
    write_bytes(path("offer1.bin"), pattern(16, 3));
    write_bytes(path("notes.bin"), pattern(5, 4));
    // The first item is spelled in upper case to test the matching, and the last has a name that
    // belongs to no slot and must end up in the notes.
    write_text(path("manifest.json"), R"({
      "devices": [ { "any": true, "set": 0 } ],
      "sets": [ { "items": [
          { "name": "OFFER0", "file": "offer0.bin" },
          { "name": "payload0", "file": "payload0.bin" },
          { "name": "offer1", "file": "offer1.bin" },
          { "name": "readme", "file": "notes.bin" } ] } ]
    })");
    ASSERT_EQ(hidcfu({"package", "build", "manifest.json", "-o", "p.dat"}).status, 0);

    CommandResult check = hidcfu({"package", "check", "p.dat", "--device", "0001:0002", "--json"});
    ASSERT_EQ(check.status, 0) << check.err;
    json slots = check.json()["slots"];
    // There are three entries although the package fills only two slots, so that an empty slot is
    // stated and not left out.
    ASSERT_EQ(slots.size(), 3u);
    // These numbers are positions in the package's item list, so OFFER0 is 0 and payload0 is 1.
    EXPECT_EQ(slots[0]["offer_item"], 0) << "names match ignoring case";
    EXPECT_EQ(slots[0]["payload_item"], 1);
    EXPECT_EQ(slots[0]["component_id"], 0x10);
    EXPECT_EQ(slots[0]["version_raw"], 0x01000006);
    EXPECT_EQ(slots[0]["data_bytes"], 120);
    EXPECT_EQ(slots[0]["packets"], 3);
    // A slot without a payload has JSON null here. An index of 0 would point at a real item.
    EXPECT_EQ(slots[1]["payload_item"], nullptr);
    EXPECT_NE(slots[1]["summary"].get<std::string>().find(
                  "offer1.dat without payload1.dat: the slot loads only if the image directory "
                  "holds payload1.dat"),
              std::string::npos);
    EXPECT_EQ(slots[2]["summary"], "nothing in the package");
    ASSERT_EQ(check.json()["notes"].size(), 1u);
    EXPECT_NE(check.json()["notes"][0].get<std::string>().find("'readme.dat' is no image"),
              std::string::npos);
}

// The lookup reads 15 units of a name and finds the first of a name, ignoring
// case; extract writes what the driver would find under each name.
TEST_F(PackageCli, ExtractKeepsTheDriversFirstOfANameAndFifteenUnits) {
    PackageLayout layout;
    layout.devices.push_back({kAnyDeviceLowId, 0, 0});
    // The second item has the name of the first apart from its case, with other data, and the
    // third has 16 letters, one more than is read.
    layout.sets.push_back({{{u"offer0", pattern(16, 1)},
                            {u"OFFER0", pattern(16, 2)},
                            {u"abcdefghijklmnop", pattern(3, 3)}}});
    write_bytes(path("p.dat"), encode_package(layout));

    CommandResult check = hidcfu({"package", "check", "p.dat", "--device", "0001:0001", "--json"});
    ASSERT_EQ(check.status, 0) << check.err;
    json items = check.json()["items"];
    EXPECT_EQ(items[0]["used"], true);
    // The second of two equal names is still listed, but marked as one that no lookup reaches. The
    // third item then shows its name cut to 15 letters, without the final p.
    EXPECT_EQ(items[1]["used"], false);
    EXPECT_EQ(items[2]["name"], "abcdefghijklmno");

    CommandResult extract =
        hidcfu({"package", "extract", "p.dat", "--device", "0001:0001", "-o", "out"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // Seed 1 shows that the first item supplied the file. Writing the items one after another
    // under a folded name would have left seed 2.
    EXPECT_EQ(read_bytes(path("out/offer0.dat")), pattern(16, 1));
    EXPECT_FALSE(std::filesystem::exists(path("out/OFFER0.dat")));
    EXPECT_EQ(read_bytes(path("out/abcdefghijklmno.dat")), pattern(3, 3));
}

// The driver opens its images by names it spells in lower case; extract
// writes an image item under that spelling whatever case the package uses,
// so the driver finds the files on a file system that keeps case.
TEST_F(PackageCli, ExtractWritesImageItemsUnderTheNamesTheDriverOpens) {
    platform::reset_clock(platform::ClockMode::virtual_time);
    PackageLayout layout;
    layout.devices.push_back({kAnyDeviceLowId, 0, 0});
    // Five items give four files, because offer0 repeats OFFER0 once case is ignored. OFFER3 looks
    // like an image name but lies beyond slot 2, so its spelling is kept.
    layout.sets.push_back({{{u"OFFER0", pattern(16, 1)},
                            {u"Payload0", pattern(8, 2)},
                            {u"offer0", pattern(16, 9)},
                            {u"ReadMe", pattern(2, 3)},
                            {u"OFFER3", pattern(16, 4)}}});
    write_bytes(path("p.dat"), encode_package(layout));

    CommandResult extract =
        hidcfu({"package", "extract", "p.dat", "--device", "0001:0001", "-o", "images"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path("images"))) {
        names.push_back(entry.path().filename().string());
    }
    // The sort compares bytes, so names in capitals come before those in lower case, and the
    // expected list is in that order.
    std::sort(names.begin(), names.end());
    // Only slots 0 to 2 are the driver's; other names keep their case.
    EXPECT_EQ(names,
              (std::vector<std::string>{"OFFER3.dat", "ReadMe.dat", "offer0.dat", "payload0.dat"}));
    EXPECT_EQ(read_bytes(path("images/offer0.dat")), pattern(16, 1)) << "the first of a name wins";
    // Where the file name differs from the item name, the output shows both, so a user can trace a
    // file back to the package.
    EXPECT_NE(extract.out.find("'OFFER0' -> offer0.dat  16 bytes"), std::string::npos)
        << extract.out;
    EXPECT_NE(extract.out.find("'Payload0' -> payload0.dat  8 bytes"), std::string::npos)
        << extract.out;

    // The driver's own slot load takes the directory as extracted.
    DEVICE_CONTEXT context;
    std::memset(&context, 0, sizeof(context));
    std::u16string directory = path("images").u16string();
    ASSERT_LT(directory.size(), static_cast<std::size_t>(IMAGE_DIRECTORY_CCH));
    std::copy(directory.begin(), directory.end(), context.ImageDirectory);
    // Loading slot 0 opens offer0.dat and payload0.dat by the driver's own spelling. On a file
    // system that keeps case, this fails if extract used the package's spelling.
    ASSERT_TRUE(NT_SUCCESS(LoadImageSlot(&context, 0)));
    EXPECT_EQ(std::vector<std::uint8_t>(context.OfferBuffers[0],
                                        context.OfferBuffers[0] + context.OfferSizes[0]),
              pattern(16, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(context.PayloadBuffers[0],
                                        context.PayloadBuffers[0] + context.PayloadSizes[0]),
              pattern(8, 2));
    // The slot's buffers came from the load above, so they are handed back through the driver's
    // own function after the last comparison.
    FreeImageSlot(&context, 0);
}

TEST_F(PackageCli, ExtractRefusesNamesThatAreNoPlainFileName) {
    // The names cover both kinds of separator, the parent directory, a control character, a colon,
    // a wildcard and an empty name. CON and lpt1 are reserved device names on Windows, where case
    // doesn't matter.
    const std::vector<std::u16string> names = {u"../evil", u"a/b", u"a\\b", u"..", u"x\x01y",
                                               u"a:b",     u"CON", u"lpt1", u"",   u"q?"};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(to_utf8(name));
        PackageLayout layout;
        layout.devices.push_back({kAnyDeviceLowId, 0, 0});
        // The bad name comes second, after an item that could be written. Finding no output at all
        // shows that the names are checked before the first file is created. Its head lies at 72 +
        // 36 + 16 = 124, the offset the message has to give.
        layout.sets.push_back({{{u"offer0", pattern(16, 1)}, {name, pattern(4, 2)}}});
        write_bytes(path("p.dat"), encode_package(layout));
        CommandResult extract =
            hidcfu({"package", "extract", "p.dat", "--device", "0001:0001", "-o", "out/sub"});
        EXPECT_EQ(extract.status, 2) << extract.out;
        EXPECT_NE(extract.err.find("p.dat: item '"), std::string::npos) << extract.err;
        EXPECT_NE(extract.err.find("sets[0].items[1], head at offset 124"), std::string::npos)
            << extract.err;
        // The output is two levels deep, so this covers the directories as well as the files. A
        // name such as ../evil, taken from out/sub, would land in `out` and make it exist.
        EXPECT_FALSE(std::filesystem::exists(path("out"))) << "nothing may be written";
        EXPECT_FALSE(std::filesystem::exists(path("evil.dat")));
    }
}

TEST_F(PackageCli, ExtractReplacesALinkInsteadOfWritingThroughIt) {
    write_bytes(path("outside.dat"), {1, 2, 3});
    std::filesystem::create_directories(path("out"));
    // The target is relative to `out`, so the link leads to the file one level up. Writing through
    // it would change a file outside the output directory.
    std::filesystem::create_symlink("../outside.dat", path("out/offer0.dat"));
    write_bytes(path("p.dat"), small_package());

    CommandResult extract =
        hidcfu({"package", "extract", "p.dat", "--device", "1209:0004", "-o", "out"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // The old bytes outside and a regular file inside `out` together show that the link was
    // replaced. The `-o` of `offer build` works the other way and follows a link to its file.
    EXPECT_EQ(read_bytes(path("outside.dat")), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::is_symlink(path("out/offer0.dat")));
    EXPECT_EQ(read_bytes(path("out/offer0.dat")), pattern(16, 1));
}

TEST_F(PackageCli, ExtractOverADirectoryOfTheSameNameWritesNothing) {
    PackageLayout layout;
    layout.devices.push_back({kAnyDeviceLowId, 0, 0});
    // The offer could be written and only the payload meets the directory. Since offer0.dat must
    // not appear either, the obstacle has to be found before the first item is put in place.
    layout.sets.push_back({{{u"offer0", pattern(16, 1)}, {u"payload0", pattern(8, 2)}}});
    write_bytes(path("p.dat"), encode_package(layout));
    std::filesystem::create_directories(path("out/payload0.dat"));

    CommandResult extract =
        hidcfu({"package", "extract", "p.dat", "--device", "0001:0001", "-o", "out"});
    EXPECT_EQ(extract.status, 2);
    EXPECT_NE(extract.err.find("payload0.dat is a directory"), std::string::npos) << extract.err;
    EXPECT_FALSE(std::filesystem::exists(path("out/offer0.dat")));
    // The one entry left is the payload0.dat directory that the test made itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out")),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left behind";
}

TEST_F(PackageCli, ExtractForADeviceWithoutPackageWritesNothing) {
    write_bytes(path("p.dat"), small_package());
    // 1209:0009 is one past the headset range. The package is readable, so the status is 1, as it
    // is for `check`, and the output directory isn't created.
    CommandResult extract =
        hidcfu({"package", "extract", "p.dat", "--device", "1209:0009", "-o", "out"});
    EXPECT_EQ(extract.status, 1);
    EXPECT_NE(extract.err.find("gets no package"), std::string::npos) << extract.err;
    EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST_F(PackageCli, ListShowsSetsNoEntryReachesAndTablesPastTheEnd) {
    PackageLayout layout;
    layout.devices.push_back({kAnyDeviceLowId, 0, 0});
    layout.devices.push_back({kHeadsetLow, kHeadsetHigh, 1}); // after an any-device entry
    layout.sets.push_back({{{u"offer0", pattern(16, 1)}}});
    layout.sets.push_back({{{u"offer1", pattern(16, 2)}}});
    write_bytes(path("p.dat"), encode_package(layout));
    CommandResult list = hidcfu({"package", "list", "p.dat", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    json listing = list.json();
    // The any-device entry before it takes every id, so the second entry can't be chosen. It is
    // also the only one that names set 1, which makes that set unused.
    EXPECT_EQ(listing["devices"][1]["reached"], false);
    EXPECT_EQ(listing["sets"][0]["status"], "loaded");
    EXPECT_EQ(listing["sets"][1]["status"], "unused");

    std::vector<std::uint8_t> file = small_package();
    // Five entries and one set need 16 + 140 + 28 = 184 bytes, which a TotalLength of 1000 covers,
    // so the load gets as far as the device table. That table would end at 156 in a file of 124.
    write_le32(file, 8, 5);
    write_le32(file, 4, 1000);
    write_bytes(path("short.dat"), file);
    CommandResult damaged = hidcfu({"package", "list", "short.dat", "--json"});
    // `list` succeeds on a damaged package, because its purpose is to show what is there. It lists
    // the three whole entries, counts the other two as missing and puts the refusal beside them.
    ASSERT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_EQ(damaged.json()["devices"].size(), 3u); // 124 bytes hold 3 after the header
    EXPECT_EQ(damaged.json()["missing_devices"], 2);
    EXPECT_EQ(damaged.json()["refusal"]["field"], "DeviceCount");
}

TEST_F(PackageCli, BuildRefusesWhatNoDeviceCouldUse) {
    // This input is valid, so a case that uses it fails for the reason it names and not for its
    // data.
    write_bytes(path("a.bin"), pattern(16, 1));
    struct Case {
        const char* what;
        const char* manifest;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"name of 16 characters",
         R"({"devices":[{"any":true,"set":0}],
             "sets":[{"items":[{"name":"abcdefghijklmnop","file":"a.bin"}]}]})",
         "sets[0].items[0].name: 'abcdefghijklmnop' has 16 characters; the driver reads at most "
         "15"},
        {"empty set", R"({"devices":[{"any":true,"set":0}],"sets":[{"items":[]}]})",
         "sets[0].items: the set is empty"},
        {"duplicate names ignoring case",
         R"({"devices":[{"any":true,"set":0}],
             "sets":[{"items":[{"name":"offer0","file":"a.bin"},{"name":"Offer0","file":"a.bin"}]}]})",
         "sets[0].items[1].name: 'Offer0' is already the name of sets[0].items[0]"},
        {"range after an any-device entry",
         R"({"devices":[{"any":true,"set":0},{"low":"1209:0004","set":0}],
             "sets":[{"items":[{"name":"offer0","file":"a.bin"}]}]})",
         "devices[1]: range 1209:0004-1209:0004 is never reached: devices[0] before it matches "
         "every device"},
        {"range covered by earlier ranges",
         R"({"devices":[{"low":"0001:0000","high":"0001:00ff","set":0},
                        {"low":"0001:0100","high":"0001:ffff","set":0},
                        {"low":"0001:0010","high":"0001:0200","set":0}],
             "sets":[{"items":[{"name":"offer0","file":"a.bin"}]}]})",
         "devices[2]: range 0001:0010-0001:0200 is never reached"},
        {"control characters in a name are shown, not sent to the terminal",
         R"({"devices":[{"any":true,"set":0}],
             "sets":[{"items":[{"name":"a\u0000b\u001b[2J","file":"a.bin"}]}]})",
         "sets[0].items[0].name: 'a\\u0000b\\u001b[2J': the name holds the control character "
         "U+0000"},
        {"malformed JSON", R"({"devices": [ )", "manifest.json: parse error at line 1"},
        {"a number no type can hold",
         R"({"devices":[{"any":true,"set":1e400}],
             "sets":[{"items":[{"name":"offer0","file":"a.bin"}]}]})",
         "manifest.json: number overflow parsing '1e400'"},
        {"item file missing",
         R"({"devices":[{"any":true,"set":0}],
             "sets":[{"items":[{"name":"offer0","file":"missing.bin"}]}]})",
         "sets[0].items[0].file: "},
        // Every file call would cut the name at the NUL and read a.bin.
        {"NUL in an item's file name",
         R"({"devices":[{"any":true,"set":0}],
             "sets":[{"items":[{"name":"offer0","file":"a.bin\u0000.secret"}]}]})",
         "sets[0].items[0].file: 'a.bin\\u0000.secret' holds a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(path("manifest.json"), c.manifest);
        CommandResult build = hidcfu({"package", "build", "manifest.json", "-o", "p.dat"});
        EXPECT_EQ(build.status, 2) << build.out;
        EXPECT_NE(build.err.find(c.message), std::string::npos) << build.err;
        // One newline means one line of error, even when the manifest is broken or a name holds
        // control characters.
        EXPECT_EQ(std::count(build.err.begin(), build.err.end(), '\n'), 1) << build.err;
        // The output name is shared by all cases, so a package left by any of them would show
        // here.
        EXPECT_FALSE(std::filesystem::exists(path("p.dat")));
    }
}

TEST_F(PackageCli, BuildSaysWhatItEmbedsFromOutsideTheManifestsDirectory) {
    std::filesystem::create_directories(path("project"));
    write_bytes(path("outside.bin"), pattern(16, 1));
    write_bytes(path("project/inside.bin"), pattern(16, 2));
    // Both file names are resolved from project/, so the second leads to the directory above the
    // manifest. That is allowed, but the user has to be told.
    write_text(path("project/manifest.json"), R"({"devices":[{"any":true,"set":0}],
        "sets":[{"items":[{"name":"offer0","file":"inside.bin"},
                          {"name":"payload0","file":"../outside.bin"}]}]})");
    CommandResult build = hidcfu({"package", "build", "project/manifest.json", "-o", "p.dat"});
    ASSERT_EQ(build.status, 0) << build.err;
    // The note gives the name as the manifest has it and the resolved path after it. The path is
    // made canonical here in case the test's directory is itself reached through links.
    const std::string note = "note: sets[0].items[1].file: ../outside.bin is embedded from "
                             "outside the manifest's directory (" +
                             std::filesystem::weakly_canonical(path("outside.bin")).string() + ")";
    EXPECT_NE(build.out.find(note), std::string::npos) << build.out;
    // An item from the manifest's own directory gets no note, so that the note keeps its meaning.
    EXPECT_EQ(build.out.find("inside.bin is embedded"), std::string::npos) << build.out;
}

TEST_F(PackageCli, MissingPackageFileIsBadInput) {
    // For the first three commands the missing file is the package and for `build` it is the
    // manifest. All have to give the system's own reason and status 2.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"package", "list", "none.dat"},
          std::vector<std::string>{"package", "check", "none.dat", "--device", "0001:0001"},
          std::vector<std::string>{"package", "extract", "none.dat", "--device", "0001:0001", "-o",
                                   "out"},
          std::vector<std::string>{"package", "build", "none.json", "-o", "p.dat"}}) {
        CommandResult result = hidcfu(args);
        EXPECT_EQ(result.status, 2) << args[1];
        EXPECT_NE(result.err.find("cannot read: No such file or directory"), std::string::npos)
            << result.err;
    }
    write_bytes(path("p.dat"), small_package());
    // The package exists by now, so only the device id can be at fault: "1209" has no colon and no
    // product part.
    CommandResult bad_device = hidcfu({"package", "check", "p.dat", "--device", "1209"});
    EXPECT_EQ(bad_device.status, 2);
    EXPECT_NE(bad_device.err.find("--device: '1209' is not a device id"), std::string::npos)
        << bad_device.err;
}

} // namespace
} // namespace hidcfu::tools::testing
