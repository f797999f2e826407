// One swarm run, drawn from a seed: the device (its report descriptor, ids
// and sizes, versions, offer policy, timing, scripted faults), the images in
// its directory and its package, when it goes away, and what the run must
// show for it. The same seed always draws the same run, so a failing seed
// printed by the swarm replays it exactly.
//
// A run is either plain (the device keeps to its timing, no fault, no early
// removal), where the plan knows the whole outcome: which offers reach the
// device, which are accepted, what each component's flash ends with, how
// many content packets leave, what the private code returns; or rough
// (scripted faults, answers later than the time-out, platform faults,
// removal at any moment), where only what must hold whatever happens is
// checked: each component's flash is untouched or holds exactly one payload
// offered to it, and removal comes back in bounded time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device_config.h"
#include "sim/flash.h"

namespace hidcfu::testing::swarm {

using Bytes = std::vector<std::uint8_t>;
using Files = std::vector<std::pair<std::string, Bytes>>;

// A small generator of our own, so a seed draws the same run with every
// standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [low, high].
    std::uint64_t range(std::uint64_t low, std::uint64_t high);
    bool chance(unsigned percent) { return range(0, 99) < percent; }
    template <typename T> const T& pick(const std::vector<T>& from) {
        return from[range(0, from.size() - 1)];
    }

private:
    std::uint64_t state_;
};

// One image slot as the driver will find it.
struct SlotPlan {
    bool offer_found = false; // in the directory, or in a package meant for the device
    bool payload_found = false;
    bool loaded = false;  // both images found
    bool offered = false; // loaded and the offer holds at least 16 bytes
    std::uint8_t component = 0;
    std::uint32_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t protocol_revision = 0;
    // The offer image the driver finds, whole.
    Bytes offer;
    // What the payload puts into flash: each counted record's data at its
    // own address; none when nothing would be sent for it. And the packets
    // that takes.
    std::optional<sim::FlashImage> stream;
    std::uint32_t packets = 0;
    // Every copy of the slot's images, the directory's and the package's: a
    // platform fault may make the driver take the package copy of a file the
    // directory holds, or find neither.
    std::vector<std::uint8_t> any_component;
    std::vector<sim::FlashImage> any_stream;
};

struct Plan {
    std::uint64_t seed = 0;
    sim::DeviceConfig device;
    // The driver finds all five reports in the descriptor.
    bool discoverable = true;
    // Offer and content reports of the lengths the driver sends, and an offer
    // response long enough to carry its status.
    bool offers_reach_device = true;
    bool packets_reach_device = true;
    bool offer_status_readable = true;
    // Every input report fits the driver's 17-byte reads.
    bool answers_readable = true;
    Files directory;
    std::optional<nlohmann::json> package_manifest;
    Files package_files;
    std::array<SlotPlan, 3> slots;

    bool rough = false;
    // Rough runs only: removal this long after the arrival instead of once
    // the transaction is over, and a share of every platform call failing.
    std::optional<std::int64_t> removal_after_ms;
    std::optional<double> platform_fault_rate;

    // The longest a removal may take: the rest of a transaction in which
    // every exchange runs into both of its time-outs.
    std::int64_t removal_bound_ms = 0;

    // A line naming what was drawn, for the failure message.
    std::string summary;
};

Plan draw_plan(std::uint64_t seed);

// The device as a plain run leaves it, carried from one arrival to the next.
struct DeviceModel {
    std::map<std::uint8_t, std::uint32_t> running; // what each component runs
    std::map<std::uint8_t, std::uint32_t> pending; // committed, runs after a reset
    std::map<std::uint8_t, sim::FlashImage> committed;
    std::uint32_t offers = 0; // over the device's life, as its offer overrides count
    std::uint32_t packets = 0;
};

DeviceModel initial_model(const Plan& plan);
// One arrival of a plain run: the offers, acceptances, streams and commits it
// brings. Returns whether the device then asks for a reset.
bool predict_arrival(const Plan& plan, DeviceModel& model);
// The device reboots into what it committed.
void reboot_model(DeviceModel& model);
// The worker's trace events of one arrival, and those of the slot loads
// (offer or payload not found, slot not loaded), in their order.
std::vector<std::uint16_t> expected_worker_events(const Plan& plan);
std::vector<std::uint16_t> expected_slot_events(const Plan& plan);

// The 40 bytes of the private code once the version read of an arrival is
// done.
Bytes expected_versions(const Plan& plan, const DeviceModel& model);

} // namespace hidcfu::testing::swarm
