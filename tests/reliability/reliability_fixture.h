// What the reliability tests share: the two arrivals they judge (images in
// the directory, images in a package only), one whole run of an arrival
// under a fault plan from a fresh device model to its removal, and what the
// run left for the invariants to judge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/update_fixture.h"
#include "tests/support/update_invariants.h"

namespace hidcfu::testing {

enum class Arrangement {
    directory,    // slot 0 for the main component, from the image directory
    package_only, // slots 0 and 1 for both components, from ZKCFUDAT.DAT alone
};
const char* arrangement_name(Arrangement arrangement);

// One call of a fault site, in the order the sites counted them.
struct SiteCall {
    std::string site;
    std::uint64_t call = 0;
    std::thread::id thread;
};

struct ArrivalRun {
    UpdateRun judged;
    bool class_driver_started = false;
    NTSTATUS add_status = STATUS_SUCCESS;
    // The reports the device received, timed from the arrival.
    std::vector<SentReport> sent;
    platform::Nanos arrived_at = 0;
    // Every fault site the run reached, removal included, and how many calls
    // were failed on purpose.
    std::map<std::string, std::uint64_t> reached;
    std::uint64_t injected = 0;
    platform::Nanos removal_asked = 0;
    // Every site call of the run, and where the add began and came back and
    // the removal began in that list.
    std::vector<SiteCall> calls;
    std::size_t add_began = 0;
    std::size_t add_returned = 0;
    std::size_t removal_began = 0;
    // The registry values the run published, in order.
    std::vector<std::pair<std::string, std::uint32_t>> published;
};

class ReliabilityTest : public UpdateTest {
protected:
    // What a run that lets the arrival play out needs: the worker's pause,
    // the version read and the longest transaction a fault can make, with
    // every read running into its time-out.
    static constexpr platform::Nanos kHorizon = 60'000 * platform::kNanosPerMilli;

    // Writes the arrangement's images into the image directory.
    void arrange(Arrangement arrangement);
    // What the arrangement's transaction may commit to each component.
    static std::map<std::uint8_t, sim::FlashImage> payloads(Arrangement arrangement);

    // One arrival of a fresh device model: `plan` sets the fault plans after
    // the run's marks are taken, the arrival runs for `horizon`, then the
    // device is removed with the plans still in force, and they are cleared.
    // The trace of the run alone goes into the judged record.
    ArrivalRun run_arrival(Arrangement arrangement, const std::function<void()>& plan = {},
                           platform::Nanos horizon = kHorizon);
    // The same, with the removal asked for once `remove_when` holds (checked
    // every millisecond of platform time, for at most `limit`) instead of
    // after a horizon; without `remove_when`, after `limit`.
    ArrivalRun run_arrival_until(Arrangement arrangement, const std::function<void()>& plan,
                                 const std::function<bool()>& remove_when,
                                 platform::Nanos limit = kHorizon);
};

} // namespace hidcfu::testing
