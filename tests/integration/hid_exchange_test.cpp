// Report exchange through the probe module over the real class driver, in
// virtual time: reads in time and too late, what a late report may touch,
// sends with and without a time-out, and the feature read.
#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/recording_device.h"
#include "platform/win32/faults.h"
#include "tests/support/hid_probe/probe_fixture.h"
#include "tests/support/send_record_print.h"

namespace hidcfu::testing {
namespace {

namespace faults = platform::faults;

constexpr ULONG kTimeoutMs = 5000;
constexpr ULONG kNoDestination = PROBE_DESTINATIONS;

// An offer response (report id 0x25, 17 bytes) whose bytes say which one it is.
Bytes response(std::uint8_t tag) {
    Bytes report(17);
    report[0] = 0x25;
    for (std::size_t i = 1; i < report.size(); ++i) {
        report[i] = static_cast<std::uint8_t>(tag + i);
    }
    return report;
}

// A destination of the probe after a read of `report`: the report's bytes,
// then the fill the read did not touch.
Bytes holding(const Bytes& report) {
    Bytes destination(PROBE_REPORT_MAX, PROBE_FILL);
    std::copy(report.begin(), report.end(), destination.begin());
    return destination;
}

const Bytes kUntouched(PROBE_REPORT_MAX, PROBE_FILL);

Bytes destination_of(const PROBE_READ_RESULT& result) {
    return Bytes(std::begin(result.Destination), std::end(result.Destination));
}

class HidExchangeTest : public HidProbeTest {
protected:
    void SetUp() override {
        HidProbeTest::SetUp();
        arrive(collection_descriptor(cfu_reports()));
        ASSERT_EQ(discover().Status, HIDP_STATUS_SUCCESS);
        objects = host().live_object_count();
    }
    void TearDown() override {
        // Every read, send and feature read deleted what it created.
        EXPECT_EQ(host().live_object_count(), objects);
        leave();
        HidProbeTest::TearDown();
    }

    std::size_t objects = 0;
};

TEST_F(HidExchangeTest, ReportInTimeIsCopiedWhole) {
    const Nanos start = platform::now();
    stack.device->send_input_at(start + ms(20), response(0x40));
    const auto result = read(0, 17, kTimeoutMs);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(result), holding(response(0x40)));
    EXPECT_EQ(platform::now(), start + ms(20)) << "the read returns when the report comes";
}

TEST_F(HidExchangeTest, ReportAlreadyBufferedIsReadAtOnce) {
    ASSERT_TRUE(stack.device->send_input(response(0x41)));
    const Nanos start = platform::now();
    const auto result = read(0, 17, kTimeoutMs);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(result), holding(response(0x41)));
    EXPECT_EQ(platform::now(), start);
}

// No report within the time-out: the read fails at exactly 5000 ms and its
// destination is untouched, then and after a late report arrived. The late
// report is the next read's, which gets it from the class driver's buffer;
// the read after that waits its own whole time-out, so no stale signal woke it.
TEST_F(HidExchangeTest, LateReportNeverReachesTheReadThatTimedOut) {
    const Nanos start = platform::now();
    stack.device->send_input_at(start + ms(6000), response(0x50));
    const auto timed_out = read(0, 17, kTimeoutMs);
    EXPECT_EQ(timed_out.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(destination_of(timed_out), kUntouched);

    run_for(ms(2000));
    EXPECT_EQ(destination_of(peek(0)), kUntouched) << "nothing wrote after the read returned";

    const auto next = read(1, 17, kTimeoutMs);
    EXPECT_EQ(next.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(next), holding(response(0x50)));
    EXPECT_EQ(platform::now(), start + ms(7000));

    const auto empty = read(2, 17, kTimeoutMs);
    EXPECT_EQ(empty.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(platform::now(), start + ms(12000));
    EXPECT_EQ(destination_of(empty), kUntouched);
}

// A read the class driver fails at once does not signal: the read fails only
// when its whole time-out has passed.
TEST_F(HidExchangeTest, ReadRefusedBelowFailsAfterTheWholeTimeOut) {
    faults::reset();
    faults::fail_nth("HidClass.Read", 1);
    const Nanos start = platform::now();
    const auto result = read(0, 17, kTimeoutMs);
    EXPECT_EQ(faults::injected(), 1u);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(destination_of(result), kUntouched);
}

TEST_F(HidExchangeTest, ShorterReportCopiesOnlyItsBytes) {
    ASSERT_TRUE(stack.device->send_input(response(0x42)));
    const auto result = read(0, 40, kTimeoutMs);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(result), holding(response(0x42)));
}

TEST_F(HidExchangeTest, ReadWithoutDestinationConsumesOneReport) {
    ASSERT_TRUE(stack.device->send_input(response(0x43)));
    ASSERT_TRUE(stack.device->send_input(response(0x44)));
    EXPECT_EQ(read(kNoDestination, 17, kTimeoutMs).Status, STATUS_SUCCESS);
    const auto second = read(0, 17, kTimeoutMs);
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(second), holding(response(0x44)));
}

// A read that gives up while its report is already on the way (here its wait
// fails) waits for the completion to finish and consumes the signal the
// completion left: the report may be in its destination, nothing writes there
// afterwards, and the next read waits for a report of its own.
TEST_F(HidExchangeTest, ReadGivingUpLeavesNoSignalForTheNextRead) {
    ASSERT_TRUE(stack.device->send_input(response(0x60)));
    faults::reset();
    faults::fail_nth("WaitForSingleObject", 1);
    const Nanos start = platform::now();
    const auto failed = read(0, 17, kTimeoutMs);
    EXPECT_EQ(faults::injected(), 1u);
    EXPECT_EQ(failed.Status, static_cast<NTSTATUS>(WAIT_FAILED));
    EXPECT_EQ(platform::now(), start) << "a failed wait gives up at once";
    // The class driver had the report, so the request completed before the
    // cancel: the read returned only after its completion had copied it.
    EXPECT_EQ(destination_of(failed), holding(response(0x60)));

    run_for(ms(10));
    EXPECT_EQ(destination_of(peek(0)), destination_of(failed));
    const Nanos quiet = platform::now();
    const auto next = read(1, 17, 1000);
    EXPECT_EQ(next.Status, STATUS_INVALID_DEVICE_STATE) << "woken by a stale signal";
    EXPECT_EQ(platform::now(), quiet + ms(1000));
    EXPECT_EQ(destination_of(next), kUntouched);
}

// The same give-up, but the wait that consumes the completion's signal fails
// too, so the signal outlives the read. The next read wakes on it at once
// with nothing delivered: it must keep its own time-out and fail at 1000 ms,
// not take the report that comes at 3000 ms as its own.
TEST_F(HidExchangeTest, LeftoverSignalDoesNotEndTheNextReadsWait) {
    ASSERT_TRUE(stack.device->send_input(response(0x62)));
    faults::reset();
    // The read's wait, then (after the wait for the completion's last act)
    // the wait that consumes the signal.
    faults::fail_nth("WaitForSingleObject", 1);
    faults::fail_nth("WaitForSingleObject", 3);
    EXPECT_EQ(read(0, 17, kTimeoutMs).Status, static_cast<NTSTATUS>(WAIT_FAILED));
    EXPECT_EQ(faults::injected(), 2u);
    faults::reset();

    const Nanos quiet = platform::now();
    stack.device->send_input_at(quiet + ms(3000), response(0x63));
    const auto next = read(1, 17, 1000);
    EXPECT_EQ(next.Status, STATUS_INVALID_DEVICE_STATE) << "woken by the leftover signal";
    EXPECT_EQ(platform::now(), quiet + ms(1000));
    EXPECT_EQ(destination_of(next), kUntouched);

    // The late report is still there for the read after.
    const auto after = read(2, 17, kTimeoutMs);
    EXPECT_EQ(after.Status, STATUS_SUCCESS);
    EXPECT_EQ(destination_of(after), holding(response(0x63)));
    EXPECT_EQ(platform::now(), quiet + ms(3000));
}

// A transport whose read-complete event could not be created fails every
// read at its wait, at once, after the request finished; one that lacks the
// event telling it a cancelled read is done does not start a read at all.
TEST_F(HidExchangeTest, TransportWithoutItsEventsFailsEveryReadAtOnce) {
    struct Row {
        std::uint64_t event; // which CreateEventW of the target's opening fails
        NTSTATUS status;
        bool request_sent;
    };
    const Row rows[] = {
        {1, static_cast<NTSTATUS>(WAIT_FAILED), true},
        {2, STATUS_INSUFFICIENT_RESOURCES, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "event " << row.event);
        ASSERT_EQ(control(IOCTL_PROBE_INITIALIZE), STATUS_SUCCESS);
        faults::reset();
        faults::fail_nth("CreateEventW", row.event);
        ASSERT_EQ(discover().Status, HIDP_STATUS_SUCCESS) << "discovery needs no event";
        ASSERT_EQ(faults::injected(), 1u);
        objects = host().live_object_count();

        const Nanos start = platform::now();
        const auto empty = read(0, 17, kTimeoutMs);
        EXPECT_EQ(empty.Status, row.status);
        EXPECT_EQ(platform::now(), start);
        EXPECT_EQ(destination_of(empty), kUntouched);

        // With a report waiting the read fails all the same; a request that
        // went down took the report and finished copying it before the read
        // returned.
        ASSERT_TRUE(stack.device->send_input(response(0x61)));
        const auto with_report = read(1, 17, kTimeoutMs);
        EXPECT_EQ(with_report.Status, row.status);
        EXPECT_EQ(platform::now(), start);
        EXPECT_EQ(destination_of(with_report),
                  row.request_sent ? holding(response(0x61)) : kUntouched);
        ASSERT_EQ(control(IOCTL_PROBE_REFILL), STATUS_SUCCESS);
    }
}

// Each failing step before the wait returns its own status, touches nothing
// and leaves no object behind (the fixture counts them).
TEST_F(HidExchangeTest, ReadThatCannotStartFailsAtOnce) {
    const char* sites[] = {"WdfRequestCreate", "WdfMemoryCreate", "WdfIoTargetFormatRequestForRead",
                           "WdfRequestSend"};
    for (const char* site : sites) {
        SCOPED_TRACE(site);
        faults::reset();
        faults::fail_nth(site, 1);
        const Nanos start = platform::now();
        const auto result = read(0, 17, kTimeoutMs);
        EXPECT_EQ(faults::injected(), 1u);
        EXPECT_LT(result.Status, 0);
        EXPECT_EQ(platform::now(), start);
        EXPECT_EQ(destination_of(result), kUntouched);
    }
    // None of them left a request or a signal behind: the next reads behave.
    faults::reset();
    ASSERT_TRUE(stack.device->send_input(response(0x45)));
    EXPECT_EQ(destination_of(read(1, 17, kTimeoutMs)), holding(response(0x45)));
    const Nanos quiet = platform::now();
    EXPECT_EQ(read(2, 17, 1000).Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(platform::now(), quiet + ms(1000));
}

TEST_F(HidExchangeTest, SendReachesTheDeviceWithOrWithoutTimeOut) {
    const Bytes offer(17, 0x25);
    EXPECT_EQ(send(offer, kTimeoutMs), STATUS_SUCCESS);
    EXPECT_EQ(send(offer, 0), STATUS_SUCCESS);
    const auto outputs = stack.device->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0], offer);
    EXPECT_EQ(outputs[1], offer);

    stack.device->set_output_status(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(send(offer, kTimeoutMs), STATUS_DEVICE_NOT_CONNECTED);
    // A report of the wrong length is the class driver's to refuse.
    stack.device->set_output_status(STATUS_SUCCESS);
    EXPECT_EQ(send(Bytes(16, 0x25), kTimeoutMs), STATUS_INVALID_BUFFER_SIZE);
}

// What each exchange asks of the framework, as the framework recorded it: the
// send is synchronous with a relative time-out in 100-ns units only when it
// has one, the feature read is synchronous and bounded like the exchanges of
// a transaction, and the input read is an asynchronous send with no options
// at all (its time-out is the worker's wait, not the framework's).
TEST_F(HidExchangeTest, EachExchangeSendsWithItsOwnOptions) {
    constexpr ULONG kSync = WDF_REQUEST_SEND_OPTION_SYNCHRONOUS;
    constexpr ULONG kSyncTimed =
        WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT;
    const Bytes offer(17, 0x25);
    Bytes buffer(PROBE_REPORT_MAX, 0);
    buffer[0] = 0x20;
    Bytes report(61, 0);
    report[0] = 0x20;
    stack.device->set_feature(report);
    const std::size_t before = host().sends(device_).size();
    ASSERT_EQ(send(offer, kTimeoutMs), STATUS_SUCCESS);
    ASSERT_EQ(send(offer, 0), STATUS_SUCCESS);
    ASSERT_EQ(send(offer, 500'000), STATUS_SUCCESS);
    ASSERT_EQ(feature(buffer, 61).Status, STATUS_SUCCESS);
    ASSERT_TRUE(stack.device->send_input(response(0x48)));
    ASSERT_EQ(read(0, 17, kTimeoutMs).Status, STATUS_SUCCESS);

    const std::vector<wdf::SendRecord> expected = {
        {"WdfIoTargetSendIoctlSynchronously", wdf::IoType::device_control,
         IOCTL_HID_SET_OUTPUT_REPORT, true, kSyncTimed, -50'000'000},
        {"WdfIoTargetSendIoctlSynchronously", wdf::IoType::device_control,
         IOCTL_HID_SET_OUTPUT_REPORT, true, kSync, 0},
        // 500,000 ms is 5,000,000,000 units: past 32 bits, kept whole.
        {"WdfIoTargetSendIoctlSynchronously", wdf::IoType::device_control,
         IOCTL_HID_SET_OUTPUT_REPORT, true, kSyncTimed, -5'000'000'000},
        {"WdfIoTargetSendIoctlSynchronously", wdf::IoType::device_control, IOCTL_HID_GET_FEATURE,
         true, kSyncTimed, -50'000'000},
        {"WdfRequestSend", wdf::IoType::read, 0, false, 0, 0},
    };
    const auto sends = host().sends(device_);
    ASSERT_GE(sends.size(), before);
    EXPECT_EQ(std::vector(sends.begin() + static_cast<std::ptrdiff_t>(before), sends.end()),
              expected);
}

TEST_F(HidExchangeTest, FeatureReadSendsTheIdAndReturnsTheWholeReport) {
    Bytes report(61);
    report[0] = 0x20;
    for (std::size_t i = 1; i < report.size(); ++i) {
        report[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    stack.device->set_feature(report);

    Bytes buffer(PROBE_REPORT_MAX, 0x77);
    buffer[0] = 0x20;
    const auto result = feature(buffer, 61);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    Bytes expected = buffer;
    std::copy(report.begin(), report.end(), expected.begin());
    EXPECT_EQ(Bytes(std::begin(result.Buffer), std::end(result.Buffer)), expected);
    // What the request carried down is judged right below the filter (see
    // FeatureRequestLeavesWithTheIdAndZeros): the class driver hands its
    // device a buffer of its own, so the device never sees the driver's.
}

TEST_F(HidExchangeTest, FailedFeatureReadLeavesTheBufferAsItWas) {
    Bytes buffer(PROBE_REPORT_MAX, 0x77);
    buffer[0] = 0x20;
    // The device has no answer for the id.
    const auto refused = feature(buffer, 61);
    EXPECT_LT(refused.Status, 0);
    EXPECT_EQ(Bytes(std::begin(refused.Buffer), std::end(refused.Buffer)), buffer);

    faults::reset();
    faults::fail_nth("WdfMemoryCreate", 1);
    const auto no_memory = feature(buffer, 61);
    EXPECT_EQ(no_memory.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Bytes(std::begin(no_memory.Buffer), std::end(no_memory.Buffer)), buffer);
}

// A device slower than the time-out, below the real class driver: the class
// driver works with the device on a thread of its own, so the send and the
// feature read give up at exactly 5000 ms although the device takes 8000.
// What the device does after that reaches neither the caller's buffer nor
// the next exchange, which the class driver serves once the device is free.
TEST_F(HidExchangeTest, SlowDeviceFailsSendAndFeatureReadAtTheTimeOut) {
    constexpr Nanos kDeviceTakes = ms(8000);
    stack.device->set_output_handler(
        [](std::span<const std::uint8_t>) { platform::sleep_for(kDeviceTakes); });
    Nanos start = platform::now();
    EXPECT_EQ(send(Bytes(17, 0x25), kTimeoutMs), STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::now(), start + ms(5000));
    run_for(kDeviceTakes - ms(5000));
    EXPECT_EQ(stack.device->outputs().size(), 1u);
    stack.device->set_output_handler({});

    stack.device->set_feature_handler([](std::span<std::uint8_t> report) {
        platform::sleep_for(kDeviceTakes);
        std::fill(report.begin() + 1, report.end(), std::uint8_t{0x5A});
        return STATUS_SUCCESS;
    });
    Bytes buffer(PROBE_REPORT_MAX, 0x77);
    buffer[0] = 0x20;
    start = platform::now();
    const auto slow = feature(buffer, 61);
    EXPECT_EQ(slow.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(Bytes(std::begin(slow.Buffer), std::end(slow.Buffer)), buffer);

    // The device is still busy with the abandoned read: the next send waits
    // for it, then goes down and succeeds well inside its own time-out.
    EXPECT_EQ(send(Bytes(17, 0x25), kTimeoutMs), STATUS_SUCCESS);
    EXPECT_EQ(platform::now(), start + kDeviceTakes);
    EXPECT_EQ(stack.device->outputs().size(), 2u);
}

// Reports arriving at the very moment of the time-out, many times over with
// random offsets around it: whatever the read returns, nothing writes into
// its destination after it returned, a report is never lost to a stale
// signal, and every read deleted its objects (the fixture counts them). Run
// under the tsan preset as well.
TEST_F(HidExchangeTest, ReportsRacingTheTimeOutNeverWriteLateOrWakeTheNextRead) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> offset_us(-2000, 2000);

    constexpr int kRounds = 150;
    int in_time = 0;
    int timed_out = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const auto tag = static_cast<std::uint8_t>(round);
        const ULONG destination = static_cast<ULONG>(round % PROBE_DESTINATIONS);
        const Nanos start = platform::now();
        // Most rounds land exactly on the deadline, the rest just around it.
        const Nanos offset = (round % 3 == 0) ? 0 : offset_us(random) * 1000;
        stack.device->send_input_at(start + ms(kTimeoutMs) + offset, response(tag));

        const auto result = read(destination, 17, kTimeoutMs);
        const Bytes returned = destination_of(result);
        if (result.Status == STATUS_SUCCESS) {
            ++in_time;
            EXPECT_EQ(returned, holding(response(tag)));
        } else {
            ++timed_out;
            EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE);
            // Untouched, or the report that completed in the moment of the time-out.
            EXPECT_TRUE(returned == kUntouched || returned == holding(response(tag)));
        }
        const Nanos returned_at = platform::now();
        EXPECT_LE(returned_at, start + ms(kTimeoutMs));

        run_for(ms(10));
        EXPECT_EQ(destination_of(peek(destination)), returned) << "written after the read";

        // Whatever the round's report did not deliver waits in the class
        // driver's buffer for the next read; nothing else may wake it.
        const auto drain = read(kNoDestination, 17, 100);
        if (drain.Status == STATUS_SUCCESS) {
            EXPECT_TRUE(result.Status != STATUS_SUCCESS) << "a report was read twice";
        }
        if (result.Status != STATUS_SUCCESS && returned == kUntouched) {
            EXPECT_EQ(drain.Status, STATUS_SUCCESS) << "the round's report was lost";
        }
        const Nanos quiet = platform::now();
        const auto silent = read(kNoDestination, 17, 100);
        EXPECT_EQ(silent.Status, STATUS_INVALID_DEVICE_STATE) << "woken without a report";
        EXPECT_EQ(platform::now(), quiet + ms(100));
        // Refill the destination for the round that uses it next.
        ASSERT_EQ(control(IOCTL_PROBE_REFILL), STATUS_SUCCESS);
    }
    EXPECT_EQ(in_time + timed_out, kRounds);
}

// Over a lower driver that keeps the send and the feature read pending until
// it is told otherwise: the time-outs the link asks the framework for.
class HidHeldExchangeTest : public HidProbeTest {
protected:
    void SetUp() override {
        HidProbeTest::SetUp();
        lower = std::make_shared<wdf::RecordingLowerDevice>();
        lower->hold_when([](const wdf::IoRequest& request) {
            return request.type() == wdf::IoType::read ||
                   request.ioctl_code() == IOCTL_HID_SET_OUTPUT_REPORT ||
                   request.ioctl_code() == IOCTL_HID_GET_FEATURE;
        });
        arrive_over(lower);
        // No collection below, but the target is open and the events exist.
        ASSERT_EQ(discover().Status, STATUS_UNSUCCESSFUL);
    }
    void TearDown() override {
        leave();
        HidProbeTest::TearDown();
    }

    std::shared_ptr<wdf::RecordingLowerDevice> lower;
};

// The feature request's buffer as it leaves the filter, seen by the device
// right below it: the report id, then zeros where the caller's buffer holds
// other bytes; the answer comes back into the caller's buffer whole.
TEST_F(HidHeldExchangeTest, FeatureRequestLeavesWithTheIdAndZeros) {
    Bytes carried;
    Bytes answer(61);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    lower->hold_when([](const wdf::IoRequest&) { return false; });
    lower->set_responder([&](wdf::IoRequest& request) {
        if (request.ioctl_code() != IOCTL_HID_GET_FEATURE) {
            request.complete(STATUS_NOT_SUPPORTED);
            return;
        }
        carried.assign(request.output().begin(), request.output().end());
        std::copy(answer.begin(), answer.end(), request.output().begin());
        request.complete(STATUS_SUCCESS, answer.size());
    });
    Bytes buffer(PROBE_REPORT_MAX, 0x77);
    buffer[0] = 0x20;
    const auto result = feature(buffer, 61);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    Bytes sent(61, 0);
    sent[0] = 0x20;
    EXPECT_EQ(carried, sent);
    Bytes expected = buffer;
    std::copy(answer.begin(), answer.end(), expected.begin());
    EXPECT_EQ(Bytes(std::begin(result.Buffer), std::end(result.Buffer)), expected);
}

TEST_F(HidHeldExchangeTest, SendGivesUpAtItsTimeOut) {
    const Nanos start = platform::now();
    EXPECT_EQ(send(Bytes(17, 0x25), kTimeoutMs), STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(lower->held_count(), 0u) << "the framework cancelled the report";
}

// The time-out is relative to the send, not a moment of the clock: late in
// a run it still gives the whole time. And milliseconds become 100-ns units
// in 64 bits: 500,000 ms is 5,000,000,000 units, past 32 bits.
TEST_F(HidHeldExchangeTest, SendTimeOutIsRelativeAndKeepsLargeValuesWhole) {
    run_for(ms(60'000));
    for (const ULONG timeout : {kTimeoutMs, 500'000u}) {
        SCOPED_TRACE(timeout);
        const Nanos start = platform::now();
        EXPECT_EQ(send(Bytes(17, 0x25), timeout), STATUS_IO_TIMEOUT);
        EXPECT_EQ(platform::now(), start + ms(timeout));
        EXPECT_EQ(lower->held_count(), 0u);
    }
}

TEST_F(HidHeldExchangeTest, SendWithoutTimeOutWaitsAsLongAsTheDevice) {
    const Nanos start = platform::now();
    auto device = platform::spawn_thread([&] {
        platform::sleep_until(start + ms(8000));
        EXPECT_TRUE(lower->complete_held(STATUS_SUCCESS));
    });
    EXPECT_EQ(send(Bytes(17, 0x25), 0), STATUS_SUCCESS);
    EXPECT_EQ(platform::now(), start + ms(8000));
    platform::join_thread(device);
}

// A device that never answers a feature read cannot hold the worker, and
// with it the device's removal, for ever.
TEST_F(HidHeldExchangeTest, FeatureReadIsBoundedByTheExchangeTimeOut) {
    Bytes buffer(PROBE_REPORT_MAX, 0x77);
    buffer[0] = 0x20;
    const Nanos start = platform::now();
    const auto result = feature(buffer, 61);
    EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(Bytes(std::begin(result.Buffer), std::end(result.Buffer)), buffer);
    EXPECT_EQ(lower->held_count(), 0u);
}

// The class driver holds a read until it is cancelled: a read with no report
// cancels it at its time-out and waits for it to finish.
TEST_F(HidHeldExchangeTest, ReadCancelsItsRequestAtTheTimeOut) {
    const Nanos start = platform::now();
    const auto result = read(0, 17, kTimeoutMs);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(platform::now(), start + ms(5000));
    EXPECT_EQ(lower->held_count(), 0u);
}

} // namespace
} // namespace hidcfu::testing
