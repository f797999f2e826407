// The systematic fault sweep over both arrivals. A clean run lists every
// fault site reached and which step of the arrival made each call; then each
// call is failed once (every call of a site with few calls; the first, second
// and last otherwise, and the first in each step) and, separately, every call
// from it on. Each run must
// hold the shared invariants and show what the driver promises for a failure
// at that step: the device-add, worker and slot-load events, the published
// values, and which components keep their flash or take their payload.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "driver/device_context.h"
#include "platform/win32/faults.h"
#include "tests/reliability/reliability_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

enum class Phase {
    class_start, // the class driver under the filter starts
    add,         // device add
    link,        // the worker builds its link, before its first wait
    wait,        // one of the worker's waits for its events (index: which)
    discovery,
    version,
    publish,
    package,
    slot,        // index: slot; half: offer or payload; buffer: the slot's own copy
    transaction, // index: exchange, from 1
    idle,        // after the transaction, before removal
    cleanup,
};

const char* phase_name(Phase phase) {
    static const char* const names[] = {"class start", "device add", "link",    "wait",
                                        "discovery",   "version",    "publish", "package",
                                        "slot",        "exchange",   "idle",    "cleanup"};
    return names[static_cast<int>(phase)];
}

struct Step {
    Phase phase = Phase::class_start;
    int index = 0;
    bool payload_half = false; // slot: the payload file rather than the offer
    bool slot_buffer = false;  // slot: the slot's copy rather than the file's reader
    bool read_wait = false;    // exchange: the wait for the answer, not for the completion
};

std::string describe(const Step& step) {
    std::string text = phase_name(step.phase);
    if (step.phase == Phase::slot) {
        text += " " + std::to_string(step.index) + (step.payload_half ? " payload" : " offer") +
                (step.slot_buffer ? " buffer" : " file");
    } else if (step.phase == Phase::transaction || step.phase == Phase::wait) {
        text += " " + std::to_string(step.index);
    }
    return text;
}

// Which step made each call of a clean run. The worker is the one thread
// that waits for several events; calls of other threads while it works (the
// read completions, the device's deliveries) belong to the worker's step.
std::vector<Step> steps_of(const ArrivalRun& run) {
    std::optional<std::thread::id> worker;
    for (const auto& call : run.calls) {
        if (call.site == "WaitForMultipleObjectsEx") {
            worker = call.thread;
            break;
        }
    }
    std::vector<Step> steps;
    Step current{Phase::link};
    int waits = 0;
    int files = 0;
    int waits_in_exchange = 0;
    bool descriptor_read = false;
    std::string previous_worker_site;
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        const SiteCall& call = run.calls[i];
        const bool on_worker = worker && call.thread == *worker;
        if (i < run.add_began) {
            steps.push_back({Phase::class_start});
            continue;
        }
        if (!on_worker && i < run.add_returned) {
            steps.push_back({Phase::add});
            continue;
        }
        if (!on_worker && i >= run.removal_began) {
            steps.push_back({Phase::cleanup});
            continue;
        }
        if (on_worker) {
            const std::string& site = call.site;
            if (site == "WaitForMultipleObjectsEx") {
                ++waits;
                steps.push_back({Phase::wait, waits});
                current = waits == 1
                              ? Step{Phase::discovery}
                              : (waits == 2 ? Step{Phase::transaction, 0} : Step{Phase::idle});
                previous_worker_site = site;
                continue;
            }
            if (current.phase == Phase::discovery && site == "HidClass.GetCollectionDescriptor") {
                descriptor_read = true;
            } else if (current.phase == Phase::discovery && descriptor_read &&
                       site == "WdfMemoryCreate") {
                current = {Phase::version};
            } else if (site == "WdfDeviceOpenRegistryKey" && current.phase == Phase::version) {
                current = {Phase::publish};
            } else if (site == "CreateFileW") {
                ++files;
                // The package first; then each slot's offer, and its payload
                // only once the offer has its copy (a slot whose offer failed
                // goes on with the next slot's offer).
                if (files == 1) {
                    current = {Phase::package};
                } else if (current.phase != Phase::slot) {
                    current = {Phase::slot, 0, false, false};
                } else if (!current.payload_half && current.slot_buffer) {
                    current = {Phase::slot, current.index, true, false};
                } else {
                    current = {Phase::slot, current.index + 1, false, false};
                }
            } else if (current.phase == Phase::slot && site == "malloc") {
                // The reader's buffer comes right after the file's size; a
                // later one (or one after a package lookup) is the slot's copy.
                current.slot_buffer = previous_worker_site != "GetFileSizeEx";
            } else if (current.phase == Phase::transaction &&
                       site == "WdfIoTargetSendIoctlSynchronously") {
                ++current.index;
                waits_in_exchange = 0;
            }
            previous_worker_site = site;
        }
        Step step = current;
        if (on_worker && step.phase == Phase::transaction && call.site == "WaitForSingleObject") {
            step.read_wait = ++waits_in_exchange == 1;
        }
        steps.push_back(step);
    }
    return steps;
}

ExpectedEvent event(std::uint16_t number) {
    return {number, Bytes{}};
}
ExpectedEvent event(std::uint16_t number, NTSTATUS status) {
    return {number, status_bytes(status)};
}
Bytes le32(std::uint32_t value) {
    return status_bytes(static_cast<NTSTATUS>(value));
}
ExpectedEvent slot_event(std::uint16_t number, std::uint32_t slot) {
    return {number, le32(slot)};
}
ExpectedEvent slot_event(std::uint16_t number, std::uint32_t slot, NTSTATUS status) {
    Bytes bytes = le32(slot);
    const Bytes more = status_bytes(status);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return {number, bytes};
}

const std::vector<std::uint16_t> kDeviceWatched{
    TRACE_DEVICE_ADD_BEGIN,      TRACE_DEVICE_CREATE_FAILED,
    TRACE_QUEUE_CREATE_FAILED,   TRACE_INTERFACE_CREATE_FAILED,
    TRACE_DIRECTORY_READ_FAILED, TRACE_DIRECTORY_READ,
    TRACE_THREAD_NOT_CREATED,    TRACE_DEVICE_ADD_END,
    TRACE_CLEANUP_BEGIN,         TRACE_CLEANUP_END};
const std::vector<std::uint16_t> kWorkerWatched{
    TRACE_WORKER_START,          TRACE_WORKER_NO_CONTEXT,
    TRACE_WORKER_UPDATE_EVENT,   TRACE_WORKER_DISCOVERY_FAILED,
    TRACE_WORKER_NO_SLOT_LOADED, TRACE_WORKER_STOP_EVENT};
const std::vector<std::uint16_t> kSlotWatched{TRACE_OFFER_NOT_OPENED,  TRACE_OFFER_NO_MEMORY,
                                              TRACE_OFFER_NOT_COPIED,  TRACE_PAYLOAD_NOT_OPENED,
                                              TRACE_PAYLOAD_NO_MEMORY, TRACE_PAYLOAD_NOT_COPIED,
                                              TRACE_SLOT_NOT_LOADED};

// The values a version query of the test device publishes, in order.
const std::vector<std::string> kPublished{"ProtocolRevision", "FwCount",
                                          "ComponentID00",    "ComponentVersion00",
                                          "ComponentID01",    "ComponentVersion01"};

// What a run must show beside the invariants. Absent lists are not judged.
struct Expected {
    std::optional<std::vector<ExpectedEvent>> device_events;
    std::optional<std::vector<ExpectedEvent>> worker_events;
    std::optional<std::vector<ExpectedEvent>> slot_events;
    std::optional<bool> add_fails;
    std::optional<std::vector<std::string>> published; // the value names, in order
    bool no_traffic = false;
    bool no_packets = false;
    std::vector<std::uint8_t> must_commit;
    std::vector<std::uint8_t> untouched;
    bool protocol_errors_allowed = false;
};

// The slot loads of an arrangement: which slots load and, for one that does
// not, the events it leaves.
struct SlotPlan {
    std::array<bool, IMAGE_SLOT_COUNT> loads{};
    std::array<std::vector<ExpectedEvent>, IMAGE_SLOT_COUNT> failed;
};

// The events of a slot that has no offer image anywhere.
std::vector<ExpectedEvent> missing_slot_events(int slot) {
    return {
        slot_event(TRACE_OFFER_NOT_OPENED, static_cast<std::uint32_t>(slot), STATUS_UNSUCCESSFUL),
        slot_event(TRACE_SLOT_NOT_LOADED, static_cast<std::uint32_t>(slot), STATUS_UNSUCCESSFUL)};
}

SlotPlan clean_slots(Arrangement arrangement) {
    SlotPlan plan;
    const int loaded = arrangement == Arrangement::directory ? 1 : 2;
    for (int n = 0; n < IMAGE_SLOT_COUNT; ++n) {
        plan.loads[static_cast<std::size_t>(n)] = n < loaded;
        if (n >= loaded) {
            plan.failed[static_cast<std::size_t>(n)] = missing_slot_events(n);
        }
    }
    return plan;
}

std::vector<ExpectedEvent> slot_events(const SlotPlan& plan) {
    std::vector<ExpectedEvent> events;
    for (const auto& each : plan.failed) {
        events.insert(events.end(), each.begin(), each.end());
    }
    return events;
}

// The components each slot of an arrangement updates.
std::uint8_t slot_component(int slot) {
    return slot == 0 ? kMainComponent : kRadioComponent;
}

struct Sweep {
    Arrangement arrangement;
    std::map<std::string, std::uint64_t> reached;
    std::vector<Step> steps;
    std::vector<SiteCall> calls;
    std::vector<SentReport> sent;
    std::map<std::uint8_t, sim::FlashImage> payloads;
};

Expected baseline(const Sweep& sweep) {
    Expected expected;
    expected.device_events = {event(TRACE_DEVICE_ADD_BEGIN),
                              {TRACE_DIRECTORY_READ, std::nullopt},
                              event(TRACE_DEVICE_ADD_END, STATUS_SUCCESS),
                              event(TRACE_CLEANUP_BEGIN),
                              event(TRACE_CLEANUP_END)};
    expected.worker_events = {event(TRACE_WORKER_START), event(TRACE_WORKER_UPDATE_EVENT),
                              event(TRACE_WORKER_STOP_EVENT)};
    expected.slot_events = slot_events(clean_slots(sweep.arrangement));
    expected.add_fails = false;
    expected.published = kPublished;
    for (const auto& [component, payload] : sweep.payloads) {
        expected.must_commit.push_back(component);
    }
    return expected;
}

// Nothing reached the device, and nothing changed on it.
void expect_untouched_device(Expected& expected, const Sweep& sweep) {
    expected.no_traffic = true;
    expected.must_commit.clear();
    for (const auto& [component, payload] : sweep.payloads) {
        expected.untouched.push_back(component);
    }
}

// The worker loaded no slot: it stops before the transaction.
void expect_no_slot_loaded(Expected& expected, const Sweep& sweep) {
    expected.worker_events = {event(TRACE_WORKER_START),
                              event(TRACE_WORKER_NO_SLOT_LOADED, STATUS_UNSUCCESSFUL),
                              event(TRACE_WORKER_STOP_EVENT)};
    expect_untouched_device(expected, sweep);
}

void expect_no_worker(Expected& expected, const Sweep& sweep, std::vector<ExpectedEvent> device) {
    expected.device_events = std::move(device);
    expected.worker_events = std::vector<ExpectedEvent>{};
    expected.slot_events = std::vector<ExpectedEvent>{};
    expected.add_fails = true;
    expected.published = std::vector<std::string>{};
    expect_untouched_device(expected, sweep);
}

// The component whose offer or stream exchange `exchange` (from 1) belongs
// to in the clean run, if any.
std::optional<std::uint8_t> exchange_component(const Sweep& sweep, int exchange) {
    std::optional<std::uint8_t> component;
    for (int k = 1; k <= exchange && k <= static_cast<int>(sweep.sent.size()); ++k) {
        const std::string& what = sweep.sent[static_cast<std::size_t>(k - 1)].what;
        if (what.rfind("offer ", 0) == 0) {
            component = static_cast<std::uint8_t>(std::stoul(what.substr(6, 2), nullptr, 16));
        } else if (what.rfind("command", 0) == 0) {
            component.reset();
        }
    }
    return component;
}

// One failed call as the rules below read it: the step that made it, its
// site and its number there, and whether every later call of the site fails
// as well (`from`).
struct Failure {
    const Sweep& sweep;
    const std::string& site;
    std::uint64_t call;
    const Step& step;
    bool from;
    NTSTATUS add_status;
};

// Late in the arrival, or where failing every later call of the site takes
// more than the step's own work: any component may lose its update.
void expect_late(Expected& expected, const Failure& failure) {
    if (failure.from) {
        expected.must_commit.clear();
        expected.protocol_errors_allowed = true;
    }
}

void expect_class_start(Expected& expected, const Failure& failure) {
    expect_no_worker(expected, failure.sweep, {});
    expected.add_fails.reset();
}

// Device add, by the site that failed: what the add leaves in the trace, and
// whether it goes on without what failed.
struct AddRule {
    // Sites, '|' between them; a trailing '*' takes every site that starts so.
    const char* sites;
    bool worker_runs;
    std::vector<ExpectedEvent> (*device_events)(NTSTATUS add_status);
};

const AddRule kAddRules[] = {
    // The stack below refuses the filter's own open: the host fails the add
    // before the driver sees the device.
    {"HidClass.Open", false, [](NTSTATUS) { return std::vector<ExpectedEvent>{}; }},
    {"WdfDeviceCreate", false,
     [](NTSTATUS status) {
         return std::vector<ExpectedEvent>{event(TRACE_DEVICE_ADD_BEGIN),
                                           event(TRACE_DEVICE_CREATE_FAILED, status)};
     }},
    {"WdfIoQueueCreate", false,
     [](NTSTATUS status) {
         return std::vector<ExpectedEvent>{event(TRACE_DEVICE_ADD_BEGIN),
                                           event(TRACE_QUEUE_CREATE_FAILED, status),
                                           event(TRACE_CLEANUP_BEGIN), event(TRACE_CLEANUP_END)};
     }},
    {"WdfDeviceCreateDeviceInterface", true,
     [](NTSTATUS) {
         return std::vector<ExpectedEvent>{
             event(TRACE_DEVICE_ADD_BEGIN),        {TRACE_INTERFACE_CREATE_FAILED, std::nullopt},
             {TRACE_DIRECTORY_READ, std::nullopt}, event(TRACE_DEVICE_ADD_END, STATUS_SUCCESS),
             event(TRACE_CLEANUP_BEGIN),           event(TRACE_CLEANUP_END)};
     }},
    {"WdfRegistry*|WdfDeviceOpenRegistryKey", false,
     [](NTSTATUS status) {
         return std::vector<ExpectedEvent>{event(TRACE_DEVICE_ADD_BEGIN),
                                           event(TRACE_DIRECTORY_READ_FAILED, status),
                                           event(TRACE_CLEANUP_BEGIN), event(TRACE_CLEANUP_END)};
     }},
    {"CreateEventW", false,
     [](NTSTATUS) {
         return std::vector<ExpectedEvent>{
             event(TRACE_DEVICE_ADD_BEGIN),
             {TRACE_DIRECTORY_READ, std::nullopt},
             event(TRACE_DEVICE_ADD_END, STATUS_INSUFFICIENT_RESOURCES),
             event(TRACE_CLEANUP_BEGIN),
             event(TRACE_CLEANUP_END)};
     }},
    {"CreateThread", false,
     [](NTSTATUS) {
         return std::vector<ExpectedEvent>{
             event(TRACE_DEVICE_ADD_BEGIN),
             {TRACE_DIRECTORY_READ, std::nullopt},
             event(TRACE_THREAD_NOT_CREATED),
             event(TRACE_DEVICE_ADD_END, STATUS_INSUFFICIENT_RESOURCES),
             event(TRACE_CLEANUP_BEGIN),
             event(TRACE_CLEANUP_END)};
     }},
};

bool site_matches(std::string_view sites, const std::string& site) {
    while (!sites.empty()) {
        const std::size_t bar = sites.find('|');
        const std::string_view pattern = sites.substr(0, bar);
        sites = bar == std::string_view::npos ? std::string_view{} : sites.substr(bar + 1);
        const bool matches = !pattern.empty() && pattern.back() == '*'
                                 ? site.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0
                                 : site == pattern;
        if (matches) {
            return true;
        }
    }
    return false;
}

void expect_add(Expected& expected, const Failure& failure) {
    for (const AddRule& rule : kAddRules) {
        if (!site_matches(rule.sites, failure.site)) {
            continue;
        }
        if (rule.worker_runs) {
            expected.device_events = rule.device_events(failure.add_status);
        } else {
            expect_no_worker(expected, failure.sweep, rule.device_events(failure.add_status));
        }
        return;
    }
}

void expect_discovery(Expected& expected, const Failure& failure) {
    const Step& step = failure.step;
    if (step.phase == Phase::discovery && failure.site == "CreateEventW") {
        // Without its read event the link still opens, and every read fails
        // at its wait: offers go out, no answer counts, nothing streams.
        expected.no_packets = true;
        expected.must_commit.clear();
        if (failure.from) {
            expected.worker_events.reset();
        }
        for (const auto& [component, payload] : failure.sweep.payloads) {
            expected.untouched.push_back(component);
        }
        return;
    }
    expected.worker_events = {event(TRACE_WORKER_START),
                              event(TRACE_WORKER_DISCOVERY_FAILED, STATUS_UNSUCCESSFUL),
                              event(TRACE_WORKER_STOP_EVENT)};
    expected.slot_events = std::vector<ExpectedEvent>{};
    expected.published = std::vector<std::string>{};
    expect_untouched_device(expected, failure.sweep);
    if (failure.from && step.phase == Phase::link) {
        expected.worker_events.reset();
    }
}

// A worker whose wait fails ends at once; the cleanup still joins it.
void expect_wait(Expected& expected, const Failure& failure) {
    const int wait = failure.step.index;
    expected.worker_events = std::vector<ExpectedEvent>{event(TRACE_WORKER_START)};
    if (wait >= 3) {
        expected.worker_events->push_back(event(TRACE_WORKER_UPDATE_EVENT));
    }
    if (wait == 1) {
        expected.slot_events = std::vector<ExpectedEvent>{};
        expected.published = std::vector<std::string>{};
    }
    if (wait <= 2) {
        expect_untouched_device(expected, failure.sweep);
    }
}

// Nothing is published; the images are still offered. Failing the site's
// later calls too (the sends, the reads' memory) leaves the transaction
// without answers.
void expect_version(Expected& expected, const Failure& failure) {
    expected.published = std::vector<std::string>{};
    if (failure.from) {
        expected.must_commit.clear();
        expected.protocol_errors_allowed = true;
    }
}

// Each value has its own key open and write; a failed one is missing and the
// others are still written. Calls 2 to 7 of the key open and calls 1 to 6 of
// the write belong to the six values.
void expect_publish(Expected& expected, const Failure& failure) {
    const std::uint64_t value =
        failure.site == "WdfDeviceOpenRegistryKey" ? failure.call - 1 : failure.call;
    std::vector<std::string> names = kPublished;
    if (failure.from) {
        names.resize(static_cast<std::size_t>(value - 1));
    } else {
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(value - 1));
    }
    expected.published = names;
}

void expect_package(Expected& expected, const Failure& failure) {
    if (failure.sweep.arrangement == Arrangement::package_only) {
        SlotPlan plan;
        for (int n = 0; n < IMAGE_SLOT_COUNT; ++n) {
            plan.failed[static_cast<std::size_t>(n)] = missing_slot_events(n);
        }
        expected.slot_events = slot_events(plan);
        expect_no_slot_loaded(expected, failure.sweep);
    }
    if (failure.from) {
        // Later calls of the site belong to the slot loads too.
        expected.slot_events.reset();
        expected.worker_events.reset();
        expected.must_commit.clear();
        expected.no_traffic = false;
        expected.protocol_errors_allowed = true;
    }
}

void expect_slot(Expected& expected, const Failure& failure) {
    const Step& step = failure.step;
    const auto n = static_cast<std::size_t>(step.index);
    SlotPlan plan = clean_slots(failure.sweep.arrangement);
    // Only a file that exists can fail to open in a way that matters: a
    // missing one is looked up in the package either way.
    const bool from_directory = failure.sweep.arrangement == Arrangement::directory && n == 0;
    if (failure.site == "CreateFileW" && !from_directory) {
        expect_late(expected, failure);
        return;
    }
    if (plan.loads[n]) {
        const std::uint16_t number =
            step.payload_half
                ? (step.slot_buffer ? TRACE_PAYLOAD_NO_MEMORY : TRACE_PAYLOAD_NOT_OPENED)
                : (step.slot_buffer ? TRACE_OFFER_NO_MEMORY : TRACE_OFFER_NOT_OPENED);
        plan.loads[n] = false;
        plan.failed[n] = {
            step.slot_buffer
                ? slot_event(number, static_cast<std::uint32_t>(n))
                : slot_event(number, static_cast<std::uint32_t>(n), STATUS_UNSUCCESSFUL),
            slot_event(TRACE_SLOT_NOT_LOADED, static_cast<std::uint32_t>(n), STATUS_UNSUCCESSFUL)};
        expected.slot_events = slot_events(plan);
        const std::uint8_t component = slot_component(static_cast<int>(n));
        std::erase(expected.must_commit, component);
        expected.untouched.push_back(component);
        if (std::none_of(plan.loads.begin(), plan.loads.end(), [](bool b) { return b; })) {
            expect_no_slot_loaded(expected, failure.sweep);
        }
    }
    if (failure.from) {
        expected.slot_events.reset();
        expected.worker_events.reset();
        expected.must_commit.clear();
        expected.no_traffic = false;
    }
}

// The components whose streams ended before exchange `exchange` (from 1).
std::vector<std::uint8_t> streams_ended_before(const Sweep& sweep, int exchange) {
    std::vector<std::uint8_t> done;
    for (int k = 1; k < exchange; ++k) {
        const std::string& what = sweep.sent[static_cast<std::size_t>(k)].what;
        const auto before = exchange_component(sweep, k);
        if (before && what.rfind("packet", 0) != 0) {
            done.push_back(*before); // the stream of `before` ended at exchange k
        }
    }
    return done;
}

void expect_transaction(Expected& expected, const Failure& failure) {
    const Sweep& sweep = failure.sweep;
    const Step& step = failure.step;
    const std::string& site = failure.site;
    expected.protocol_errors_allowed = true;
    if (site == "WaitForSingleObject" && !step.read_wait) {
        // The answer is in; only the wait for the completion's last act
        // failed, and the read still holds until that act is done. The
        // exchange counts as it would have.
        if (failure.from) {
            expected.must_commit.clear();
        } else {
            expected.protocol_errors_allowed = false;
        }
        return;
    }
    const auto component = exchange_component(sweep, step.index);
    // One failed exchange costs at most its own slot: every other component
    // still takes its image. Failing every later call as well can cost any of
    // them.
    if (failure.from) {
        expected.must_commit.clear();
    } else if (component) {
        std::erase(expected.must_commit, *component);
    }
    // A read that fails while its answer is still to come leaves that answer
    // in the class driver: the slots after it may go unaccepted. An
    // offer-channel exchange that fails in any way leaves the link out of
    // step, and no offer follows it. Only the components whose streams ended
    // before it must hold theirs.
    const bool offer_channel =
        sweep.sent[static_cast<std::size_t>(step.index - 1)].what.rfind("packet", 0) != 0;
    const bool answer_left_behind =
        offer_channel || site == "HidClass.Read" || site == "WdfRequestCreate" ||
        site == "WdfMemoryCreate" || site == "WdfIoTargetFormatRequestForRead" ||
        site == "WdfRequestSend" || (site == "WaitForSingleObject" && step.read_wait);
    if (answer_left_behind) {
        const std::vector<std::uint8_t> done = streams_ended_before(sweep, step.index);
        std::erase_if(expected.must_commit, [&](std::uint8_t c) {
            return std::find(done.begin(), done.end(), c) == done.end();
        });
    }
    // The device commits when the last packet of a stream arrives, so only a
    // failure before that keeps the component's flash as it was.
    const auto next = static_cast<std::size_t>(step.index);
    const bool last_of_stream =
        next >= sweep.sent.size() || sweep.sent[next].what.rfind("packet", 0) != 0;
    const bool in_stream = sweep.sent[next - 1].what.rfind("packet", 0) == 0;
    if (component && !(in_stream && last_of_stream)) {
        expected.untouched.push_back(*component);
    }
}

// The rule for each step of the arrival, in the order of `Phase`.
using StepRule = void (*)(Expected&, const Failure&);
constexpr StepRule kStepRules[] = {
    expect_class_start, // class_start
    expect_add,         // add
    expect_discovery,   // link
    expect_wait,        // wait
    expect_discovery,   // discovery
    expect_version,     // version
    expect_publish,     // publish
    expect_package,     // package
    expect_slot,        // slot
    expect_transaction, // transaction
    expect_late,        // idle
    expect_late,        // cleanup
};
static_assert(std::size(kStepRules) == static_cast<std::size_t>(Phase::cleanup) + 1,
              "one rule for each step");

// What the failure of one call (`from`: and every later call of its site)
// must show, by the step that made the call.
Expected expected_for(const Sweep& sweep, const std::string& site, std::uint64_t call,
                      const Step& step, bool from, NTSTATUS add_status) {
    Expected expected = baseline(sweep);
    if (site == "TraceMessage") {
        // A lost event is the whole effect; the trace itself is not judged.
        expected.device_events.reset();
        expected.worker_events.reset();
        expected.slot_events.reset();
        return expected;
    }
    const Failure failure{sweep, site, call, step, from, add_status};
    kStepRules[static_cast<std::size_t>(step.phase)](expected, failure);
    return expected;
}

// Judges one run; returns whether it showed everything it must.
bool judge(ArrivalRun& run, const Expected& expected, const std::string& what) {
    SCOPED_TRACE(what);
    bool ok = true;
    // A failure names the traffic, so the step it went wrong at shows.
    std::string traffic;
    for (const auto& sent : run.sent) {
        traffic += (traffic.empty() ? "" : ", ") + sent.what + " @" + std::to_string(sent.at_ms);
    }
    for (const auto& error : run.judged.device->summary().protocol_errors) {
        traffic += "; device noted: " + error;
    }
    const auto check = [&](bool holds, const std::string& message) {
        if (!holds) {
            ADD_FAILURE() << what << ": " << message << "\n  traffic: " << traffic;
            ok = false;
        }
    };
    run.judged.must_commit = expected.must_commit;
    InvariantLimits limits;
    limits.protocol_errors_allowed = expected.protocol_errors_allowed;
    const auto invariants = update_invariants_hold(run.judged, limits);
    check(invariants, invariants.message());
    for (const std::uint8_t component : expected.untouched) {
        const auto before = run.judged.flash_before.find(component);
        const auto now = flash_of(*run.judged.device);
        const auto at = now.find(component);
        check(before != run.judged.flash_before.end() && at != now.end() &&
                  at->second == before->second,
              "component " + std::to_string(component) + " took an image it must not");
    }
    const auto trace = [&](const std::optional<std::vector<ExpectedEvent>>& list,
                           const std::vector<std::uint16_t>& watched) {
        if (list) {
            const auto matched = trace_matches(run.judged.events, {watched, *list});
            check(matched, matched.message());
        }
    };
    trace(expected.device_events, kDeviceWatched);
    trace(expected.worker_events, kWorkerWatched);
    trace(expected.slot_events, kSlotWatched);
    if (expected.add_fails) {
        check(NT_SUCCESS(run.add_status) != *expected.add_fails,
              "device add returned " + std::to_string(run.add_status));
    }
    if (expected.published) {
        std::vector<std::string> names;
        std::string listed;
        for (const auto& [name, value] : run.published) {
            names.push_back(name);
            listed += " " + name;
        }
        std::string wanted;
        for (const auto& name : *expected.published) {
            wanted += " " + name;
        }
        check(names == *expected.published, "published" + listed + ", expected" + wanted);
    }
    if (expected.no_traffic) {
        check(run.sent.empty(), std::to_string(run.sent.size()) + " reports reached the device");
    }
    if (expected.no_packets) {
        check(
            std::none_of(run.sent.begin(), run.sent.end(),
                         [](const SentReport& sent) { return sent.what.rfind("packet", 0) == 0; }),
            "a content packet reached the device");
    }
    return ok;
}

// The calls of a site to fail by its count: each one of a few, else the
// first, second and last.
std::vector<std::uint64_t> calls_to_fail(std::uint64_t count) {
    if (count <= 8) {
        std::vector<std::uint64_t> all;
        for (std::uint64_t n = 1; n <= count; ++n) {
            all.push_back(n);
        }
        return all;
    }
    return {1, 2, count};
}

class FaultSweepTest : public ReliabilityTest {};

TEST_F(FaultSweepTest, EveryReachedCallFailsCleanlyAtItsStep) {
    std::string summary;
    std::size_t total_runs = 0;
    std::size_t total_failures = 0;
    for (const Arrangement arrangement : {Arrangement::directory, Arrangement::package_only}) {
        SCOPED_TRACE(arrangement_name(arrangement));
        arrange(arrangement);
        ArrivalRun clean = run_arrival(arrangement);
        Sweep sweep{arrangement, clean.reached, steps_of(clean),
                    clean.calls, clean.sent,    payloads(arrangement)};
        ASSERT_TRUE(judge(clean, baseline(sweep), "clean run"));
        if (std::getenv("HIDCFU_SWEEP_STEPS") != nullptr) {
            for (std::size_t i = 0; i < sweep.calls.size(); ++i) {
                std::printf("%s #%llu: %s\n", sweep.calls[i].site.c_str(),
                            static_cast<unsigned long long>(sweep.calls[i].call),
                            describe(sweep.steps[i]).c_str());
            }
        }

        // Where each (site, call) of the clean run was made.
        std::map<std::pair<std::string, std::uint64_t>, Step> step_of;
        for (std::size_t i = 0; i < sweep.calls.size(); ++i) {
            step_of[{sweep.calls[i].site, sweep.calls[i].call}] = sweep.steps[i];
        }

        std::size_t runs = 0;
        std::size_t failures = 0;
        std::uint64_t calls = 0;
        std::set<std::string> swept;
        for (const auto& reached_site : sweep.reached) {
            // Named, not bound: lambdas below capture it.
            const std::string& site = reached_site.first;
            const std::uint64_t count = reached_site.second;
            calls += count;
            // Beside the calls the count picks, the first call the site makes
            // in each step, so a site called all through the arrival (a send,
            // a wait) is failed in every exchange too.
            std::set<std::uint64_t> chosen;
            for (const std::uint64_t n : calls_to_fail(count)) {
                chosen.insert(n);
            }
            std::set<std::string> steps_seen;
            for (std::uint64_t n = 1; n <= count; ++n) {
                const Step& step = step_of.at({site, n});
                if (steps_seen.insert(describe(step) + (step.read_wait ? " read" : "")).second) {
                    chosen.insert(n);
                }
            }
            for (const std::uint64_t n : chosen) {
                const Step step = step_of.at({site, n});
                for (const bool from : {false, true}) {
                    const std::string what = std::string(arrangement_name(arrangement)) + ": " +
                                             site + (from ? " from call " : " call ") +
                                             std::to_string(n) + " (" + describe(step) + ")";
                    ArrivalRun run = run_arrival(arrangement, [&] {
                        if (from) {
                            platform::faults::fail_from(site, n);
                        } else {
                            platform::faults::fail_nth(site, n);
                        }
                    });
                    ++runs;
                    if (run.injected > 0) {
                        swept.insert(site);
                    }
                    // The run replays the clean one up to the planned call, so
                    // that call is made; a run whose fault never fired would
                    // pass on the invariants alone and prove nothing.
                    if (run.injected == 0) {
                        ADD_FAILURE() << what << ": the planned fault was never reached";
                        ++failures;
                        continue;
                    }
                    const Expected expected =
                        expected_for(sweep, site, n, step, from, run.add_status);
                    if (!judge(run, expected, what)) {
                        ++failures;
                    }
                }
            }
        }
        for (const auto& [site, count] : sweep.reached) {
            EXPECT_TRUE(swept.contains(site)) << site << " was reached but never failed";
        }
        char line[200];
        std::snprintf(line, sizeof(line),
                      "  %-12s %zu sites reached, %llu calls, %zu runs, %zu failures\n",
                      arrangement_name(arrangement), sweep.reached.size(),
                      static_cast<unsigned long long>(calls), runs, failures);
        summary += line;
        for (const auto& [site, count] : sweep.reached) {
            summary += "      " + site + " x" + std::to_string(count) + "\n";
        }
        total_runs += runs;
        total_failures += failures;
    }
    std::printf("fault sweep:\n%s  total: %zu runs, %zu failures\n", summary.c_str(), total_runs,
                total_failures);
}

// Waits that fail must not let anyone run ahead: the cleanup frees the slots
// only once the worker has ended, and a read returns only once its request
// can no longer write into the caller's buffer.
TEST_F(FaultSweepTest, FailedWaitsNeverLetTheCleanupOrAReadRunAhead) {
    arrange(Arrangement::directory);
    const ArrivalRun clean = run_arrival(Arrangement::directory);
    const std::uint64_t waits = clean.reached.at("WaitForSingleObject");
    struct Case {
        const char* name;
        std::uint64_t from; // the first failing call of WaitForSingleObject
        bool only;          // that call alone
        bool updated;
    };
    const Case cases[] = {
        {"the cleanup's join", waits, true, true},
        {"every wait from the first read's", 1, false, false},
        {"every wait from the first read's wait for its completion", 2, false, false},
        {"the first read's wait for its completion", 2, true, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ArrivalRun run = run_arrival(Arrangement::directory, [&] {
            if (each.only) {
                platform::faults::fail_nth("WaitForSingleObject", each.from);
            } else {
                platform::faults::fail_from("WaitForSingleObject", each.from);
            }
        });
        EXPECT_GE(run.injected, 1u);
        if (each.updated) {
            run.judged.must_commit = {kMainComponent};
        }
        EXPECT_TRUE(update_invariants_hold(run.judged));
        EXPECT_TRUE(trace_matches(run.judged.events,
                                  {kWorkerWatched,
                                   {event(TRACE_WORKER_START), event(TRACE_WORKER_UPDATE_EVENT),
                                    event(TRACE_WORKER_STOP_EVENT)}}));
    }
}

// The worker is held at its last wait until the removal is under way, so
// the cleanup's failed join meets a worker that has not ended yet.
TEST_F(FaultSweepTest, ACleanupWhoseJoinFailsStillWaitsForTheWorkerToEnd) {
    arrange(Arrangement::directory);
    const ArrivalRun clean = run_arrival(Arrangement::directory);
    const std::uint64_t join = clean.reached.at("WaitForSingleObject");
    std::atomic<bool> held{false};
    std::atomic<bool> removing{false};
    ArrivalRun run = run_arrival_until(
        Arrangement::directory,
        [&] {
            platform::faults::fail_nth("WaitForSingleObject", join);
            platform::faults::on_call("WaitForMultipleObjectsEx", 3, [&] {
                held = true;
                while (!removing) {
                    platform::sleep_for(ms(10));
                }
                platform::sleep_for(ms(50));
            });
        },
        [&] {
            removing = held.load();
            return removing.load();
        });
    ASSERT_TRUE(held);
    EXPECT_EQ(run.injected, 1u);
    run.judged.must_commit = {kMainComponent};
    EXPECT_GE(run.judged.removal_took, ms(40));
    EXPECT_TRUE(update_invariants_hold(run.judged));
    EXPECT_TRUE(trace_matches(run.judged.events,
                              {kWorkerWatched,
                               {event(TRACE_WORKER_START), event(TRACE_WORKER_UPDATE_EVENT),
                                event(TRACE_WORKER_STOP_EVENT)}}));
}

} // namespace
} // namespace hidcfu::testing
