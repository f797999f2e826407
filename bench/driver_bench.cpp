// The driver's pure code, with no device and no framework: loading the set of
// an image package meant for one device, finding its items, and counting and
// streaming a payload's records.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/smoke_scale.h"
#include "cfu/package.h"
#include "cfu/payload.h"
#include "formats/package_writer.h"
#include "platform/scratch_directory.h"
#include "platform/win32/clock.h"
#include "platform/win32/heap.h"
#include "sim/builtin_images.h"
#include "tools/package_check.h"
#include "tools/payload_stream.h"

namespace {

namespace formats = hidcfu::formats;
namespace tools = hidcfu::tools;
namespace sim = hidcfu::sim;

// Three products of one vendor, each with its own set; the device sits in
// the last entry, so the load walks the whole device table before it matches.
constexpr std::uint32_t kVendor = 0x1209;
constexpr std::uint32_t kDeviceId = kVendor << 16 | 0x0001;
constexpr int kSets = 3;
constexpr int kSlotsPerSet = 3; // an offer and a payload each: 6 items a set

const std::array<std::u16string, 2 * kSlotsPerSet> kItemNames = {
    u"offer0", u"payload0", u"offer1", u"payload1", u"offer2", u"payload2"};

// Every payload item is the built-in 6 KiB payload, every offer the built-in
// offer: what a real package of this shape carries, byte for byte.
std::vector<std::uint8_t> three_headset_package() {
    const sim::BuiltinImages& images = sim::builtin_images();
    formats::PackageLayout layout;
    for (int s = 0; s < kSets; ++s) {
        // Test product ids 3, 2, 1: the device, product 1, is the last entry.
        const std::uint32_t id = kVendor << 16 | static_cast<std::uint32_t>(kSets - s);
        layout.devices.push_back({id, id, static_cast<std::uint32_t>(s)});
        formats::PackageSet set;
        for (int slot = 0; slot < kSlotsPerSet; ++slot) {
            set.items.push_back({kItemNames[2 * slot], images.offer});
            set.items.push_back({kItemNames[2 * slot + 1], images.payload});
        }
        layout.sets.push_back(std::move(set));
    }
    return formats::encode_package(layout);
}

void BM_PackageLoad(benchmark::State& state) {
    const std::vector<std::uint8_t> file = three_headset_package();
    std::uint64_t set_bytes = 0;
    for (auto _ : state) {
        PUCHAR items = nullptr;
        PACKAGE_LOAD_REPORT report;
        const NTSTATUS status = CheckImagePackage(file.data(), static_cast<ULONG>(file.size()),
                                                  kDeviceId, &items, &report);
        if (!NT_SUCCESS(status) || report.ItemCount != kItemNames.size()) {
            state.SkipWithError(PackageLoadStepText(report.Step));
            FreePackageItems(items);
            break;
        }
        benchmark::DoNotOptimize(items);
        set_bytes = report.SetEntry.DataLength;
        FreePackageItems(items);
    }
    // The load reads the tables and the one chosen set, not the whole file.
    state.counters["package_bytes"] = static_cast<double>(file.size());
    state.counters["set_bytes"] = static_cast<double>(set_bytes);
}
BENCHMARK(BM_PackageLoad);

// What the slot loader asks of a loaded set: each of its six items by file
// name, case ignored.
void BM_PackageFindEveryItem(benchmark::State& state) {
    const std::vector<std::uint8_t> file = three_headset_package();
    PUCHAR items = nullptr;
    PACKAGE_LOAD_REPORT report;
    if (!NT_SUCCESS(CheckImagePackage(file.data(), static_cast<ULONG>(file.size()), kDeviceId,
                                      &items, &report))) {
        state.SkipWithError(PackageLoadStepText(report.Step));
        return;
    }
    std::vector<std::u16string> file_names;
    for (const std::u16string& name : kItemNames) {
        file_names.push_back(name + u".DAT");
    }
    for (auto _ : state) {
        for (const std::u16string& name : file_names) {
            const UCHAR* data = nullptr;
            ULONG length = 0;
            if (!FindPackageItem(items, name.c_str(), &data, &length)) {
                state.SkipWithError("an item of the loaded set was not found");
                break;
            }
            benchmark::DoNotOptimize(data);
        }
    }
    FreePackageItems(items);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file_names.size()));
}
BENCHMARK(BM_PackageFindEveryItem);

void BM_PayloadCountRecords(benchmark::State& state) {
    const std::vector<std::uint8_t>& payload = sim::builtin_images().payload;
    const auto size = static_cast<ULONG>(payload.size());
    PAYLOAD_SUMMARY summary{};
    for (auto _ : state) {
        MeasurePayload(payload.data(), size, &summary);
        benchmark::DoNotOptimize(summary);
    }
    if (summary.CountedBytes != size) {
        state.SkipWithError("the built-in payload did not count whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.counters["records"] = summary.RecordCount;
}
BENCHMARK(BM_PayloadCountRecords);

// The driver's stream loop over the tools' recording transport, which keeps
// every packet and answers each with success: the whole of `payload show`'s
// analysis, packet copies included.
void BM_PayloadStreamRecorded(benchmark::State& state) {
    const std::vector<std::uint8_t>& payload = sim::builtin_images().payload;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        tools::PayloadAnalysis analysis = tools::analyse_payload(payload);
        if (analysis.outcome != tools::StreamOutcome::streamed ||
            analysis.packets.size() != analysis.packet_count) {
            state.SkipWithError("the built-in payload did not stream whole");
            break;
        }
        packets += analysis.packets.size();
        benchmark::DoNotOptimize(analysis);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
    state.counters["packets"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PayloadStreamRecorded);

// ------------------------------------------------------------ a 64 MiB package

// Eight device kinds with a set of 8 MiB each; the device is the last kind,
// so the load walks the whole table and keeps one eighth of the file.
constexpr int kLargeSets = 8;
constexpr std::size_t kLargePayloadBytes = 8 * 1024 * 1024 - 64;
constexpr std::size_t kSmokePayloadBytes = 64 * 1024;

class LargePackage {
public:
    LargePackage() : scratch_("hidcfu-bench-package") {
        formats::PackageLayout layout;
        for (int s = 0; s < kLargeSets; ++s) {
            // Test product ids 8 down to 1, one device kind a set.
            const std::uint32_t id = kVendor << 16 | static_cast<std::uint32_t>(kLargeSets - s);
            layout.devices.push_back({id, id, static_cast<std::uint32_t>(s)});
            std::vector<std::uint8_t> payload(
                hidcfu::bench::scaled(kLargePayloadBytes, kSmokePayloadBytes));
            std::uint32_t lcg = 0x9E3779B9u + static_cast<std::uint32_t>(s);
            for (std::uint8_t& byte : payload) {
                lcg = lcg * 1103515245u + 12345u;
                byte = static_cast<std::uint8_t>(lcg >> 16);
            }
            formats::PackageSet set;
            set.items.push_back({u"offer0", sim::builtin_images().offer});
            set.items.push_back({u"payload0", std::move(payload)});
            layout.sets.push_back(std::move(set));
        }
        const std::vector<std::uint8_t> bytes = formats::encode_package(layout);
        file_size_ = bytes.size();
        file_ = scratch_.path() / "ZKCFUDAT.DAT";
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        good_ = static_cast<bool>(out.flush());
    }

    bool good() const { return good_; }
    const std::filesystem::path& file() const { return file_; }
    std::size_t file_size() const { return file_size_; }

    // A context as the worker has it when it loads the package: the image
    // directory and the ids of the last device kind.
    DEVICE_CONTEXT context() const {
        DEVICE_CONTEXT context;
        std::memset(&context, 0, sizeof(context));
        const std::u16string directory = scratch_.path().u16string();
        std::copy(directory.begin(), directory.end(), context.ImageDirectory);
        context.VendorId = static_cast<USHORT>(kVendor);
        context.ProductId = 1;
        return context;
    }

private:
    hidcfu::ScratchDirectory scratch_;
    std::filesystem::path file_;
    std::size_t file_size_ = 0;
    bool good_ = false;
};

// One plain read of the whole file into a fresh buffer, as any program would
// read it: the floor under a load that must hold the file in memory.
bool plain_read(const std::filesystem::path& file, std::size_t size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(std::malloc(size));
    std::size_t total = 0;
    while (buffer != nullptr && total < size) {
        const ssize_t got = ::read(fd, buffer + total, size - total);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
    ::close(fd);
    return total == size;
}

// The driver's own load, file open to validated set, against one plain read
// of the same file in the same iteration; peak_bytes is the most the
// driver's heap held during the load.
void BM_LargePackageLoad(benchmark::State& state) {
    hidcfu::platform::reset_clock(hidcfu::platform::ClockMode::real);
    const LargePackage package;
    if (!package.good()) {
        state.SkipWithError("could not write the package file");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration read_time{};
    Clock::duration load_time{};
    std::size_t peak = 0;
    std::size_t set_bytes = 0;
    for (auto _ : state) {
        const auto read_start = Clock::now();
        if (!plain_read(package.file(), package.file_size())) {
            state.SkipWithError("the plain read of the package failed");
            break;
        }
        const auto load_start = Clock::now();
        DEVICE_CONTEXT context = package.context();
        const std::size_t held_before = hidcfu::platform::heap::outstanding_bytes();
        hidcfu::platform::heap::reset_peak();
        LoadImagePackage(&context);
        const auto load_end = Clock::now();
        peak = std::max(peak, hidcfu::platform::heap::peak_bytes() - held_before);
        if (context.PackageItems == nullptr) {
            state.SkipWithError("the driver loaded no set from the package");
            break;
        }
        set_bytes = hidcfu::platform::heap::outstanding_bytes() - held_before;
        FreePackageItems(context.PackageItems);
        read_time += load_start - read_start;
        load_time += load_end - load_start;
    }
    if (state.iterations() == 0 || load_time.count() == 0) {
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double read_ms =
        std::chrono::duration<double, std::milli>(read_time).count() / iterations;
    const double load_ms =
        std::chrono::duration<double, std::milli>(load_time).count() / iterations;
    state.counters["plain_read_ms"] = read_ms;
    state.counters["load_ms"] = load_ms;
    state.counters["load_ratio"] = load_ms / read_ms;
    state.counters["file_bytes"] = static_cast<double>(package.file_size());
    state.counters["set_bytes"] = static_cast<double>(set_bytes);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    // At most 1 means the load never held more than the file and the set.
    state.counters["peak_over_file_and_set"] =
        static_cast<double>(peak) / static_cast<double>(package.file_size() + set_bytes);
}
BENCHMARK(BM_LargePackageLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------- a device table of 1 MiB, listed

// 37,449 device entries (1 MiB of table) with nested ranges, each one id
// wider than the one before and all leading to the one set: every entry is
// reached only at the id just past the ranges before it, the crafted table
// on which a search over earlier entries' bounds takes cubic time.
constexpr std::size_t kTableEntries = 1024 * 1024 / formats::kDeviceEntrySize;
constexpr std::size_t kSmokeTableEntries = 4096;

std::vector<std::uint8_t> large_table_package(std::size_t entries) {
    formats::PackageLayout layout;
    for (std::size_t i = 0; i < entries; ++i) {
        layout.devices.push_back({0x00010000, static_cast<std::uint32_t>(0x00010000 + i), 0});
    }
    formats::PackageSet set;
    set.items.push_back({u"offer0", sim::builtin_images().offer});
    layout.sets.push_back(std::move(set));
    return formats::encode_package(layout);
}

void BM_PackageListLargeTable(benchmark::State& state) {
    const std::size_t entries = hidcfu::bench::scaled(kTableEntries, kSmokeTableEntries);
    const std::vector<std::uint8_t> file = large_table_package(entries);
    std::size_t reached = 0;
    for (auto _ : state) {
        const tools::PackageListing listing = tools::list_package(file);
        reached = 0;
        for (const tools::ListedDevice& device : listing.devices) {
            reached += device.reaching_id.has_value() ? 1 : 0;
        }
        benchmark::DoNotOptimize(reached);
    }
    if (reached != entries) {
        state.SkipWithError("an entry of the table was not reached");
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["table_bytes"] = static_cast<double>(entries * formats::kDeviceEntrySize);
}
BENCHMARK(BM_PackageListLargeTable)->Unit(benchmark::kMillisecond);

} // namespace
