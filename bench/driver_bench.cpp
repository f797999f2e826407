// The driver's pure code, with no device and no framework: loading the set of
// an image package meant for one device, finding its items, and counting and
// streaming a payload's records.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "cfu/package.h"
#include "cfu/payload.h"
#include "sim/builtin_images.h"
#include "tools/package_format.h"
#include "tools/payload_stream.h"

namespace {

namespace tools = hidcfu::tools;
namespace sim = hidcfu::sim;

// Three product ranges of one vendor, each with its own set; the device sits in
// the last range, so the load walks the whole device table before it matches.
constexpr std::uint32_t kVendor = 0x045E;
constexpr std::uint32_t kDeviceId = kVendor << 16 | 0x0B12;
constexpr int kSets = 3;
constexpr int kSlotsPerSet = 3; // an offer and a payload each: 6 items a set

const std::array<std::u16string, 2 * kSlotsPerSet> kItemNames = {
    u"offer0", u"payload0", u"offer1", u"payload1", u"offer2", u"payload2"};

// Every payload item is the built-in 6 KiB payload, every offer the built-in
// offer: what a real package of this shape carries, byte for byte.
std::vector<std::uint8_t> three_headset_package() {
    const sim::BuiltinImages& images = sim::builtin_images();
    tools::PackageLayout layout;
    for (int s = 0; s < kSets; ++s) {
        const std::uint32_t low = kVendor << 16 | static_cast<std::uint32_t>(0x0900 + 0x100 * s);
        layout.devices.push_back({low, low + 0xFF, static_cast<std::uint32_t>(s)});
        tools::PackageSet set;
        for (int slot = 0; slot < kSlotsPerSet; ++slot) {
            set.items.push_back({kItemNames[2 * slot], images.offer});
            set.items.push_back({kItemNames[2 * slot + 1], images.payload});
        }
        layout.sets.push_back(std::move(set));
    }
    return tools::encode_package(layout);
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

} // namespace
