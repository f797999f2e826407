// Sixteen threads of requests during a whole update: applications asking for
// the firmware versions and reading the version report through the device
// interface, and the stack above sending its own HID requests, all while the
// worker queries, offers and streams on the same class driver. Every answer
// must be whole and true, every forwarded request must reach the class driver
// and come back exactly once, and the update must go through as if nobody
// had asked. The storm also runs on through a removal at a seeded point,
// where every request still ends exactly once, either served or refused
// because the device is leaving, and beside a tracing controller that turns
// the driver's events on and off. Where a race has one instant to happen
// (the worker's write of the versions, the provider's enable), the threads
// ask at that very instant, so that it is met on purpose.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/firmware_versions.h"
#include "platform/etw/session.h"
#include "platform/win32/faults.h"
#include "tests/e2e/update_fixture.h"
#include "tests/stress/stress_support.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

using stress::request_kind;

constexpr int kApplications = 8;
constexpr int kStackSenders = 6;
constexpr int kStackReaders = 2;
constexpr int kRounds = 1;
constexpr int kRemovalRounds = 3;
constexpr int kFaultRounds = 2;
constexpr double kFaultRates[] = {0.002, 0.01, 0.05};
// Arrivals whose version write the threads meet.
constexpr int kWriteRounds = 16;
// The beat of platform time on which the tracing controller acts.
constexpr Nanos kTraceBeat = ms(2);
// How many requests an application sends on one open of the interface.
constexpr std::uint64_t kTurnsPerOpen = 8;
// The most requests an application sends back to back at the instant of the
// write, waiting to see it.
constexpr int kBurst = 40;

// Slot 0 streams long enough that every thread gets many turns inside it.
std::vector<formats::PayloadRecord> main_records() {
    std::vector<formats::PayloadRecord> records;
    for (std::uint32_t i = 0; i < 24; ++i) {
        records.push_back(record(0x00020000 + 52 * i, 52, static_cast<std::uint8_t>(7 * i)));
    }
    return records;
}
const std::vector<formats::PayloadRecord> kRadioRecords{record(0x00004000, 33, 0x21)};

// A control code no HID driver knows; the class driver refuses it.
constexpr ULONG kUnknownCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x999, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The record the private code answers once the worker has read the headset.
Bytes published_record() {
    return versions_record(kMainRunning, kRadioRunning);
}

// Statuses a request may end with once the device is leaving: refused at the
// door, cancelled below, or met by a stack that is already gone.
bool leaving_status(NTSTATUS status) {
    return status == STATUS_DELETE_PENDING || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_INVALID_HANDLE || status == STATUS_CANCELLED ||
           status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_OBJECT_NAME_NOT_FOUND;
}

// What one thread saw: answers that were not one of the states they may be,
// and how many requests of each kind it sent and how many of those ended
// because the device was leaving.
struct Tally {
    std::vector<std::string> wrong;
    std::map<std::string, std::size_t> sent;
    std::map<std::string, std::size_t> refused;
    std::size_t published = 0;
    std::size_t zero = 0;
};

// When the device leaves while the storm goes on; none: after the update.
struct StormRemoval {
    Nanos at = 0; // from the arrival
    bool stack_first = false;
};

struct StormOptions {
    std::optional<StormRemoval> removal;
    // A tracing controller enables and disables the driver's provider over
    // and over, with levels and flags of its own; the fixture's logger loses
    // the provider to it, so the round's trace is not judged.
    bool toggle_tracing = false;
    // Every fallible platform call fails this often, from the arrival on
    // until the device is gone: a request may then fail, but one that
    // succeeds must still be right, and nothing may be lost or left.
    double fault_rate = 0;
};

// How a request ended, as the thread that sent it sees it.
enum class Ending {
    answered, // as the request asks: judge the answer
    leaving,  // refused because the device is leaving: the thread stops
    failed,   // failed by an injected fault: the thread goes on
};

class RequestStormTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(main_records()));
        write_slot(1, offer_image(kRadioComponent, kRadioOffered), payload_image(kRadioRecords));
    }

    // One round: a fresh headset under a counting layer over the class
    // driver, the storm while it updates, and the removal, after the update
    // with the storm stopped or in the middle of both.
    void storm(std::uint64_t seed, const StormOptions& options = {});

    // One round per seed, each with the options `draw` takes from its seed
    // (and a note of what it drew, for the trace); the first fatal failure
    // ends them.
    using DrawOptions = std::function<StormOptions(std::uint64_t seed, std::string& note)>;
    void storm_rounds(int rounds, const DrawOptions& draw) {
        for (const std::uint64_t seed : stress::round_seeds(rounds)) {
            std::string note;
            const StormOptions options = draw(seed, note);
            SCOPED_TRACE(stress::replay_note(seed) + note);
            storm(seed, options);
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    class Round;
};

// The state one round shares between its threads, and its three stages:
// arrange the device, storm it while it updates and leaves, judge what every
// thread saw and what the update did.
class RequestStormTest::Round {
public:
    Round(RequestStormTest& test, std::uint64_t seed, const StormOptions& options)
        : test_(test), seed_(seed), options_(options), faulty_(options.fault_rate > 0),
          tallies_(kApplications + kStackSenders + kStackReaders) {}

    void arrange();
    void storm();
    void judge();

private:
    Ending ending(Tally& tally, const std::string& kind, NTSTATUS status,
                  NTSTATUS expected = STATUS_SUCCESS);
    Nanos next_beat() const;
    void pause(std::mt19937_64& random, int& burst, const Tally& tally);
    void judge_record(Tally& tally, const wdf::IoResult& answer);
    void application(int index);
    void stack_sender(int index);
    void stack_reader(int index);
    void control_tracing();
    bool update_over() const;
    void remove(bool stack_first);

    RequestStormTest& test_;
    const std::uint64_t seed_;
    const StormOptions& options_;
    const bool faulty_;
    std::shared_ptr<sim::CfuDevice> device_;
    const std::vector<formats::PayloadRecord> records_ = main_records();
    hid::CfuReportLayout layout_{};
    Bytes version_report_;
    std::shared_ptr<hid::ClassDriver> class_driver_;
    std::shared_ptr<stress::ForwardCounter> counter_;
    UpdateRun run_;
    std::size_t events_before_ = 0;
    wdf::AddResult added_{};
    Nanos arrived_ = 0;
    // The worker writes the record the moment the version report comes
    // back. Applications ask back to back at that very instant until they
    // see the new record, so that their reads meet the write itself rather
    // than land beside it (time stands still while they ask).
    Nanos written_at_ = 0;
    const Bytes zero_ = Bytes(FIRMWARE_VERSIONS_SIZE, 0);
    const Bytes published_ = published_record();
    std::atomic<bool> done_{false};
    // Set just before the removal is asked for: from then on a request may
    // end because the device is leaving, and not before.
    std::atomic<bool> leaving_{false};
    std::vector<Tally> tallies_;
    std::size_t enables_ = 0;
    InvariantLimits limits_;
};

void RequestStormTest::Round::arrange() {
    device_ = std::make_shared<sim::CfuDevice>(headset());
    layout_ = device_->config().reports.layout;
    version_report_ = Bytes{layout_.version_id};
    const Bytes body = device_->version_report_body();
    version_report_.insert(version_report_.end(), body.begin(), body.end());

    class_driver_ = std::make_shared<hid::ClassDriver>(device_);
    ASSERT_EQ(class_driver_->start(), STATUS_SUCCESS);
    counter_ = std::make_shared<stress::ForwardCounter>(class_driver_);
    run_ = begin_update_run(*device_);
    events_before_ = test_.trace_events().size();
    added_ = test_.add_device(counter_);
    ASSERT_EQ(added_.status, STATUS_SUCCESS);
    arrived_ = platform::now();
    written_at_ = arrived_ + ms(kTransactionStartMs);
    if (faulty_) {
        platform::faults::fail_random(options_.fault_rate, seed_);
    }
}

// How a request with this status ended. Ending as if the device were leaving
// before the removal is wrong (unless a fault did it).
Ending RequestStormTest::Round::ending(Tally& tally, const std::string& kind, NTSTATUS status,
                                       NTSTATUS expected) {
    if (status == expected) {
        return Ending::answered;
    }
    if (leaving_status(status) && (leaving_.load() || !faulty_)) {
        if (!leaving_.load()) {
            tally.wrong.push_back(kind + " ended as if the device were leaving");
        }
        ++tally.refused[kind];
        return Ending::leaving;
    }
    if (faulty_ && !NT_SUCCESS(status)) {
        ++tally.refused[kind];
        return Ending::failed;
    }
    return Ending::answered;
}

// With tracing turned on and off, the controller acts only on beats of
// platform time and every request is sent on one, so the provider's
// callback meets the trace points of the requests at the same instant.
Nanos RequestStormTest::Round::next_beat() const {
    const Nanos since = platform::now() - arrived_;
    return arrived_ + (since / kTraceBeat + 1) * kTraceBeat;
}

// Between requests each thread waits a seeded while, so the requests land at
// many points of the update, round after round differently.
void RequestStormTest::Round::pause(std::mt19937_64& random, int& burst, const Tally& tally) {
    const Nanos now = platform::now();
    if (burst > 0 && now == written_at_ && tally.published == 0) {
        --burst;
        return;
    }
    if (options_.toggle_tracing) {
        platform::sleep_until(next_beat());
        return;
    }
    const Nanos wait = std::uniform_int_distribution<Nanos>(0, ms(5))(random);
    if (burst > 0 && now < written_at_ && now + wait >= written_at_) {
        platform::sleep_until(written_at_);
        return;
    }
    platform::sleep_for(wait);
}

// A private-code answer is the zero record until the worker's write and the
// published one after it, whole either way.
void RequestStormTest::Round::judge_record(Tally& tally, const wdf::IoResult& answer) {
    if (answer.status != STATUS_SUCCESS || answer.bytes.size() != 40) {
        tally.wrong.push_back("private code failed");
    } else if (answer.bytes == published_) {
        ++tally.published;
    } else if (answer.bytes == zero_) {
        // The published record came before, so a zero one now would be a
        // state the record never returns to.
        if (tally.published != 0) {
            tally.wrong.push_back("the record went back to zero");
        }
        ++tally.zero;
    } else {
        tally.wrong.push_back("a torn record");
    }
}

void RequestStormTest::Round::application(int index) {
    Tally& tally = tallies_[static_cast<std::size_t>(index)];
    std::mt19937_64 random(seed_ + static_cast<std::uint64_t>(index));
    auto opened = test_.host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID);
    if (!NT_SUCCESS(opened.status)) {
        if (ending(tally, "open", opened.status) == Ending::answered) {
            tally.wrong.push_back("interface open failed");
        }
        return;
    }
    const std::string feature = request_kind(wdf::IoType::device_control, IOCTL_HID_GET_FEATURE);
    int burst = kBurst;
    for (std::uint64_t turn = 0; !done_.load(); ++turn) {
        // Applications come and go: now and then one closes its handle and
        // opens the interface again, which a removal can meet too.
        if (turn % kTurnsPerOpen == kTurnsPerOpen - 1) {
            if (!test_.host().close_interface(opened.handle) && !leaving_.load() && !faulty_) {
                tally.wrong.push_back("interface close failed");
            }
            opened = test_.host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID);
            if (!NT_SUCCESS(opened.status)) {
                if (ending(tally, "open", opened.status) == Ending::answered) {
                    tally.wrong.push_back("interface open failed");
                }
                return;
            }
        }
        // Feature reads wait for the published record: before it, they would
        // hold up the worker's own version read behind them on the device,
        // and the write would not come when it is aimed at.
        if ((turn + static_cast<std::uint64_t>(index)) % 3 != 0 || tally.published == 0) {
            const auto answer = test_.host().device_control(
                opened.handle, IOCTL_GET_FIRMWARE_VERSIONS, Bytes(FIRMWARE_VERSIONS_SIZE, 0x5A),
                FIRMWARE_VERSIONS_SIZE);
            ++tally.sent["private"];
            const Ending ended = ending(tally, "private", answer.status);
            if (ended == Ending::leaving) {
                break;
            }
            if (ended == Ending::answered) {
                judge_record(tally, answer);
            }
        } else {
            // A feature read of the version report from an application: the
            // filter passes it down, and it shares the class driver's device
            // calls with the worker's sends.
            Bytes buffer(version_report_.size(), 0);
            buffer[0] = layout_.version_id;
            const auto answer =
                test_.host().device_control(opened.handle, IOCTL_HID_GET_FEATURE, {}, buffer);
            ++tally.sent[feature];
            const Ending ended = ending(tally, feature, answer.status);
            if (ended == Ending::leaving) {
                break;
            }
            if (ended == Ending::answered &&
                (answer.status != STATUS_SUCCESS || answer.output != version_report_)) {
                tally.wrong.push_back("feature read answered wrongly");
            }
        }
        pause(random, burst, tally);
    }
    // After a removal the handle may already be gone with its device.
    if (!test_.host().close_interface(opened.handle) && !leaving_.load() && !faulty_) {
        tally.wrong.push_back("interface close failed");
    }
}

void RequestStormTest::Round::stack_sender(int index) {
    Tally& tally = tallies_[static_cast<std::size_t>(index)];
    std::mt19937_64 random(seed_ + static_cast<std::uint64_t>(index));
    const std::string information_kind =
        request_kind(wdf::IoType::device_control, IOCTL_HID_GET_COLLECTION_INFORMATION);
    const std::string flush_kind = request_kind(wdf::IoType::device_control, IOCTL_HID_FLUSH_QUEUE);
    const std::string unknown_kind = request_kind(wdf::IoType::device_control, kUnknownCode);
    int burst = kBurst;
    for (std::uint64_t turn = 0; !done_.load(); ++turn) {
        // The stack above asks for the record as well at the instant of the
        // write: the filter answers the private code whoever sends it.
        if (burst > 0 && platform::now() == written_at_ && tally.published == 0) {
            const auto answer = test_.host().send_from_above(
                added_.device, IOCTL_GET_FIRMWARE_VERSIONS, Bytes(FIRMWARE_VERSIONS_SIZE, 0x5A),
                FIRMWARE_VERSIONS_SIZE);
            ++tally.sent["private"];
            const Ending ended = ending(tally, "private", answer.status);
            if (ended == Ending::leaving) {
                return;
            }
            if (ended == Ending::answered) {
                judge_record(tally, answer);
            }
            pause(random, burst, tally);
            continue;
        }
        switch ((turn + static_cast<std::uint64_t>(index)) % 3) {
        case 0: {
            const auto answer =
                test_.host().send_from_above(added_.device, IOCTL_HID_GET_COLLECTION_INFORMATION,
                                             {}, sizeof(HID_COLLECTION_INFORMATION));
            ++tally.sent[information_kind];
            const Ending ended = ending(tally, information_kind, answer.status);
            if (ended == Ending::leaving) {
                return;
            }
            if (ended == Ending::failed) {
                break;
            }
            HID_COLLECTION_INFORMATION information{};
            if (answer.status == STATUS_SUCCESS && answer.bytes.size() == sizeof(information)) {
                std::memcpy(&information, answer.bytes.data(), sizeof(information));
            }
            if (information.VendorID != kVendorId || information.ProductID != kProductId) {
                tally.wrong.push_back("collection information answered wrongly");
            }
            break;
        }
        case 1: {
            const auto answer =
                test_.host().send_from_above(added_.device, IOCTL_HID_FLUSH_QUEUE, {}, 0);
            ++tally.sent[flush_kind];
            const Ending ended = ending(tally, flush_kind, answer.status);
            if (ended == Ending::leaving) {
                return;
            }
            if (ended == Ending::answered && answer.status != STATUS_SUCCESS) {
                tally.wrong.push_back("flush failed");
            }
            break;
        }
        default: {
            const auto answer = test_.host().send_from_above(added_.device, kUnknownCode, {}, 8);
            ++tally.sent[unknown_kind];
            const Ending ended =
                ending(tally, unknown_kind, answer.status, STATUS_INVALID_DEVICE_REQUEST);
            if (ended == Ending::leaving) {
                return;
            }
            if (ended == Ending::answered && answer.status != STATUS_INVALID_DEVICE_REQUEST) {
                tally.wrong.push_back("unknown code not refused by the class driver");
            }
            break;
        }
        }
        pause(random, burst, tally);
    }
}

// Reads from above get the device's answers on the stack's own open, as the
// worker gets them on its own; the last one waits until removal.
void RequestStormTest::Round::stack_reader(int index) {
    Tally& tally = tallies_[static_cast<std::size_t>(index)];
    while (!done_.load()) {
        const auto answer = test_.host().send_from_above(
            added_.device, wdf::AboveRequest{wdf::IoType::read, 0, {}, 17});
        ++tally.sent["read"];
        const Ending ended = ending(tally, "read", answer.status);
        if (ended == Ending::leaving) {
            return;
        }
        if (ended == Ending::answered &&
            (answer.status != STATUS_SUCCESS || answer.bytes.size() != 17 ||
             (answer.bytes[0] != layout_.offer_response_id &&
              answer.bytes[0] != layout_.content_response_id))) {
            tally.wrong.push_back("read answered wrongly");
        }
    }
}

// The provider's control callback runs on the tracing service's thread while
// the worker and the queue send events on theirs.
void RequestStormTest::Round::control_tracing() {
    std::mt19937_64 random(seed_ ^ 0x7261636555ull);
    while (!done_.load()) {
        platform::sleep_until(next_beat());
        etw::Session controller;
        const auto level = static_cast<UCHAR>(random() % 6);
        const auto flags = static_cast<ULONG>(random() % 8);
        controller.enable(DRIVER_TRACE_CONTROL_GUID, level, flags);
        ++enables_;
        platform::sleep_until(next_beat());
        // Either a disable, or the session's end on the next beat.
        if (random() % 2 == 0) {
            controller.disable(DRIVER_TRACE_CONTROL_GUID);
        } else {
            platform::sleep_until(next_beat());
        }
    }
}

bool RequestStormTest::Round::update_over() const {
    const auto sent = sent_reports(*device_);
    return !sent.empty() && sent.back().what == "command 2";
}

void RequestStormTest::Round::remove(bool stack_first) {
    leaving_ = true;
    const Nanos asked = platform::now();
    if (stack_first) {
        class_driver_->stop();
    }
    EXPECT_TRUE(test_.host().remove_device(added_.device));
    run_.removal_took = platform::now() - asked;
    class_driver_->stop();
    platform::faults::reset();
}

void RequestStormTest::Round::storm() {
    std::vector<std::thread> busy;
    std::vector<std::thread> readers;
    int index = 0;
    for (int i = 0; i < kApplications; ++i, ++index) {
        busy.push_back(platform::spawn_thread([this, index] { application(index); }));
    }
    for (int i = 0; i < kStackSenders; ++i, ++index) {
        busy.push_back(platform::spawn_thread([this, index] { stack_sender(index); }));
    }
    for (int i = 0; i < kStackReaders; ++i, ++index) {
        readers.push_back(platform::spawn_thread([this, index] { stack_reader(index); }));
    }
    if (options_.toggle_tracing) {
        busy.push_back(platform::spawn_thread([this] { control_tracing(); }));
    }

    if (const std::optional<StormRemoval>& removal = options_.removal) {
        platform::sleep_until(arrived_ + removal->at);
        remove(removal->stack_first);
        done_ = true;
        for (auto& thread : busy) {
            platform::join_thread(thread);
        }
        // A removal that meets the transaction waits for it; with the stack
        // gone every read left runs into its time-out.
        limits_.removal_limit = ms(40 * kExchangeTimeoutMs);
    } else {
        // Faults can end the update early or hold it in a time-out; the
        // storm then stops a little after the update would have ended, and
        // the removal waits for whatever the worker still does.
        const bool closed =
            test_.run_until([this] { return update_over(); }, faulty_ ? ms(400) : ms(60000));
        test_.run_for(ms(5));
        done_ = true;
        for (auto& thread : busy) {
            platform::join_thread(thread);
        }
        remove(false);
        if (faulty_) {
            limits_.removal_limit = ms(40 * kExchangeTimeoutMs);
            limits_.protocol_errors_allowed = true;
        } else {
            ASSERT_TRUE(closed) << "the update did not end";
        }
    }
    for (auto& thread : readers) {
        platform::join_thread(thread);
    }
}

void RequestStormTest::Round::judge() {
    const std::optional<StormRemoval>& removal = options_.removal;
    std::map<std::string, std::size_t> sent;
    std::map<std::string, std::size_t> refusals;
    std::size_t published_answers = 0;
    std::size_t zero_answers = 0;
    for (std::size_t t = 0; t < tallies_.size(); ++t) {
        SCOPED_TRACE(::testing::Message() << "thread " << t);
        EXPECT_EQ(tallies_[t].wrong, std::vector<std::string>{});
        for (const auto& [kind, count] : tallies_[t].sent) {
            sent[kind] += count;
        }
        for (const auto& [kind, count] : tallies_[t].refused) {
            refusals[kind] += count;
        }
        published_answers += tallies_[t].published;
        zero_answers += tallies_[t].zero;
    }
    // Every forwarded request reached the class driver once and came back;
    // only one that met the removal may have been refused before it got there.
    const std::map<std::string, std::size_t> forwarded = counter_->forwarded();
    const std::size_t privates = sent["private"];
    sent.erase("private");
    for (const auto& [kind, count] : sent) {
        SCOPED_TRACE(kind);
        const std::size_t reached = forwarded.count(kind) ? forwarded.at(kind) : 0;
        EXPECT_LE(reached, count);
        EXPECT_LE(count - reached, refusals[kind]);
    }
    for (const auto& [kind, count] : forwarded) {
        EXPECT_EQ(sent.count(kind), 1u) << kind << " came down, but nobody sent it";
    }
    EXPECT_EQ(counter_->forwarded_pending(), 0u);
    EXPECT_EQ(published_answers + zero_answers + refusals["private"], privates);
    if (!removal && !faulty_) {
        EXPECT_GT(published_answers, 0u);
        EXPECT_GT(zero_answers, 0u) << "applications asked before the versions were read";
    }
    std::size_t forwarded_total = 0;
    for (const auto& [kind, count] : forwarded) {
        forwarded_total += count;
    }
    std::printf("request storm: %zu private-code answers (%zu before the versions were read), "
                "%zu forwarded requests\n",
                privates, zero_answers, forwarded_total);

    // Nobody's requests got in the way of the update, and a removal in the
    // middle of the storm cut it short only as a removal does.
    counter_->forget();
    run_.payloads = {{kMainComponent, flash_of_records(records_)},
                     {kRadioComponent, flash_of_records(kRadioRecords)}};
    if (!faulty_ && (!removal || (!removal->stack_first && !sent_reports(*device_).empty()))) {
        run_.must_commit = {kMainComponent, kRadioComponent};
    }
    const auto events = test_.trace_events();
    run_.events.assign(events.begin() + static_cast<std::ptrdiff_t>(events_before_), events.end());
    // An injected fault can cost a trace event as well.
    if (!options_.toggle_tracing && !faulty_) {
        run_.trace = stress::removal_trace();
    }
    if (options_.toggle_tracing) {
        EXPECT_GT(enables_, 0u);
    }
    EXPECT_TRUE(update_invariants_hold(run_, limits_));
}

void RequestStormTest::storm(std::uint64_t seed, const StormOptions& options) {
    Round round(*this, seed, options);
    round.arrange();
    if (HasFatalFailure()) {
        return;
    }
    round.storm();
    if (HasFatalFailure()) {
        return;
    }
    round.judge();
}

TEST_F(RequestStormTest, SixteenThreadsOfRequestsDuringAWholeUpdate) {
    storm_rounds(kRounds, [](std::uint64_t, std::string&) { return StormOptions{}; });
}

// A tracing controller turns the driver's events on and off all through the
// storm and the update.
TEST_F(RequestStormTest, SixteenThreadsOfRequestsWhileTracingIsTurnedOnAndOff) {
    storm_rounds(kRounds,
                 [](std::uint64_t, std::string&) { return StormOptions{.toggle_tracing = true}; });
}

// Platform calls fail at random all through the storm, the update and the
// removal: requests may fail, but those that succeed are still right, every
// one ends once, and the device leaves nothing behind.
TEST_F(RequestStormTest, SixteenThreadsOfRequestsWhilePlatformCallsFail) {
    storm_rounds(kFaultRounds, [](std::uint64_t seed, std::string& note) {
        std::mt19937_64 random(seed);
        StormOptions options;
        options.fault_rate = kFaultRates[random() % std::size(kFaultRates)];
        note = ": fault rate " + std::to_string(options.fault_rate);
        return options;
    });
}

// The removal comes while the requests still pour in: orderly, or with the
// stack below gone first, at a point drawn from the seed between the
// arrival and just past the end of the update.
TEST_F(RequestStormTest, SixteenThreadsOfRequestsThroughARemoval) {
    storm_rounds(kRemovalRounds, [](std::uint64_t seed, std::string& note) {
        std::mt19937_64 random(seed);
        StormRemoval removal;
        removal.at = std::uniform_int_distribution<Nanos>(0, ms(220))(random);
        removal.stack_first = random() % 2 == 0;
        note = ": removal at " + std::to_string(removal.at) + " ns" +
               (removal.stack_first ? ", stack below gone first" : "");
        return StormOptions{.removal = removal};
    });
}

// The worker writes the versions once per arrival, so one storm meets one
// write. Here the device arrives again and again, and at each arrival all
// sixteen threads, from applications and from the stack above, ask back to
// back from the instant of the write until they see it: a torn record, or
// a write that is not safe against them, has a chance at every arrival.
TEST_F(RequestStormTest, SixteenThreadsMeetTheVersionWriteOfEveryArrival) {
    const Bytes zero(FIRMWARE_VERSIONS_SIZE, 0);
    const Bytes published = published_record();
    std::size_t asked = 0;
    for (const std::uint64_t seed : stress::round_seeds(kWriteRounds)) {
        SCOPED_TRACE(stress::replay_note(seed));
        auto device = std::make_shared<sim::CfuDevice>(headset());
        auto class_driver = std::make_shared<hid::ClassDriver>(device);
        ASSERT_EQ(class_driver->start(), STATUS_SUCCESS);
        UpdateRun run = begin_update_run(*device);
        const auto added = add_device(class_driver);
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        const Nanos written_at = platform::now() + ms(kTransactionStartMs);

        std::vector<Tally> tallies(kApplications + kStackSenders + kStackReaders);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < tallies.size(); ++t) {
            threads.push_back(platform::spawn_thread([&, t] {
                Tally& tally = tallies[t];
                const bool from_above = t % 2 == 1;
                std::optional<wdf::Host::OpenResult> opened;
                if (!from_above) {
                    opened = host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID);
                    if (!NT_SUCCESS(opened->status)) {
                        tally.wrong.push_back("interface open failed");
                        return;
                    }
                }
                platform::sleep_until(written_at);
                const Bytes input(FIRMWARE_VERSIONS_SIZE, 0x5A);
                for (int turn = 0; turn < kBurst && tally.published == 0; ++turn) {
                    const auto answer =
                        from_above
                            ? host().send_from_above(added.device, IOCTL_GET_FIRMWARE_VERSIONS,
                                                     input, FIRMWARE_VERSIONS_SIZE)
                            : host().device_control(opened->handle, IOCTL_GET_FIRMWARE_VERSIONS,
                                                    input, FIRMWARE_VERSIONS_SIZE);
                    ++tally.sent["private"];
                    if (answer.status != STATUS_SUCCESS || answer.bytes.size() != 40) {
                        tally.wrong.push_back("private code failed");
                    } else if (answer.bytes == published) {
                        ++tally.published;
                    } else if (answer.bytes != zero) {
                        tally.wrong.push_back("a torn record");
                    }
                }
                // The write falls on that instant; by a millisecond later
                // the record must be the new one.
                if (tally.published == 0) {
                    platform::sleep_for(ms(1));
                    const auto answer =
                        from_above
                            ? host().send_from_above(added.device, IOCTL_GET_FIRMWARE_VERSIONS,
                                                     input, FIRMWARE_VERSIONS_SIZE)
                            : host().device_control(opened->handle, IOCTL_GET_FIRMWARE_VERSIONS,
                                                    input, FIRMWARE_VERSIONS_SIZE);
                    if (answer.bytes != published) {
                        tally.wrong.push_back("never saw the versions published");
                    }
                }
                if (opened && !host().close_interface(opened->handle)) {
                    tally.wrong.push_back("interface close failed");
                }
            }));
        }
        for (auto& thread : threads) {
            platform::join_thread(thread);
        }
        for (std::size_t t = 0; t < tallies.size(); ++t) {
            SCOPED_TRACE(::testing::Message() << "thread " << t);
            EXPECT_EQ(tallies[t].wrong, std::vector<std::string>{});
            asked += tallies[t].sent["private"];
        }

        const Nanos removal = platform::now();
        EXPECT_TRUE(host().remove_device(added.device));
        run.removal_took = platform::now() - removal;
        class_driver->stop();
        run.payloads = {{kMainComponent, flash_of_records(main_records())},
                        {kRadioComponent, flash_of_records(kRadioRecords)}};
        EXPECT_TRUE(update_invariants_hold(run));
        if (HasFatalFailure()) {
            return;
        }
    }
    std::printf("version writes met: %zu private-code requests around the writes\n", asked);
}

} // namespace
} // namespace hidcfu::testing
