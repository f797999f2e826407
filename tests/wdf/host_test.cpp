// The framework host, driven through real driver modules: the good test
// module (every framework path the product uses) and the broken one (faults
// the verifier must name). Every test runs in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/session.h"
#include "platform/wdf/host.h"
#include "platform/wdf/recording_device.h"
#include "platform/wdf/verifier_gtest.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "tests/support/send_record_print.h"
#include "tests/wdf/modules/test_codes.h"
#include "trace/trace.h"

namespace hidcfu::wdf {
namespace {

using platform::kNanosPerMilli;
using verifier::FindingKind;

const GUID kTestInterface = TEST_INTERFACE_GUID_INIT;
// The good module passes this code on to the lower device. The broken module completes a request
// with it twice.
constexpr ULONG kPassedOnCode = 0x00220100u;
constexpr ULONG kHeldCode = 0x00220200u;
// The send option flags as a driver sets them.
constexpr ULONG kOptionTimeout = 0x1u;
constexpr ULONG kOptionSynchronous = 0x2u;
constexpr ULONG kOptionSendAndForget = 0x8u;

// Modules are loaded by full path from the build's module directory, so the tests do not depend on
// the working directory.
std::string module_path(const std::string& name) {
    return std::string(HIDCFU_MODULE_DIR) + "/" + name + ".so";
}

// Reads a driver's reply as a record. A reply of the wrong size fails the test but does not stop
// it: only the bytes that exist are copied, and the rest of the record stays zero.
template <class T> T record_of(const IoResult& result) {
    T record{};
    EXPECT_EQ(result.bytes.size(), sizeof(T));
    std::memcpy(&record, result.bytes.data(), std::min(sizeof(T), result.bytes.size()));
    return record;
}

// The reverse of record_of, for a request's input: the record's bytes in memory order, as the
// driver module will read them.
template <class T> std::vector<std::uint8_t> bytes_of(const T& record) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

std::size_t count(FindingKind kind) {
    return verifier::findings(kind).size();
}

class HostTest : public ::testing::Test {
protected:
    // The clock, the injected faults and the verifier's findings are shared by the whole process,
    // so each test starts by putting all three back.
    void SetUp() override {
        platform::reset_clock(platform::ClockMode::virtual_time);
        platform::faults::reset();
        verifier::clear();
    }
    // Runs after a failed assertion too, so a fault still armed by one test cannot strike in the
    // next.
    void TearDown() override { platform::faults::reset(); }

    // Fills in what a device needs to arrive. The seeds are registry values the driver will find
    // under its key, each given as subkey, name and value.
    static DeviceSetup setup_for(const std::string& instance, std::shared_ptr<LowerDevice> lower,
                                 std::vector<RegistrySeed> seeds = {}) {
        DeviceSetup setup;
        setup.instance_id = instance;
        setup.hardware_id = "HID\\VID_0001&PID_0002";
        setup.lower = std::move(lower);
        setup.registry = std::move(seeds);
        return setup;
    }

    // Runs a request from above on its own platform thread, for requests
    // that stay pending while the test acts.
    struct Pending {
        // Written by the background thread, so it may be read only after that thread has been
        // joined.
        IoResult result;
        std::thread thread;
    };
    // Starts a request whose sender blocks until it is completed. The caller must join the thread
    // before the result is dropped, since destroying a joinable std::thread ends the process, and
    // the host must live until then.
    std::unique_ptr<Pending> send_in_background(Host& host, DeviceId device, ULONG code,
                                                std::size_t output_size) {
        auto pending = std::make_unique<Pending>();
        // The thread keeps this raw pointer. It stays valid when the unique_ptr is returned,
        // because only the ownership moves and not the Pending object.
        Pending* raw = pending.get();
        raw->thread = platform::spawn_thread([&host, device, code, output_size, raw] {
            raw->result = host.send_from_above(device, code, {}, output_size);
        });
        return pending;
    }
    // Lets virtual time pass until a condition holds (every thread idle in
    // between), at most a second of it.
    template <class Condition> static bool settle(Condition condition) {
        // Up to 1000 steps of 1 ms in virtual time, stopping early once the condition holds.
        for (int i = 0; i < 1000 && !condition(); ++i) {
            platform::sleep_for(kNanosPerMilli);
        }
        // Asked once more, so a condition that became true during the last sleep still counts.
        return condition();
    }
};

TEST_F(HostTest, GoodModuleRunsADeviceAndLeavesNothingBehind) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS) << host.load_error();
    const std::string instance = "HID\\VID_0001&PID_0002\\1&2&3";
    const AddResult added = host.add_device(setup_for(
        instance, lower, {{"Test", "Greeting", Registry::Value(std::u16string(u"hello"))}}));
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    // The driver reports what it saw while it was set up, so its own view can be checked from
    // outside the module.
    const auto state = record_of<TEST_STATE>(
        host.send_from_above(added.device, TEST_IOCTL_STATE, {}, sizeof(TEST_STATE)));
    EXPECT_EQ(state.ContextWasZero, 1u);
    EXPECT_EQ(state.QueueDeviceMatches, 1u);
    EXPECT_EQ(state.GreetingStatus, STATUS_SUCCESS);
    // The count is in bytes: five characters of two bytes each, with no terminator included.
    EXPECT_EQ(state.GreetingCopied, 10u);
    EXPECT_EQ(std::u16string(state.Greeting, 5), u"hello");

    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const IoResult echoed = host.send_from_above(added.device, TEST_IOCTL_ECHO, bytes, 3);
    EXPECT_EQ(echoed.status, STATUS_SUCCESS);
    EXPECT_EQ(echoed.bytes, bytes);

    // An application reaches the same queue through the interface.
    ASSERT_EQ(host.interface_count(kTestInterface), 1u);
    const auto open = host.open_interface(kTestInterface);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(host.device_control(open.handle, TEST_IOCTL_ECHO, bytes, 3).bytes, bytes);
    EXPECT_TRUE(host.close_interface(open.handle));
    // A handle that has been closed is no longer known, so closing it again reports false.
    EXPECT_FALSE(host.close_interface(open.handle));

    // The value is read from the host's registry directly, which shows that the driver's write
    // reached the device's writable key.
    EXPECT_EQ(host.registry().get(Host::writable_key_path(instance), "Answer"),
              Registry::Value(std::uint32_t{42}));

    // Forgets the writes made during set-up, so that the list read after removal holds only what
    // the cleanup callbacks wrote.
    host.registry().clear_writes();
    ASSERT_TRUE(host.remove_device(added.device));
    EXPECT_TRUE(verifier::NoFindings());
    // The id is spent after the first removal, and a second removal reports false without a new
    // effect.
    EXPECT_FALSE(host.remove_device(added.device));
    // Children are cleaned up before their parent, while the device still
    // serves them.
    const auto writes = host.registry().writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].name, "QueueCleanup");
    EXPECT_EQ(writes[1].name, "DeviceCleanup");

    EXPECT_TRUE(lower->open_files().empty());
    EXPECT_EQ(host.live_object_count(), 1u); // the driver alone
    host.unload();
    EXPECT_FALSE(host.loaded());
    EXPECT_EQ(host.live_object_count(), 0u);
    EXPECT_TRUE(verifier::NoFindings());
}

// The module reads the string into a buffer of 16 bytes. Eight characters fill it exactly. Nine
// need 18 bytes, so the driver gets the overflow status and the size it needs, but no part of the
// text.
TEST_F(HostTest, RegistryStringQueryStatuses) {
    struct Case {
        const char* name;
        std::vector<RegistrySeed> seeds;
        NTSTATUS status;
        ULONG reported;
        ULONG copied;
    };
    const std::vector<Case> cases = {
        {"fits the buffer exactly",
         {{"Test", "Greeting", std::u16string(u"12345678")}},
         STATUS_SUCCESS,
         16,
         16},
        {"one character too long",
         {{"Test", "Greeting", std::u16string(u"123456789")}},
         STATUS_BUFFER_OVERFLOW,
         18,
         0},
        {"empty", {{"Test", "Greeting", std::u16string()}}, STATUS_SUCCESS, 0, 0},
        {"value missing",
         {{"Test", "Other", std::u16string(u"x")}},
         STATUS_OBJECT_NAME_NOT_FOUND,
         0,
         0},
        {"subkey missing", {}, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"a number", {{"Test", "Greeting", std::uint32_t{7}}}, STATUS_OBJECT_TYPE_MISMATCH, 0, 0},
    };
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    // Numbers the instance ids, ROOT\TEST\0 and onwards, so that each case adds a device of its
    // own to the one shared host.
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lower = std::make_shared<RecordingLowerDevice>();
        const AddResult added =
            host.add_device(setup_for("ROOT\\TEST\\" + std::to_string(serial++), lower, c.seeds));
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        const auto state = record_of<TEST_STATE>(
            host.send_from_above(added.device, TEST_IOCTL_STATE, {}, sizeof(TEST_STATE)));
        // The status, the size reported and the size copied are checked apart, because on overflow
        // the last two differ: 18 and 0.
        EXPECT_EQ(state.GreetingStatus, c.status);
        EXPECT_EQ(state.GreetingBytes, c.reported);
        EXPECT_EQ(state.GreetingCopied, c.copied);
        host.remove_device(added.device);
    }
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

TEST_F(HostTest, RequestsPassedOnReachTheLowerDeviceOnTheirOwnOpen) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    // Answers at once with three bytes, fewer than either caller has room for (5 and 4), so the
    // length returned must come from the completion and not from the buffer.
    lower->set_responder([](IoRequest& request) {
        const std::uint8_t answer[] = {9, 8, 7};
        std::memcpy(request.output().data(), answer, sizeof answer);
        request.complete(STATUS_SUCCESS, sizeof answer);
    });
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    const std::vector<std::uint8_t> input{1, 2};
    const IoResult from_above = host.send_from_above(added.device, kPassedOnCode, input, 5);
    EXPECT_EQ(from_above.status, STATUS_SUCCESS);
    EXPECT_EQ(from_above.bytes, (std::vector<std::uint8_t>{9, 8, 7}));

    const auto open = host.open_interface(kTestInterface);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(host.device_control(open.handle, kPassedOnCode, input, 4).status, STATUS_SUCCESS);

    // A copy of what the lower device has seen, in order of arrival: first the request from above,
    // then the application's.
    const auto requests = lower->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.type, IoType::device_control);
        EXPECT_EQ(request.ioctl_code, kPassedOnCode);
        EXPECT_EQ(request.input, input);
    }
    EXPECT_EQ(requests[0].output_size, 5u);
    EXPECT_EQ(requests[1].output_size, 4u);
    // The stack's own open, the local target's and the application's.
    EXPECT_NE(requests[0].file, requests[1].file);
    EXPECT_EQ(lower->open_files().size(), 3u);
    EXPECT_TRUE(lower->open_files().count(requests[1].file));

    // A send the framework refuses comes back to the driver, which completes
    // the request with the refusal.
    platform::faults::fail_nth("WdfRequestSend", platform::faults::reached()["WdfRequestSend"] + 1);
    EXPECT_EQ(host.send_from_above(added.device, kPassedOnCode, input, 5).status,
              STATUS_INSUFFICIENT_RESOURCES);
    // Still two: the refused send never got as far as the lower device.
    EXPECT_EQ(lower->requests().size(), 2u);

    // The device leaving closes the application's open below; the handle
    // stays the application's until it closes it.
    host.remove_device(added.device);
    EXPECT_TRUE(lower->open_files().empty());
    // The application still holds its handle, but requests on it now fail with a status of their
    // own, while a new open finds no interface at all.
    EXPECT_EQ(host.device_control(open.handle, kPassedOnCode, input, 4).status,
              STATUS_DELETE_PENDING);
    EXPECT_EQ(host.open_interface(kTestInterface).status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(host.close_interface(open.handle));
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

TEST_F(HostTest, SynchronousIoctlTimesOutToTheMillisecondAndIsCancelled) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    // Only this code is held without an answer. Other requests go to the responder below, so one
    // device serves both the time-out and the normal case.
    lower->hold_when([](const IoRequest& request) { return request.ioctl_code() == kHeldCode; });
    lower->set_responder([](IoRequest& request) {
        for (std::size_t i = 0; i < request.output().size(); ++i) {
            // Byte i of the answer is 0xA0 + i, so both the length and the position of what
            // arrives can be told from the values.
            request.output()[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        request.complete(STATUS_SUCCESS, request.output().size());
    });
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    // Asks the module to send the given code down and wait. The driver's own result comes back
    // inside the reply record, apart from the status of the outer request.
    const auto send = [&](ULONG code, LONG timeout_ms) {
        return record_of<TEST_SYNC_RESULT>(host.send_from_above(
            added.device, TEST_IOCTL_SYNC, bytes_of(TEST_SYNC_ARGS{code, timeout_ms}),
            sizeof(TEST_SYNC_RESULT)));
    };

    platform::Nanos start = platform::now();
    const auto timed_out = send(kHeldCode, 250);
    // Equality is possible because virtual time moves only when the threads wait, so 250 ms is
    // exact here.
    EXPECT_EQ(platform::now() - start, 250 * kNanosPerMilli);
    EXPECT_EQ(timed_out.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(timed_out.BytesReturned, 0u);
    // The timed-out request must not stay behind in the lower device, where a late answer would
    // reach a sender that has stopped waiting.
    EXPECT_EQ(lower->held_count(), 0u);

    start = platform::now();
    const auto answered = send(kPassedOnCode, 250);
    // An answer that is there at once costs no virtual time, although a time-out was set.
    EXPECT_EQ(platform::now(), start);
    EXPECT_EQ(answered.Status, STATUS_SUCCESS);
    // The answer landed at the memory descriptor's offset and length.
    EXPECT_EQ(answered.BytesReturned, 8u);
    // The driver gave a window of 8 bytes, so the responder filled 0xA0 to 0xA7, and the first and
    // last bytes show that neither end is shifted.
    EXPECT_EQ(answered.Bytes[0], 0xA0);
    EXPECT_EQ(answered.Bytes[7], 0xA7);

    const auto memory = host.memory_created();
    // One memory object for each of the two synchronous sends. The host still lists them after the
    // requests have ended.
    ASSERT_EQ(memory.size(), 2u);
    EXPECT_EQ(memory[0].pool_type, 512u); // NonPagedPoolNx
    EXPECT_EQ(memory[0].tag, 0x74736574u);
    EXPECT_EQ(memory[0].size, 16u);

    // The device is still present here, so unload has to take it away first and must raise no
    // finding in doing so.
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

// The host keeps each send with its options exactly as the driver gave
// them: no rounding of the time-out, the flags as set, and no options record
// told apart from an empty one. A send the framework refused is not kept, the
// oldest sends make way past the history, and the record outlives the device.
TEST_F(HostTest, SendsAreKeptWithTheirOptionsAsGiven) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    // Turns off the device's default of holding reads, so that the reads below return at once.
    lower->hold_when([](const IoRequest&) { return false; });
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    // The driver may already have sent something while the device was added. These sends are
    // skipped in the comparison below.
    const std::size_t before = host.sends(added.device).size();

    const auto sync = [&](LONG timeout_ms) {
        return record_of<TEST_SYNC_RESULT>(
                   host.send_from_above(added.device, TEST_IOCTL_SYNC,
                                        bytes_of(TEST_SYNC_ARGS{kPassedOnCode, timeout_ms}),
                                        sizeof(TEST_SYNC_RESULT)))
            .Status;
    };
    EXPECT_EQ(sync(250), STATUS_SUCCESS);
    // A time-out of zero means none: the expected record for this send has the synchronous flag
    // alone.
    EXPECT_EQ(sync(0), STATUS_SUCCESS);
    EXPECT_EQ(host.send_from_above(added.device, TEST_IOCTL_READ, {}, 4).status, STATUS_SUCCESS);
    // The module takes a read's time-out from the request's input. The read above, sent with empty
    // input, has none.
    const LONG read_timeout_ms = 300;
    EXPECT_EQ(
        host.send_from_above(added.device, TEST_IOCTL_READ, bytes_of(read_timeout_ms), 4).status,
        STATUS_SUCCESS);
    EXPECT_EQ(host.send_from_above(added.device, kPassedOnCode, {}, 0).status, STATUS_SUCCESS);
    platform::faults::fail_nth("WdfRequestSend", platform::faults::reached()["WdfRequestSend"] + 1);
    EXPECT_EQ(host.send_from_above(added.device, kPassedOnCode, {}, 0).status,
              STATUS_INSUFFICIENT_RESOURCES);

    // Time-outs are relative times in units of 100 ns, which Windows writes as negative numbers:
    // 250 ms is 250 x 10'000 = 2'500'000 units, so -2'500'000, and 300 ms gives -3'000'000. The
    // refused send has no entry.
    const std::vector<SendRecord> expected = {
        {"WdfIoTargetSendIoctlSynchronously", IoType::device_control, kPassedOnCode, true,
         kOptionSynchronous | kOptionTimeout, -2'500'000},
        {"WdfIoTargetSendIoctlSynchronously", IoType::device_control, kPassedOnCode, true,
         kOptionSynchronous, 0},
        {"WdfRequestSend", IoType::read, 0, true, 0, 0},
        {"WdfRequestSend", IoType::read, 0, true, kOptionTimeout, -3'000'000},
        {"WdfRequestSend", IoType::device_control, kPassedOnCode, true, kOptionSendAndForget, 0},
    };
    auto sends = host.sends(added.device);
    // Must hold before the iterator below is moved on by that count, which would otherwise pass
    // the end.
    ASSERT_GE(sends.size(), before);
    EXPECT_EQ(std::vector(sends.begin() + static_cast<std::ptrdiff_t>(before), sends.end()),
              expected);

    // Past the history the oldest go first: only forwarded sends are left.
    for (std::size_t i = 0; i < kSendHistory; ++i) {
        ASSERT_EQ(host.send_from_above(added.device, kPassedOnCode, {}, 0).status, STATUS_SUCCESS);
    }
    sends = host.sends(added.device);
    ASSERT_EQ(sends.size(), kSendHistory);
    EXPECT_TRUE(std::all_of(sends.begin(), sends.end(), [](const SendRecord& send) {
        return send.flags == kOptionSendAndForget;
    }));

    host.remove_device(added.device);
    EXPECT_EQ(host.sends(added.device).size(), kSendHistory);
    // An id that names no device gives an empty list instead of another device's sends.
    EXPECT_TRUE(host.sends(added.device + 1).empty());
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

// Takes a read through its four ways of ending: answered by the lower device, cancelled through
// the driver, timed out, and cut off by removal. In each case the request from above ends with the
// status the driver's routine was given.
TEST_F(HostTest, ReadReturnsThroughTheDriversCompletionRoutineOrIsCancelled) {
    auto lower = std::make_shared<RecordingLowerDevice>(); // holds reads
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    auto read = send_in_background(host, added.device, TEST_IOCTL_READ, 4);
    // The read travels on another thread, so the test waits until it has arrived below. Completing
    // it earlier would find nothing held.
    ASSERT_TRUE(settle([&] { return lower->held_count() == 1; }));
    const std::uint8_t report[] = {5, 6, 7};
    ASSERT_TRUE(lower->complete_held(STATUS_SUCCESS, report));
    platform::join_thread(read->thread);
    EXPECT_EQ(read->result.status, STATUS_SUCCESS);
    // Three bytes for a buffer of four: the length is that of the report.
    EXPECT_EQ(read->result.bytes, (std::vector<std::uint8_t>{5, 6, 7}));
    EXPECT_EQ(lower->requests().back().type, IoType::read);
    EXPECT_EQ(lower->requests().back().output_size, 4u);

    read = send_in_background(host, added.device, TEST_IOCTL_READ, 4);
    ASSERT_TRUE(settle([&] { return lower->held_count() == 1; }));
    // The cancel is a request of its own and succeeds, while the read it cancels ends with the
    // cancelled status.
    EXPECT_EQ(host.send_from_above(added.device, TEST_IOCTL_CANCEL_READ, {}, 0).status,
              STATUS_SUCCESS);
    platform::join_thread(read->thread);
    EXPECT_EQ(read->result.status, STATUS_CANCELLED);
    EXPECT_TRUE(read->result.bytes.empty());

    // A read sent with a time-out is cancelled at its deadline, and its
    // routine sees the time-out.
    const LONG timeout_ms = 300;
    const platform::Nanos start = platform::now();
    const IoResult timed_out =
        host.send_from_above(added.device, TEST_IOCTL_READ, bytes_of(timeout_ms), 4);
    EXPECT_EQ(platform::now() - start, 300 * kNanosPerMilli);
    EXPECT_EQ(timed_out.status, STATUS_IO_TIMEOUT);
    // The lower device no longer holds the read, so the deadline cancelled it there and did not
    // just release the sender.
    EXPECT_EQ(lower->held_count(), 0u);

    // A read still out when the device leaves comes back through the
    // routine, which completes the request it serves before removal ends.
    read = send_in_background(host, added.device, TEST_IOCTL_READ, 4);
    ASSERT_TRUE(settle([&] { return lower->held_count() == 1; }));
    host.remove_device(added.device);
    // Checked before the join, so the findings are those that removal itself raised, with the read
    // already completed.
    EXPECT_TRUE(verifier::NoFindings());
    platform::join_thread(read->thread);
    EXPECT_EQ(read->result.status, STATUS_CANCELLED);

    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

TEST_F(HostTest, SequentialQueuePresentsOneRequestAtATimeParallelAll) {
    struct Case {
        const char* dispatch;
        std::size_t held_at_once;
    };
    for (const Case& c : {Case{"parallel", 3}, Case{"sequential", 1}}) {
        SCOPED_TRACE(c.dispatch);
        auto lower = std::make_shared<RecordingLowerDevice>(); // holds reads
        Host host;
        ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
        // Widens the plain ASCII name character by character, as registry strings hold 16-bit
        // characters.
        const std::u16string dispatch(c.dispatch, c.dispatch + std::strlen(c.dispatch));
        const AddResult added = host.add_device(
            setup_for("ROOT\\TEST\\0", lower, {{"Test", "Dispatch", Registry::Value(dispatch)}}));
        ASSERT_EQ(added.status, STATUS_SUCCESS);

        std::vector<std::unique_ptr<Pending>> reads;
        for (int i = 0; i < 3; ++i) {
            reads.push_back(send_in_background(host, added.device, TEST_IOCTL_READ, 1));
        }
        ASSERT_TRUE(settle([&] { return lower->held_count() == c.held_at_once; }));
        // The wait above ends as soon as the expected count is reached. The extra 10 ms give a
        // further read the time to arrive, so a sequential queue that let a second one through
        // would be caught.
        platform::sleep_for(10 * kNanosPerMilli);
        EXPECT_EQ(lower->held_count(), c.held_at_once);
        // Each completion lets the next one through.
        for (std::uint8_t i = 0; i < 3; ++i) {
            // With a sequential queue the next read reaches the lower device only after the
            // previous one was completed, so each turn has to wait for it.
            ASSERT_TRUE(settle([&] { return lower->held_count() != 0; }));
            const std::uint8_t report[] = {i};
            ASSERT_TRUE(lower->complete_held(STATUS_SUCCESS, report));
        }
        for (auto& read : reads) {
            platform::join_thread(read->thread);
            EXPECT_EQ(read->result.status, STATUS_SUCCESS);
            EXPECT_EQ(read->result.bytes.size(), 1u);
        }

        // At removal, what a sequential queue still holds back fails.
        for (int i = 0; i < 2; ++i) {
            // Reuses the first two places, whose threads were joined above. Assigning over an
            // unjoined thread would end the process.
            reads[i] = send_in_background(host, added.device, TEST_IOCTL_READ, 1);
        }
        // The parallel queue has both reads below, min(2, 3) = 2. The sequential one has one below
        // and keeps the other back, min(2, 1) = 1.
        ASSERT_TRUE(settle(
            [&] { return lower->held_count() == std::min<std::size_t>(2, c.held_at_once); }));
        platform::sleep_for(10 * kNanosPerMilli);
        host.remove_device(added.device);
        for (int i = 0; i < 2; ++i) {
            platform::join_thread(reads[i]->thread);
            // Both reads end the same way, whether removal found them in the lower device or still
            // in the queue.
            EXPECT_EQ(reads[i]->result.status, STATUS_CANCELLED);
        }
        host.unload();
        EXPECT_TRUE(verifier::NoFindings());
    }
}

TEST_F(HostTest, BrokenModuleFaultsAreEachNamedByTheVerifier) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_broken")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\BROKEN\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);

    // The first completion counts; the second is a finding and changes nothing.
    EXPECT_EQ(host.send_from_above(added.device, kPassedOnCode, {}, 0).status, STATUS_SUCCESS);
    // The sender may wake before the handler's second completion.
    EXPECT_TRUE(settle([] { return count(FindingKind::request_completed_twice) == 1; }));

    const IoResult over = host.send_from_above(added.device, TEST_IOCTL_OVERSTATE, {}, 4);
    // The module claims more bytes than the four it was given. The host cuts the number down to
    // the buffer's size and records the finding.
    EXPECT_EQ(over.information, 4u);
    EXPECT_EQ(count(FindingKind::information_exceeds_buffer), 1u);

    EXPECT_EQ(host.send_from_above(added.device, TEST_IOCTL_DELETE_FRAMEWORK_OBJECTS, {}, 0).status,
              STATUS_SUCCESS);
    // Two forbidden deletions, one finding each. The device must still be listed afterwards, so
    // the deletions were refused.
    EXPECT_EQ(count(FindingKind::misuse), 2u);
    EXPECT_EQ(host.devices(), std::vector<DeviceId>{added.device});

    // Taken before the request is sent, so that one more live object means the module has the
    // request and is keeping it.
    const std::size_t objects = host.live_object_count();
    auto kept = send_in_background(host, added.device, TEST_IOCTL_KEEP, 0);
    ASSERT_TRUE(settle([&] { return host.live_object_count() == objects + 1; }));
    platform::sleep_for(kNanosPerMilli);
    host.remove_device(added.device);
    platform::join_thread(kept->thread);
    // The sender is not left waiting for ever: removal ends the request the driver kept, with the
    // cancelled status.
    EXPECT_EQ(kept->result.status, STATUS_CANCELLED);
    EXPECT_EQ(count(FindingKind::request_never_completed), 1u);
    EXPECT_EQ(count(FindingKind::object_left_at_removal), 1u);

    host.unload();
    EXPECT_EQ(count(FindingKind::object_left_at_unload), 1u);
    EXPECT_EQ(count(FindingKind::heap_block_left_at_unload), 1u);
    EXPECT_EQ(count(FindingKind::handle_left_at_unload), 1u);
    EXPECT_EQ(count(FindingKind::thread_left_at_unload), 1u);
    // The counts above add up to ten, with misuse counting twice. The total makes sure that no
    // finding of another kind came along unnoticed.
    EXPECT_EQ(verifier::findings().size(), 10u) << verifier::describe(verifier::findings());
    verifier::clear();
    // The thread it left ends in its own time.
    platform::sleep_for(TEST_LINGER_MS * kNanosPerMilli);
}

// Fails one framework call at a time on the way through device add. Each failure must undo what
// the earlier calls had set up: the device, its objects, its opens below and its interface.
TEST_F(HostTest, EveryDeviceAddFailureLeavesNothingBehind) {
    struct Case {
        const char* site;
        std::uint64_t nth;
    };
    const Case cases[] = {
        {"WdfDeviceCreate", 1},
        {"WdfIoQueueCreate", 1},
        {"WdfDeviceCreateDeviceInterface", 1},
        {"WdfDeviceOpenRegistryKey", 3}, // the writable key
        {"WdfRegistryAssignULong", 1},
        {"WdfIoTargetCreate", 1},
        {"WdfIoTargetOpen", 1},
    };
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        // Also sets the call counts back to zero. Without this the third key open would be counted
        // from the devices of earlier cases, and the wrong call would fail.
        platform::faults::reset();
        platform::faults::fail_nth(c.site, c.nth);
        auto lower = std::make_shared<RecordingLowerDevice>();
        const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
        EXPECT_EQ(added.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(added.device, 0u);
        // Shows that the named call was really reached. A misspelt site would inject nothing.
        EXPECT_EQ(platform::faults::injected(), 1u);
        EXPECT_TRUE(host.devices().empty());
        // The driver object is the one object that outlives a device.
        EXPECT_EQ(host.live_object_count(), 1u);
        EXPECT_TRUE(lower->open_files().empty());
        EXPECT_EQ(host.interface_count(kTestInterface), 0u);
    }
    // A lower device that refuses the stack's open keeps the device from
    // arriving at all.
    auto refusing = std::make_shared<RecordingLowerDevice>();
    refusing->refuse_opens(STATUS_ACCESS_DENIED);
    EXPECT_EQ(host.add_device(setup_for("ROOT\\TEST\\1", refusing)).status, STATUS_ACCESS_DENIED);
    // The lower device would refuse this one too, but the status is a different one, so the empty
    // instance id is rejected before any open is tried.
    EXPECT_EQ(host.add_device(setup_for("", refusing)).status, STATUS_INVALID_PARAMETER);
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

TEST_F(HostTest, BadHandlesGetTheFrameworkStatusAndAFinding) {
    auto lower = std::make_shared<RecordingLowerDevice>();
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    const AddResult added = host.add_device(setup_for("ROOT\\TEST\\0", lower));
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    // The module makes the wrong calls itself and returns the statuses it got, since handles mean
    // something only inside the driver.
    const auto result = record_of<TEST_MISUSE_RESULT>(
        host.send_from_above(added.device, TEST_IOCTL_MISUSE, {}, sizeof(TEST_MISUSE_RESULT)));
    EXPECT_EQ(result.NullDeviceTarget, STATUS_INVALID_HANDLE);
    EXPECT_EQ(result.DeletedMemoryRequest, STATUS_INVALID_HANDLE);
    EXPECT_EQ(result.DeletedBufferIsNull, 1u);
    EXPECT_EQ(result.MemoryAsKey, STATUS_INVALID_HANDLE);
    // Bad sizes are ordinary errors: from here down the calls return a status but add no finding,
    // which the total of four below confirms.
    EXPECT_EQ(result.ShortInputBuffer, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.ZeroSizeMemory, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.HugeMemory, STATUS_INSUFFICIENT_RESOURCES);
    // A part of a memory object that does not lie inside it is refused, one
    // that ends at its end is not.
    EXPECT_EQ(result.ReadWindow[0], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.ReadWindow[1], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.ReadWindow[2], STATUS_SUCCESS);
    EXPECT_EQ(result.IoctlWindow[0], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.IoctlWindow[1], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count(FindingKind::invalid_handle), 1u);
    EXPECT_EQ(count(FindingKind::use_of_deleted_object), 2u);
    EXPECT_EQ(count(FindingKind::wrong_object_type), 1u);
    // One null handle, two uses of a deleted object and one handle of the wrong kind make four.
    EXPECT_EQ(verifier::findings().size(), 4u) << verifier::describe(verifier::findings());
    // A deleted handle keeps only a few fields, yet its finding still names
    // the object as it was: the test driver's memory object of 4 bytes.
    for (const verifier::Finding& finding : verifier::findings()) {
        if (finding.kind == FindingKind::use_of_deleted_object) {
            // The pattern has to match the whole text. The address and serial vary from run to
            // run, but the type and the size of 4 bytes are fixed.
            EXPECT_THAT(finding.what,
                        ::testing::MatchesRegex("WDFMEMORY 0x[0-9a-f]+ #[0-9]+ \\(4 "
                                                "bytes\\) used after it was deleted"));
        }
    }
    // The findings so far were expected. Clearing them lets the last check speak for unload alone.
    verifier::clear();
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

// Each case stops at a different step: finding the file, finding its entry, matching the
// framework's name, and matching its version. The status tells these steps apart.
TEST_F(HostTest, ModulesThatCannotBindAreRefused) {
    struct Case {
        const char* name;
        std::string path;
        HostOptions options;
        NTSTATUS status;
    };
    HostOptions other_framework;
    other_framework.component = "WUDFx01000";
    HostOptions other_version;
    other_version.minor = 1;
    const std::vector<Case> cases = {
        {"no such file", module_path("no_such_module"), {}, kStatusDllNotFound},
        {"no entry",
         std::string(HIDCFU_MODULE_DIR) + "/libhidcfu_platform.so",
         {},
         kStatusEntrypointNotFound},
        {"another framework", module_path("wdf_test_good"), other_framework,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"another version", module_path("wdf_test_good"), other_version, STATUS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so a failed load cannot influence the next one.
        Host host(c.options);
        EXPECT_EQ(host.load(c.path), c.status);
        EXPECT_FALSE(host.loaded());
        EXPECT_FALSE(host.load_error().empty());
        // A host with no driver loaded must turn a device away with a status instead of calling
        // into a module that is not there.
        EXPECT_EQ(
            host.add_device(setup_for("ROOT\\TEST\\0", std::make_shared<RecordingLowerDevice>()))
                .status,
            STATUS_INVALID_DEVICE_STATE);
    }
    Host host;
    ASSERT_EQ(host.load(module_path("wdf_test_good")), STATUS_SUCCESS);
    // One host takes one driver. The second load is refused, and the check after it shows that the
    // first module stays loaded.
    EXPECT_EQ(host.load(module_path("wdf_test_good")), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(host.loaded());
    host.unload();
    EXPECT_TRUE(verifier::NoFindings());
}

// The product driver never unregisters its trace provider. A logger that
// outlives the module must not call its control callback once the code is
// unmapped: disabling it after unload would otherwise jump into nothing.
TEST_F(HostTest, UnloadDropsTheModulesTraceRegistration) {
    const GUID provider = DRIVER_TRACE_CONTROL_GUID;
    const auto is_provider = [&](const GUID& g) { return IsEqualGUID(g, provider); };
    // Declared outside the block below, so the session is still there after the host and its
    // module are gone.
    etw::Session logger;
    logger.enable(provider, TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
    {
        Host host;
        ASSERT_EQ(host.load(module_path("hidcfu_driver")), STATUS_SUCCESS);
        const auto live = etw::registered_providers();
        // Exactly one registration while the module is loaded. Without this check, finding none
        // after unload would prove nothing.
        ASSERT_EQ(std::count_if(live.begin(), live.end(), is_provider), 1);
        host.unload();
    }
    const auto left = etw::registered_providers();
    EXPECT_EQ(std::count_if(left.begin(), left.end(), is_provider), 0);
    logger.disable(provider); // would run the unmapped callback without the drop
    EXPECT_TRUE(verifier::NoFindings());
}

} // namespace
} // namespace hidcfu::wdf
