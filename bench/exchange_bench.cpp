// What the host costs per exchange, and how it holds up with many devices at
// once, through the loaded module in real time with devices that answer at
// once (zero latency): everything measured is the host's own hand-offs and
// work, the device model's bookkeeping, and the scheduler.
//
//   BM_ExchangeOverhead  offer and content exchanges of one device, each
//                        against a bare ping-pong of the platform's events
//                        taken in the same run; pinned:1 runs both on one
//                        processor, pinned:0 wherever the scheduler puts them
//   BM_ManyDevices/N     N devices updating at once: aggregate content
//                        throughput against N times one device's, the one
//                        device measured in the same run
//
// The exchange times come from the device's own log of the reports it took
// (platform time, the monotonic clock in real time): from one output report
// to the next is one full exchange as the host runs it, send, answer, read
// and whatever the host does before its next send.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/ping_pong.h"
#include "bench/smoke_scale.h"
#include "platform/scratch_directory.h"
#include "sim/builtin_images.h"
#include "sim/scenario.h"
#include "sim/session/session.h"

namespace {

namespace formats = hidcfu::formats;
namespace sim = hidcfu::sim;
using hidcfu::platform::Nanos;

// Slot 0 streams this many payload bytes; slots 1 and 2 are offered and
// turned down, so every arrival has offer exchanges on both sides of a stream.
constexpr std::size_t kPayloadBytes = 128 * 1024;
constexpr std::size_t kSmokePayloadBytes = 4 * 1024;
constexpr std::uint32_t kPayloadAddress = 0x00010000;
constexpr std::uint32_t kPingPongRoundTrips = 20000;

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The built-in headset's images, with a payload of kPayloadBytes for slot 0
// and two offers it refuses (older than what component 0x20 runs).
class ExchangeImages {
public:
    ExchangeImages() : scratch_("hidcfu-bench") {
        formats::OfferFields accepted = sim::builtin_images().offer_fields;
        std::vector<formats::PayloadRecord> records;
        std::uint32_t address = kPayloadAddress;
        std::uint32_t lcg = 0x1234567;
        for (std::size_t left = hidcfu::bench::scaled(kPayloadBytes, kSmokePayloadBytes);
             left > 0;) {
            const std::size_t size = std::min<std::size_t>(left, 48);
            formats::PayloadRecord record{address, {}};
            for (std::size_t b = 0; b < size; ++b) {
                lcg = lcg * 1103515245u + 12345u;
                record.data.push_back(static_cast<std::uint8_t>(lcg >> 16));
            }
            records.push_back(std::move(record));
            address += static_cast<std::uint32_t>(size);
            left -= size;
        }
        write_offer("offer0.dat", accepted);
        write_file(scratch_.path() / "payload0.dat", formats::encode_payload(records));

        const std::vector<formats::PayloadRecord> small = {{kPayloadAddress, {1, 2, 3, 4}}};
        for (int slot = 1; slot <= 2; ++slot) {
            formats::OfferFields refused = accepted;
            refused.component_id = 0x20;
            refused.version_raw = 0x02000000u + static_cast<std::uint32_t>(slot - 1);
            write_offer("offer" + std::to_string(slot) + ".dat", refused);
            write_file(scratch_.path() / ("payload" + std::to_string(slot) + ".dat"),
                       formats::encode_payload(small));
        }
    }

    const std::filesystem::path& directory() const { return scratch_.path(); }

private:
    void write_offer(const std::string& name, const formats::OfferFields& fields) {
        const auto offer = formats::encode_offer(fields);
        write_file(scratch_.path() / name, std::vector<std::uint8_t>(offer.begin(), offer.end()));
    }

    hidcfu::ScratchDirectory scratch_;
};

// The default headset answering at once and not resetting, `count` of them.
sim::SessionOptions zero_latency_session(const ExchangeImages& images, std::size_t count) {
    sim::SessionOptions options;
    options.scenario = sim::default_scenario();
    for (sim::DeviceScenario& device : options.scenario.devices) {
        device.device.timing = {};
        device.device.reset = {};
    }
    options.images = images.directory();
    options.device_count = count;
    options.clock = hidcfu::platform::ClockMode::real;
    options.module = sim::default_module_path();
    return options;
}

// Runs a session; on any failure stops the benchmark with the reason.
std::optional<sim::SessionResult> run(benchmark::State& state, const sim::SessionOptions& options) {
    sim::SessionResult result;
    try {
        result = sim::run_session(options);
    } catch (const sim::SessionError& error) {
        state.SkipWithError(error.what());
        return std::nullopt;
    }
    if (!result.complete()) {
        std::string why = "the update did not complete";
        for (const sim::DeviceResult& device : result.devices) {
            if (!device.problems.empty()) {
                why = device.name + ": " + device.problems.front();
                break;
            }
        }
        if (!result.verifier.empty()) {
            why = "the verifier found " + std::to_string(result.verifier.size()) + " problems";
        }
        state.SkipWithError(why.c_str());
        return std::nullopt;
    }
    return result;
}

// Sums of full exchanges seen in one device's log.
struct ExchangeTimes {
    Nanos offer_time = 0;
    std::uint64_t offers = 0;
    Nanos content_time = 0;
    std::uint64_t packets = 0;
    // Of content_time: from a packet in to its answer out, the device
    // thread's part of the hand-off.
    Nanos content_answer_time = 0;
    std::uint64_t content_bytes = 0;
    Nanos first_packet = -1; // platform time the first content packet came in
    Nanos last_answer = -1;  // and the answer to the last one left

    void add(const ExchangeTimes& other) {
        offer_time += other.offer_time;
        offers += other.offers;
        content_time += other.content_time;
        packets += other.packets;
        content_answer_time += other.content_answer_time;
        content_bytes += other.content_bytes;
        if (other.first_packet >= 0 && (first_packet < 0 || other.first_packet < first_packet)) {
            first_packet = other.first_packet;
        }
        last_answer = std::max(last_answer, other.last_answer);
    }
};

// An offer exchange is an offer-channel report followed by another one (not
// the offer that opens a stream: the host counts the payload's records in
// between); a content exchange is a content packet followed by another one.
ExchangeTimes exchange_times(const sim::DeviceResult& device) {
    const std::uint8_t offer_id = device.reports.layout.offer_id;
    const std::uint8_t content_id = device.reports.layout.content_id;
    ExchangeTimes times;
    std::optional<sim::TrafficEntry> previous;
    Nanos answered = -1; // the answer to the previous packet left
    for (const sim::TrafficEntry entry : device.traffic) {
        if (entry.kind == sim::TrafficKind::input_sent && previous &&
            previous->report[0] == content_id) {
            times.last_answer = entry.time;
            answered = entry.time;
        }
        if (entry.kind != sim::TrafficKind::output_received || entry.report.empty()) {
            continue;
        }
        const std::uint8_t id = entry.report[0];
        if (id == content_id) {
            if (times.first_packet < 0) {
                times.first_packet = entry.time;
            }
            // Byte 2 is the packet's data length.
            times.content_bytes += entry.report.size() > 2 ? entry.report[2] : 0;
        }
        if (previous && previous->report[0] == id) {
            if (id == offer_id) {
                times.offer_time += entry.time - previous->time;
                ++times.offers;
            } else if (id == content_id && answered >= previous->time) {
                times.content_time += entry.time - previous->time;
                times.content_answer_time += answered - previous->time;
                ++times.packets;
            }
        }
        previous = entry;
    }
    return times;
}

// Holds the calling thread, and every thread it starts meanwhile, to the
// first processor it may run on, for as long as it lives. Pinned, no
// exchange pays for waking a thread on an idle processor; what is left is
// the host's own work and the switches between its threads.
class OneProcessor {
public:
    explicit OneProcessor(bool wanted) {
        if (!wanted || sched_getaffinity(0, sizeof before_, &before_) != 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
        if (pinned_) {
            (void)sched_setaffinity(0, sizeof before_, &before_);
        }
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

void BM_ExchangeOverhead(benchmark::State& state) {
    const OneProcessor processor(state.range(0) != 0);
    if (state.range(0) != 0 && !processor.pinned()) {
        state.SkipWithError("could not pin to one processor");
        return;
    }
    const ExchangeImages images;
    const sim::SessionOptions options = zero_latency_session(images, 1);
    ExchangeTimes total;
    double ping_pong_seconds = 0;
    std::uint64_t ping_pong_runs = 0;
    for (auto _ : state) {
        {
            hidcfu::platform::reset_clock(hidcfu::platform::ClockMode::real);
            hidcfu::bench::PingPong rally;
            const std::optional<double> round_trip =
                rally.time_round_trips(hidcfu::bench::scaled(kPingPongRoundTrips, 200u));
            if (!round_trip) {
                state.SkipWithError("the ping-pong partner did not answer");
                break;
            }
            ping_pong_seconds += *round_trip;
            ++ping_pong_runs;
        }
        const std::optional<sim::SessionResult> result = run(state, options);
        if (!result) {
            break;
        }
        for (const sim::DeviceResult& device : result->devices) {
            total.add(exchange_times(device));
        }
    }
    if (ping_pong_runs == 0 || total.offers == 0 || total.packets == 0) {
        return;
    }
    const double ping_pong = ping_pong_seconds / static_cast<double>(ping_pong_runs);
    const double offer = static_cast<double>(total.offer_time) * 1e-9 / total.offers;
    const double content = static_cast<double>(total.content_time) * 1e-9 / total.packets;
    state.counters["ping_pong_us"] = ping_pong * 1e6;
    state.counters["offer_exchange_us"] = offer * 1e6;
    state.counters["content_exchange_us"] = content * 1e6;
    state.counters["content_answer_us"] =
        static_cast<double>(total.content_answer_time) * 1e-3 / total.packets;
    state.counters["offer_ratio"] = offer / ping_pong;
    state.counters["content_ratio"] = content / ping_pong;
    state.counters["offer_exchanges_per_s"] = 1 / offer;
    state.counters["content_exchanges_per_s"] = 1 / content;
    state.counters["offers_timed"] = static_cast<double>(total.offers);
    state.counters["packets_timed"] = static_cast<double>(total.packets);
}
// Process CPU time: the worker, the framework thread, the device model's
// thread and the session all work for the exchanges.
BENCHMARK(BM_ExchangeOverhead)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Content throughput of one session: the bytes all its devices took over the
// span from the first packet any device took to the last answer any sent.
std::optional<double> aggregate_throughput(const sim::SessionResult& result) {
    ExchangeTimes total;
    for (const sim::DeviceResult& device : result.devices) {
        total.add(exchange_times(device));
    }
    if (total.first_packet < 0 || total.last_answer <= total.first_packet) {
        return std::nullopt;
    }
    return static_cast<double>(total.content_bytes) * 1e9 /
           static_cast<double>(total.last_answer - total.first_packet);
}

void BM_ManyDevices(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const ExchangeImages images;
    const sim::SessionOptions one = zero_latency_session(images, 1);
    const sim::SessionOptions many = zero_latency_session(images, count);
    double one_sum = 0;
    double many_sum = 0;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        const std::optional<sim::SessionResult> single = run(state, one);
        if (!single) {
            break;
        }
        const std::optional<sim::SessionResult> all = run(state, many);
        if (!all) {
            break;
        }
        const std::optional<double> single_rate = aggregate_throughput(*single);
        const std::optional<double> all_rate = aggregate_throughput(*all);
        if (!single_rate || !all_rate) {
            state.SkipWithError("a session streamed no content");
            break;
        }
        one_sum += *single_rate;
        many_sum += *all_rate;
        ++runs;
    }
    if (runs == 0) {
        return;
    }
    const double one_rate = one_sum / static_cast<double>(runs);
    const double many_rate = many_sum / static_cast<double>(runs);
    state.counters["devices"] = static_cast<double>(count);
    state.counters["one_device_bytes_per_s"] = one_rate;
    state.counters["aggregate_bytes_per_s"] = many_rate;
    state.counters["scaling"] = many_rate / (static_cast<double>(count) * one_rate);
}
BENCHMARK(BM_ManyDevices)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
