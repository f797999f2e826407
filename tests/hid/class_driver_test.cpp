// The HID class driver as the filter meets it: collection ioctls, feature and
// output reports, per-open input queues and their reads, cancellation, and the
// start / stop / close hand-overs. Most tests run over a small scripted
// device; the last ones over the simulated CFU device. Virtual time throughout.
#include "platform/hid/class_driver.h"

#include <gtest/gtest.h>

#include <hidclass.h>
#include <hidpi.h>
#include <ntstatus.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/firmware_versions.h"
#include "hid_test_support.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/wdf/verifier_gtest.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "tests/sim/device_fixture.h"

namespace hidcfu::hid {
namespace {

using platform::kNanosPerMilli;
using platform::Nanos;
using testing_support::Bytes;
using wdf::FileId;
using wdf::IoRequest;
using wdf::IoType;

// Default CFU layout: feature 0x20 (61 bytes), inputs 0x25 and 0x22
// (17 bytes), outputs 0x25 (17 bytes) and 0x20 (61 bytes).
const CfuReportLayout kLayout{};

// A device that answers as a test tells it and remembers what it was given.
class ScriptedDevice final : public Minidriver {
public:
    explicit ScriptedDevice(Bytes descriptor) : descriptor_(std::move(descriptor)) {}

    // These are the vendor, product and version numbers that the collection information must
    // repeat.
    DeviceAttributes attributes() const override { return {0x1209, 0x0001, 0x0107}; }
    std::vector<std::uint8_t> report_descriptor() const override { return descriptor_; }

    // Records the request as it arrived and then answers in place. Success leaves byte 0, the
    // report id, alone and fills byte i with 0x40 + i, so byte 60 becomes 0x7C. Failure leaves one
    // byte changed in the middle, which lets a test see whether a half-written answer reaches the
    // caller.
    NTSTATUS get_feature(std::span<std::uint8_t> report) override {
        // The delay runs before the mutex is taken, so a test can still look at the recorded calls
        // while the device is busy.
        platform::sleep_for(feature_latency_);
        std::lock_guard lock(mutex_);
        feature_requests_.emplace_back(report.begin(), report.end());
        if (!NT_SUCCESS(feature_status_)) {
            report[report.size() / 2] = 0xEE; // a device that fails half way
            return feature_status_;
        }
        for (std::size_t i = 1; i < report.size(); ++i) {
            report[i] = static_cast<std::uint8_t>(0x40 + i);
        }
        return STATUS_SUCCESS;
    }

    // The report is recorded even when the status to return is a failure, so outputs() counts
    // calls that reached the device, not calls that succeeded.
    NTSTATUS set_output_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(mutex_);
        outputs_.emplace_back(report.begin(), report.end());
        // Kept in step with outputs_: entry i of both lists belongs to the same call.
        output_threads_.push_back(std::this_thread::get_id());
        return output_status_;
    }
    bool takes_output_reports_at_once() const override { return at_once_; }
    // Goes through set_output_report, so both routes leave the same record; that call takes
    // mutex_, which therefore must not be held here. No time in the result means the report is
    // finished on return, while a time says when the bus will be done with it.
    OutputReportTaken take_output_report(std::span<const std::uint8_t> report) override {
        const NTSTATUS status = set_output_report(report);
        if (bus_time_ == 0) {
            return {status, std::nullopt};
        }
        return {status, platform::now() + bus_time_};
    }

    // A null sink means detached; attached(), awaited() and send() all test for it.
    void attach(InputReportSink* sink) override {
        std::lock_guard lock(mutex_);
        sink_ = sink;
    }

    // Sends one input report up from the calling thread, as the device's
    // own thread would. False when nobody is attached.
    bool send(const Bytes& report) {
        InputReportSink* sink = nullptr;
        {
            // The sink is copied under the lock and called after it is released. The mutex is not
            // recursive, so a call from the sink back into this device would otherwise deadlock.
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink == nullptr) {
            return false;
        }
        sink->input_report(report);
        return true;
    }

    // Reports the device has due and has not sent yet: the next read takes
    // them up, on its own thread.
    // `asks` reads go by first: the report falls due while the read after
    // them is on its way.
    void hold(const Bytes& report, int asks = 0) {
        // The count of reads to let pass belongs to the whole list of due reports, and the latest
        // call sets it for all of them.
        std::lock_guard lock(mutex_);
        due_.push_back(report);
        asks_before_due_ = asks;
    }
    // Called by the class driver on the reading thread. It lets the agreed number of calls go by,
    // then sends everything due in the order it was held.
    void deliver_due_reports() override {
        std::vector<Bytes> due;
        {
            std::lock_guard lock(mutex_);
            // With a count of 1, the first call brings it to 0 and sends nothing, and the second
            // call delivers.
            if (asks_before_due_ > 0) {
                --asks_before_due_;
                return;
            }
            // The swap empties the list, so a report is sent once, and it lets the sending happen
            // after the lock is released: send() takes the same mutex.
            due.swap(due_);
        }
        for (const Bytes& report : due) {
            send(report);
        }
    }
    // What the class driver says when asked whether a read waits.
    bool awaited() {
        // Here the sink is called with mutex_ held, unlike in send(), so the sink's awaited() must
        // not call back into this device.
        std::lock_guard lock(mutex_);
        return sink_ != nullptr && sink_->awaited();
    }

    void fail_features(NTSTATUS status) { feature_status_ = status; }
    // Set before the device is in use.
    void delay_features(Nanos latency) { feature_latency_ = latency; }
    void fail_outputs(NTSTATUS status) { output_status_ = status; }
    void take_outputs_at_once() { at_once_ = true; }
    // A device on a bus: it takes each report at once, and the bus carries
    // it for this long after. Set before the device is in use.
    void hold_the_bus_for(Nanos time) { bus_time_ = time; }
    // Returns a copy made under the lock, so a test can index the list while other threads go on
    // adding to the original.
    std::vector<std::thread::id> output_threads() {
        std::lock_guard lock(mutex_);
        return output_threads_;
    }
    std::vector<Bytes> feature_requests() {
        std::lock_guard lock(mutex_);
        return feature_requests_;
    }
    std::vector<Bytes> outputs() {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    bool attached() {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    }

private:
    // Fixed at construction; a test that needs another descriptor builds a new device through
    // start_over.
    const Bytes descriptor_;
    std::mutex mutex_;
    InputReportSink* sink_ = nullptr;
    NTSTATUS feature_status_ = STATUS_SUCCESS;
    Nanos feature_latency_ = 0;
    NTSTATUS output_status_ = STATUS_SUCCESS;
    bool at_once_ = false;
    // Zero stands for no bus at all: take_output_report then reports the send as finished at once.
    Nanos bus_time_ = 0;
    std::vector<Bytes> feature_requests_;
    std::vector<Bytes> outputs_;
    std::vector<std::thread::id> output_threads_;
    std::vector<Bytes> due_;
    int asks_before_due_ = 0;
};

// An input report of the offer-response channel whose body says `tag`.
Bytes response(std::uint8_t tag, std::uint8_t id = kLayout.offer_response_id) {
    // The body is filled with the tag first and the id then replaces byte 0, so response(1) is the
    // id followed by sixteen bytes of 1. Comparing whole reports thus also catches a damaged or
    // shifted body.
    Bytes report(17, tag);
    report[0] = id;
    return report;
}

// One request with buffers of its own that outlive it, and where it ended.
struct Sent {
    // The request and its buffers are held through shared pointers, so returning or copying a Sent
    // doesn't move the bytes the request works on, and all copies see the same outcome.
    std::shared_ptr<IoRequest> request;
    std::shared_ptr<Bytes> input;
    std::shared_ptr<Bytes> output;
    // Filled in by the completion callback, which may run on another thread. It is an object of
    // its own so that the callback can share it without holding the Sent.
    struct Completion {
        std::thread::id thread;
        bool done = false; // world lock
        platform::WaitList list;
    };
    std::shared_ptr<Completion> completion;

    NTSTATUS status() const { return request->status(); }
    ULONG_PTR information() const { return request->information(); }
    // The callback writes the thread id under the world lock, so it is read under that lock too.
    // Before completion this is the default id, which equals no running thread's.
    std::thread::id completed_on() const {
        auto world = platform::lock_world();
        return completion->thread;
    }
    // Waits in platform time until the request completes or `deadline`.
    bool wait(Nanos deadline) const {
        // The deadline is an absolute platform time, not a duration. Blocking must let go of the
        // world lock while it waits, since the completion callback needs that lock to set done;
        // the loop checks the flag again after each wake-up.
        auto world = platform::lock_world();
        while (!completion->done) {
            // A false result means the deadline came. The flag is still read once more, because
            // the completion may have happened at that same moment.
            if (!platform::block(world, completion->list, deadline)) {
                return completion->done;
            }
        }
        return true;
    }
    // Cuts the buffer to the length the request reported, so the fill bytes behind a shorter
    // report don't count as delivered.
    Bytes delivered() const {
        return Bytes(output->begin(),
                     output->begin() + static_cast<std::ptrdiff_t>(request->information()));
    }
};

// Builds a request without sending it, which lets a test write a report id into the buffer or
// cancel it first. The output is filled with 0xCC by default, so bytes nobody wrote can be told
// from zeros the driver wrote.
Sent make_request(IoType type, ULONG code, Bytes input, std::size_t output_size, FileId file,
                  std::uint8_t fill = 0xCC) {
    Sent sent;
    sent.input = std::make_shared<Bytes>(std::move(input));
    sent.output = std::make_shared<Bytes>(output_size, fill);
    sent.completion = std::make_shared<Sent::Completion>();
    IoRequest::Params params;
    params.type = type;
    params.ioctl_code = code;
    // The request works on the buffers held by the Sent, so these have to exist before the
    // parameters are set; results are later read straight from sent.output.
    params.input = *sent.input;
    params.output = *sent.output;
    params.file = file;
    params.origin = "class driver test";
    auto completion = sent.completion;
    // The callback captures the completion record and not the Sent. A captured Sent would own the
    // request that owns the callback, and that cycle would never be freed.
    sent.request = IoRequest::create(std::move(params), [completion](IoRequest&) {
        auto world = platform::lock_world();
        // The thread is stored before done is set, and both under one lock, so whoever sees done
        // also sees the right thread.
        completion->thread = std::this_thread::get_id();
        completion->done = true;
        completion->list.wake_all();
    });
    return sent;
}

// Gives each test a started class driver over a fresh ScriptedDevice with kFile open. The members
// are public because the fault table's lambdas call the helpers through a ClassDriverTest
// reference, which protected members would not allow from a derived test.
class ClassDriverTest : public ::testing::Test {
public:
    // Several tests compare platform::now() with absolute times such as 800 ms, so the clock must
    // start afresh for each test. Faults are cleared before the driver starts, because starting
    // and opening have fault sites of their own.
    void SetUp() override {
        platform::reset_clock(platform::ClockMode::virtual_time);
        platform::faults::reset();
        start_over(build_cfu_descriptor());
    }
    // The driver goes first, while the device and verifier_ still exist, so anything it ends on
    // its way out happens before those are destroyed.
    void TearDown() override {
        driver_.reset();
        platform::faults::reset();
    }

    // Replaces device and driver together; settings and recorded calls of the old device are gone
    // afterwards. The old driver is destroyed before its device is let go.
    void start_over(Bytes descriptor) {
        driver_.reset();
        device_ = std::make_shared<ScriptedDevice>(std::move(descriptor));
        driver_ = std::make_unique<ClassDriver>(device_);
        ASSERT_EQ(driver_->start(), STATUS_SUCCESS) << driver_->start_error();
        ASSERT_EQ(driver_->open(kFile), STATUS_SUCCESS);
    }

    // Everything but a read completes without the device having to send
    // anything; feature reads and output reports on the device-call thread.
    Sent send(IoType type, ULONG code, Bytes input, std::size_t output_size, FileId file = kFile) {
        // A read is returned as it stands after dispatch, since with an empty queue it stays
        // pending until the device sends something. Waiting for it here would run out the whole of
        // kPatience. Callers must check is_completed() where that matters.
        Sent sent = make_request(type, code, std::move(input), output_size, file);
        driver_->dispatch(sent.request);
        if (type != IoType::read) {
            EXPECT_TRUE(sent.wait(platform::now() + kPatience));
        }
        return sent;
    }
    Sent ioctl(ULONG code, Bytes input, std::size_t output_size, FileId file = kFile) {
        return send(IoType::device_control, code, std::move(input), output_size, file);
    }
    // The default size of 17 is the longest input report of the default layout, id included. A
    // smaller buffer is refused even if the next report would fit.
    Sent read(FileId file = kFile, std::size_t size = 17) {
        return send(IoType::read, 0, {}, size, file);
    }
    Sent get_feature(std::uint8_t id, std::size_t size) {
        // The report id travels in the first byte of the output buffer, so it has to be written
        // before dispatch. An empty buffer has no such byte, and the driver must refuse it without
        // reading one.
        Sent sent = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, size, kFile);
        if (size != 0) {
            (*sent.output)[0] = id;
        }
        driver_->dispatch(sent.request);
        EXPECT_TRUE(sent.wait(platform::now() + kPatience));
        return sent;
    }
    // The count travels as the raw bytes of a ULONG, so values outside the allowed range can be
    // sent unchanged.
    Sent set_buffers(ULONG count, FileId file = kFile) {
        Bytes input(sizeof count);
        std::memcpy(input.data(), &count, sizeof count);
        return ioctl(IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS, input, 0, file);
    }
    // Asks through the ioctl and not through the driver object, so the answer is what a caller of
    // the collection would see.
    ULONG buffers(FileId file = kFile) {
        const Sent sent = ioctl(IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS, {}, sizeof(ULONG), file);
        EXPECT_EQ(sent.status(), STATUS_SUCCESS);
        ULONG count = 0;
        std::memcpy(&count, sent.output->data(), sizeof count);
        return count;
    }

    static constexpr FileId kFile = 7;
    // One minute of virtual time. It is far beyond the delays the tests set, so reaching it means
    // that the request was never completed.
    static constexpr Nanos kPatience = 60'000 * kNanosPerMilli;
    // Declared before the device and the driver, so it is constructed first and destroyed last.
    wdf::verifier::CleanVerifier verifier_;
    // Shared with the driver, so tests can still look at the recorded calls after the driver has
    // stopped.
    std::shared_ptr<ScriptedDevice> device_;
    std::unique_ptr<ClassDriver> driver_;
};

// ---------------------------------------------------------------------------
// Collection

TEST_F(ClassDriverTest, CollectionInformationNamesTheDeviceAndThePreparsedSize) {
    const Sent info = ioctl(IOCTL_HID_GET_COLLECTION_INFORMATION, {}, 64);
    ASSERT_EQ(info.status(), STATUS_SUCCESS);
    // The buffer was larger than needed; the request must report the size of the structure and not
    // the 64 bytes offered.
    ASSERT_EQ(info.information(), sizeof(HID_COLLECTION_INFORMATION));
    HID_COLLECTION_INFORMATION record{};
    // Copied out because a byte vector makes no promise about the structure's alignment.
    std::memcpy(&record, info.output->data(), sizeof record);
    // The expected data is built from the same descriptor outside the class driver, so the
    // comparison doesn't check the driver against itself.
    const Bytes expected = testing_support::preparsed_for(build_cfu_descriptor());
    EXPECT_EQ(record.DescriptorSize, expected.size());
    EXPECT_EQ(record.Polled, FALSE);
    EXPECT_EQ(record.VendorID, 0x1209);
    EXPECT_EQ(record.ProductID, 0x0001);
    EXPECT_EQ(record.VersionNumber, 0x0107);

    // The size from the first answer is used for the second request, as a caller would do it, so a
    // wrong DescriptorSize fails here as well.
    const Sent descriptor = ioctl(IOCTL_HID_GET_COLLECTION_DESCRIPTOR, {}, record.DescriptorSize);
    ASSERT_EQ(descriptor.status(), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.delivered(), expected);
    Bytes blob = descriptor.delivered();
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(testing_support::as_preparsed(blob), &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.UsagePage, kLayout.usage_page);
    // 60 data bytes plus the report id.
    EXPECT_EQ(caps.FeatureReportByteLength, 61);
}

TEST_F(ClassDriverTest, CollectionBuffersThatCannotHoldTheAnswerAreRefusedUntouched) {
    // Taken from the running driver, so the one-byte-short and the nine-bytes-over cases stay
    // right if the descriptor changes.
    const std::size_t size = driver_->preparsed_data().size();
    struct Case {
        const char* name;
        ULONG code;
        std::size_t output;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"information, one byte short", IOCTL_HID_GET_COLLECTION_INFORMATION,
         sizeof(HID_COLLECTION_INFORMATION) - 1, STATUS_INVALID_BUFFER_SIZE, 0},
        {"information, no buffer", IOCTL_HID_GET_COLLECTION_INFORMATION, 0,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"descriptor, one byte short", IOCTL_HID_GET_COLLECTION_DESCRIPTOR, size - 1,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"descriptor, no buffer", IOCTL_HID_GET_COLLECTION_DESCRIPTOR, 0,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"descriptor, room to spare", IOCTL_HID_GET_COLLECTION_DESCRIPTOR, size + 9, STATUS_SUCCESS,
         size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = ioctl(c.code, {}, c.output);
        EXPECT_EQ(sent.status(), c.status);
        EXPECT_EQ(sent.information(), c.information);
        if (!NT_SUCCESS(c.status)) {
            // The whole buffer must still hold its fill: a refused request may not leave a partial
            // answer behind.
            EXPECT_EQ(*sent.output, Bytes(c.output, 0xCC));
        } else {
            // On success the nine bytes past the data must be untouched, although the caller
            // offered them.
            EXPECT_EQ(
                Bytes(sent.output->begin() + static_cast<std::ptrdiff_t>(size), sent.output->end()),
                Bytes(9, 0xCC));
        }
    }
}

// ---------------------------------------------------------------------------
// Feature and output reports

TEST_F(ClassDriverTest, FeatureReadsPassOnlyWellFormedRequestsToTheDevice) {
    // Size is judged against the declared report, so 64 bytes are accepted and 61 reported. A
    // 60-byte buffer fails for its size although the id is valid, and an id declared for input
    // reports alone counts as unknown for a feature read.
    struct Case {
        const char* name;
        std::uint8_t id;
        std::size_t size;
        NTSTATUS status;
        ULONG_PTR information;
        bool reaches_device;
    } cases[] = {
        {"version report", kLayout.version_id, 61, STATUS_SUCCESS, 61, true},
        {"buffer with room to spare", kLayout.version_id, 64, STATUS_SUCCESS, 61, true},
        {"one byte short", kLayout.version_id, 60, STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"no buffer", 0, 0, STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"undeclared id", 0x77, 61, STATUS_INVALID_PARAMETER, 0, false},
        {"an input report's id", kLayout.content_response_id, 61, STATUS_INVALID_PARAMETER, 0,
         false},
        {"id 0 in a collection with ids", 0, 61, STATUS_INVALID_PARAMETER, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of requests grows through the loop, so each case compares with the count before
        // it.
        const std::size_t before = device_->feature_requests().size();
        const Sent sent = get_feature(c.id, c.size);
        EXPECT_EQ(sent.status(), c.status);
        EXPECT_EQ(sent.information(), c.information);
        const auto requests = device_->feature_requests();
        // Fatal on a mismatch, because the checks below read the last entry and would otherwise
        // look at an earlier case's request.
        ASSERT_EQ(requests.size(), before + (c.reaches_device ? 1 : 0));
        if (c.reaches_device) {
            // The device sees exactly the report: id, then zeros.
            Bytes expected(61, 0);
            expected[0] = c.id;
            EXPECT_EQ(requests.back(), expected);
            EXPECT_EQ((*sent.output)[0], c.id);
            // Byte 60 is the last of the report and holds 0x7C, which shows that the answer was
            // copied to its full length.
            EXPECT_EQ((*sent.output)[60], 0x40 + 60);
            if (c.size > 61) {
                EXPECT_EQ((*sent.output)[61], 0xCC); // past the report: left alone
            }
        } else if (c.size != 0) {
            // The id was written by the caller before dispatch, so an untouched buffer is that id
            // followed by the fill.
            Bytes untouched(c.size, 0xCC);
            untouched[0] = c.id;
            EXPECT_EQ(*sent.output, untouched);
        }
    }
}

TEST_F(ClassDriverTest, AFailedFeatureReadLeavesTheBufferAsItWas) {
    // The device now writes 0xEE into the middle of its report, at index 61 / 2 = 30, before it
    // returns the error. The caller's buffer can stay as it was only if the device works on a
    // copy.
    device_->fail_features(STATUS_DEVICE_NOT_CONNECTED);
    const Sent sent = get_feature(kLayout.version_id, 61);
    EXPECT_EQ(sent.status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sent.information(), 0u);
    Bytes untouched(61, 0xCC);
    untouched[0] = kLayout.version_id;
    EXPECT_EQ(*sent.output, untouched); // the device's half-written byte stays its own
}

// A slow device holds neither the sender nor a time-out: the request waits
// on the device-call thread and a cancellation ends it at once.
TEST_F(ClassDriverTest, ASlowFeatureReadCanBeCancelledWhileTheDeviceWorks) {
    device_->delay_features(800 * kNanosPerMilli);
    Sent slow = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, 61, kFile);
    (*slow.output)[0] = kLayout.version_id;
    driver_->dispatch(slow.request);
    EXPECT_FALSE(slow.request->is_completed()) << "dispatch does not wait for the device";
    // The clock started at 0, so this leaves the request waiting at 300 ms with 500 ms of the
    // device's work still to go.
    ASSERT_FALSE(slow.wait(300 * kNanosPerMilli));

    EXPECT_TRUE(slow.request->cancel());
    EXPECT_EQ(slow.status(), STATUS_CANCELLED);
    // Cancelling takes no virtual time: it doesn't wait for the device call to return.
    EXPECT_EQ(platform::now(), 300 * kNanosPerMilli);

    // The next read queues behind the one the device is still busy with.
    const Sent next = get_feature(kLayout.version_id, 61);
    // The cancelled call keeps the device busy until 800 ms, and this one needs another 800 ms
    // after that. Cancelling ends the request, not the work.
    EXPECT_EQ(platform::now(), 1600 * kNanosPerMilli);
    EXPECT_EQ(next.status(), STATUS_SUCCESS);
    EXPECT_NE(next.completed_on(), std::this_thread::get_id());
    Bytes untouched(61, 0xCC);
    untouched[0] = kLayout.version_id;
    EXPECT_EQ(*slow.output, untouched) << "the cancelled read's answer went nowhere";
    // Both calls reached the device; the first had already begun when it was cancelled.
    EXPECT_EQ(device_->feature_requests().size(), 2u);
}

// A sender whose time-out falls on the very moment the device answers: the
// request ends exactly once, and a cancelled one never gets the answer.
TEST_F(ClassDriverTest, AFeatureAnswerRacingATimeOutEndsTheRequestOnce) {
    // Rounds must not run into each other: a round starts with an idle device, because an answered
    // one ends with the device done and a cancelled one sleeps out the device's remaining time.
    device_->delay_features(100 * kNanosPerMilli);
    int answered = 0;
    int cancelled = 0;
    for (int round = 0; round < 500; ++round) {
        Sent sent = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, 61, kFile);
        (*sent.output)[0] = kLayout.version_id;
        driver_->dispatch(sent.request);
        // Just before the answer, at its very moment, or just after it.
        const Nanos patience = 100 * kNanosPerMilli + (round % 3) - 1;
        // The deadline lies 1 ns before the answer, on it, or 1 ns after it, in turn. In the
        // middle case either side may win.
        if (!sent.wait(platform::now() + patience)) {
            // The result of cancel is not checked, since the answer may win between the time-out
            // and this call. The status read below tells which side ended the request.
            sent.request->cancel();
        }
        ASSERT_TRUE(sent.wait(platform::now() + kPatience));
        if (sent.status() == STATUS_SUCCESS) {
            ++answered;
            EXPECT_EQ((*sent.output)[60], 0x40 + 60);
        } else {
            // Success and cancellation are the two endings allowed; any other status stops the
            // test.
            ASSERT_EQ(sent.status(), STATUS_CANCELLED);
            ++cancelled;
            Bytes untouched(61, 0xCC);
            untouched[0] = kLayout.version_id;
            // Let the device finish: its answer must still go nowhere.
            platform::sleep_for(100 * kNanosPerMilli);
            EXPECT_EQ(*sent.output, untouched);
        }
    }
    EXPECT_EQ(answered + cancelled, 500);
    // Of 500 rounds, 167 time out just before the answer and must be cancelled, and 166 wait just
    // past it and must be answered. The rounds that tie may go either way, so 500 / 3 = 166 is a
    // lower bound for both.
    EXPECT_GE(answered, 500 / 3);
    EXPECT_GE(cancelled, 500 / 3);
}

TEST_F(ClassDriverTest, StopCancelsQueuedDeviceCallsAndLetsTheOneUnderWayFinish) {
    device_->delay_features(800 * kNanosPerMilli);
    Sent busy = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, 61, kFile);
    (*busy.output)[0] = kLayout.version_id;
    driver_->dispatch(busy.request);
    // An output report uses the same device-call thread as the feature read, so it waits behind
    // the busy call without reaching the device.
    Sent queued = make_request(IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT,
                               response(1, kLayout.offer_id), 0, kFile);
    driver_->dispatch(queued.request);
    // Lets 100 ms pass so that the feature read is under way in the device, and not merely queued,
    // when stop is called.
    ASSERT_FALSE(busy.wait(100 * kNanosPerMilli));

    driver_->stop();
    // The call under way can't be interrupted, so stop returns at 800 ms, when the device does.
    EXPECT_EQ(platform::now(), 800 * kNanosPerMilli) << "stop waited for the device";
    EXPECT_EQ(busy.status(), STATUS_SUCCESS);
    // stop must complete the queued request itself; left alone, it would never end, and its sender
    // would wait for ever.
    EXPECT_EQ(queued.status(), STATUS_CANCELLED);
    EXPECT_TRUE(device_->outputs().empty());
}

// A device that takes output reports at once is called on the sender's own
// thread, so the send is over before dispatch returns; one that may take time
// is called on the device-call thread. Either way the device is called one
// report at a time, in the order the reports came, and a send cancelled
// before it arrived never reaches the device.
TEST_F(ClassDriverTest, OutputReportsGoToADeviceThatTakesThemAtOnceOnTheSendersThreadInTurn) {
    // Builds a fresh request at each use, since a completed one can't be sent again.
    const auto output = [&] {
        return make_request(IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT,
                            response(1, kLayout.offer_id), 0, kFile);
    };
    const std::thread::id self = std::this_thread::get_id();

    Sent queued = output();
    driver_->dispatch(queued.request);
    ASSERT_TRUE(queued.wait(platform::now() + kPatience));
    EXPECT_EQ(queued.status(), STATUS_SUCCESS);
    ASSERT_EQ(device_->output_threads().size(), 1u);
    EXPECT_NE(device_->output_threads()[0], self) << "a device that may take time";

    // Switched while no call is under way; from here on the same kind of request takes the other
    // route.
    device_->take_outputs_at_once();
    Sent in_place = output();
    driver_->dispatch(in_place.request);
    // Checked straight after dispatch, without waiting, since completion inside dispatch is the
    // very thing being tested.
    EXPECT_TRUE(in_place.request->is_completed()) << "over before dispatch returned";
    EXPECT_EQ(in_place.status(), STATUS_SUCCESS);
    EXPECT_EQ(in_place.completed_on(), self);
    ASSERT_EQ(device_->output_threads().size(), 2u);
    EXPECT_EQ(device_->output_threads()[1], self);

    // Behind a feature read the device is still busy with, the report waits.
    device_->delay_features(800 * kNanosPerMilli);
    // Taking reports at once doesn't let them overtake: with the device inside a feature read, the
    // sender's thread may not call it and the report is queued.
    Sent busy = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, 61, kFile);
    (*busy.output)[0] = kLayout.version_id;
    driver_->dispatch(busy.request);
    Sent behind = output();
    driver_->dispatch(behind.request);
    EXPECT_FALSE(behind.request->is_completed());
    ASSERT_FALSE(behind.wait(100 * kNanosPerMilli));
    // The two recorded calls are the earlier sends; the waiting report has not reached the device.
    EXPECT_EQ(device_->outputs().size(), 2u) << "called while another call was under way";
    ASSERT_TRUE(behind.wait(platform::now() + kPatience));
    // The earlier sends took no virtual time, so the clock shows just the 800 ms of the feature
    // read.
    EXPECT_EQ(platform::now(), 800 * kNanosPerMilli);
    EXPECT_EQ(busy.status(), STATUS_SUCCESS);
    EXPECT_EQ(behind.status(), STATUS_SUCCESS);
    ASSERT_EQ(device_->output_threads().size(), 3u);
    // Once queued, the report goes out on the device-call thread, even though this device could
    // have taken it at once.
    EXPECT_NE(device_->output_threads()[2], self);

    Sent cancelled = output();
    // Cancelled before dispatch, so the driver must notice this on arrival, before it calls the
    // device.
    cancelled.request->cancel();
    driver_->dispatch(cancelled.request);
    EXPECT_EQ(cancelled.status(), STATUS_CANCELLED);
    EXPECT_EQ(device_->outputs().size(), 3u);
}

// A device on a bus takes the report on the sender's thread, but the send
// ends only when the bus is done with it, and the next report waits for the
// bus; a send cancelled meanwhile (its time-out) ends at once, the bus still
// busy behind it.
TEST_F(ClassDriverTest, ASendTakenInPlaceEndsWhenTheBusIsDoneOrWhenCancelled) {
    const auto output = [&] {
        return make_request(IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT,
                            response(1, kLayout.offer_id), 0, kFile);
    };
    const std::thread::id self = std::this_thread::get_id();
    const Nanos bus = 300 * kNanosPerMilli;
    device_->take_outputs_at_once();
    // From now on the device's answer names a finishing time 300 ms after the call, so being taken
    // and being finished are two separate moments.
    device_->hold_the_bus_for(bus);

    const Nanos start = platform::now();
    Sent first = output();
    driver_->dispatch(first.request);
    // The device has the report as soon as dispatch returns, although the request is still open.
    ASSERT_EQ(device_->output_threads().size(), 1u);
    EXPECT_EQ(device_->output_threads()[0], self) << "taken on the sender's thread";
    EXPECT_FALSE(first.request->is_completed());
    Sent second = output();
    // Sent while the bus is busy, so it can't be taken in place.
    driver_->dispatch(second.request);
    ASSERT_TRUE(first.wait(start + kPatience));
    EXPECT_EQ(platform::now(), start + bus);
    EXPECT_EQ(first.status(), STATUS_SUCCESS);
    // The sender's thread left dispatch long ago, so another thread has to complete the request
    // when the bus is done.
    EXPECT_NE(first.completed_on(), self);
    // The second waited for the bus and then went by the device-call thread.
    ASSERT_TRUE(second.wait(start + kPatience));
    ASSERT_EQ(device_->output_threads().size(), 2u);
    EXPECT_NE(device_->output_threads()[1], self);

    // By now the bus is free again, so the next send is taken in place and its 300 ms of bus time
    // begin at `again`.
    platform::sleep_for(kNanosPerMilli);
    const Nanos again = platform::now();
    Sent timed_out = output();
    driver_->dispatch(timed_out.request);
    // The report is already with the device before it is cancelled. The cancellation ends the wait
    // but can't take the report back.
    EXPECT_EQ(device_->outputs().size(), 3u);
    platform::sleep_for(100 * kNanosPerMilli);
    timed_out.request->cancel();
    EXPECT_EQ(timed_out.status(), STATUS_CANCELLED);
    Sent behind = output();
    // Sent 100 ms into the bus time of the cancelled report, so it has 200 ms left to wait.
    driver_->dispatch(behind.request);
    ASSERT_TRUE(behind.wait(again + kPatience));
    // The expected end is 300 ms after `again`. An earlier one would mean that the cancellation
    // freed the bus, and the report that waited adds no bus time of its own.
    EXPECT_EQ(platform::now(), again + bus) << "the bus was still carrying the cancelled one";
    EXPECT_EQ(behind.status(), STATUS_SUCCESS);
    EXPECT_EQ(device_->outputs().size(), 4u);
}

TEST_F(ClassDriverTest, OutputReportsMustBeExactlyTheDeclaredLength) {
    // Unlike a feature buffer, an output report may not have room to spare: one byte more is
    // refused like one byte less. The length is held against the report the id names, so 61 bytes
    // are right for content and wrong for an offer. An empty report has no id to look up and fails
    // for its size.
    struct Case {
        const char* name;
        IoType type;
        Bytes report;
        NTSTATUS status;
    } cases[] = {
        {"offer", IoType::device_control, response(1, kLayout.offer_id), STATUS_SUCCESS},
        {"content", IoType::device_control, Bytes(61, kLayout.content_id), STATUS_SUCCESS},
        {"offer by write", IoType::write, response(2, kLayout.offer_id), STATUS_SUCCESS},
        {"offer one short", IoType::device_control, Bytes(16, kLayout.offer_id),
         STATUS_INVALID_BUFFER_SIZE},
        {"offer one long", IoType::device_control, Bytes(18, kLayout.offer_id),
         STATUS_INVALID_BUFFER_SIZE},
        {"offer at the content length", IoType::device_control, Bytes(61, kLayout.offer_id),
         STATUS_INVALID_BUFFER_SIZE},
        {"input-only id", IoType::device_control, Bytes(17, kLayout.content_response_id),
         STATUS_INVALID_PARAMETER},
        {"undeclared id", IoType::write, Bytes(17, 0x77), STATUS_INVALID_PARAMETER},
        {"empty", IoType::device_control, {}, STATUS_INVALID_BUFFER_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused reports must not reach the device, which shows as an unchanged count.
        const std::size_t before = device_->outputs().size();
        const Sent sent = send(c.type, IOCTL_HID_SET_OUTPUT_REPORT, c.report, 0);
        EXPECT_EQ(sent.status(), c.status);
        const auto outputs = device_->outputs();
        if (NT_SUCCESS(c.status)) {
            // On success the request reports the bytes taken, which is the full length of the
            // report.
            EXPECT_EQ(sent.information(), c.report.size());
            ASSERT_EQ(outputs.size(), before + 1);
            EXPECT_EQ(outputs.back(), c.report);
        } else {
            EXPECT_EQ(outputs.size(), before);
        }
    }
    // The request itself is well formed here, so the status must be the device's own, passed on
    // unchanged.
    device_->fail_outputs(STATUS_IO_TIMEOUT);
    EXPECT_EQ(ioctl(IOCTL_HID_SET_OUTPUT_REPORT, response(3, kLayout.offer_id), 0).status(),
              STATUS_IO_TIMEOUT);
}

TEST_F(ClassDriverTest, RequestsOutsideTheHidSetAreRefused) {
    // The filter's own code is not the class driver's to answer.
    EXPECT_EQ(ioctl(IOCTL_GET_FIRMWARE_VERSIONS, {}, FIRMWARE_VERSIONS_SIZE).status(),
              STATUS_INVALID_DEVICE_REQUEST);
    // Two kinds of refusal are kept apart: HID requests that the driver doesn't offer get
    // STATUS_NOT_SUPPORTED, while codes outside the HID set get STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(ioctl(IOCTL_HID_SET_FEATURE, Bytes(61, kLayout.version_id), 0).status(),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(IOCTL_HID_GET_INPUT_REPORT, {}, 17).status(), STATUS_NOT_SUPPORTED);
    // The code alone is not enough: the same feature request is refused when it arrives as an
    // internal device control.
    EXPECT_EQ(send(IoType::internal_device_control, IOCTL_HID_GET_FEATURE, {}, 61).status(),
              STATUS_INVALID_DEVICE_REQUEST);
}

// ---------------------------------------------------------------------------
// Reads and per-open queues

TEST_F(ClassDriverTest, APendingReadIsCompletedOnTheDevicesThreadByTheNextReport) {
    Sent pending = read();
    EXPECT_FALSE(pending.request->is_completed());
    EXPECT_EQ(driver_->pending_reads(kFile), 1u);

    std::thread::id device_thread;
    // Started through the platform, because the thread sleeps in virtual time.
    std::thread device = platform::spawn_thread([&] {
        device_thread = std::this_thread::get_id();
        platform::sleep_for(25 * kNanosPerMilli);
        device_->send(response(0xA1));
    });
    // Waiting in join_thread lets the virtual clock run while the device thread sleeps, so the
    // clock shows 25 ms afterwards.
    platform::join_thread(device);

    ASSERT_TRUE(pending.request->is_completed());
    EXPECT_EQ(platform::now(), 25 * kNanosPerMilli);
    EXPECT_EQ(pending.status(), STATUS_SUCCESS);
    EXPECT_EQ(pending.delivered(), response(0xA1));
    EXPECT_EQ(pending.completed_on(), device_thread);
    // The report went straight to the waiting read. A copy left in the queue would be delivered a
    // second time.
    EXPECT_EQ(driver_->buffered_reports(kFile), 0u);
}

// A read asks the device for what it already has due before it looks at its
// queue: it completes at once, on the reader's thread, with the oldest of
// those reports, and the rest wait in the queue of every open.
TEST_F(ClassDriverTest, AReadTakesUpWhatTheDeviceHasDueOnTheReadersOwnThread) {
    constexpr FileId kOther = 8;
    ASSERT_EQ(driver_->open(kOther), STATUS_SUCCESS);
    // Both reports are held before any read, so the first read finds them together and has to take
    // the older one.
    device_->hold(response(0xB1));
    device_->hold(response(0xB2));

    const Sent first = read();
    ASSERT_TRUE(first.request->is_completed());
    EXPECT_EQ(first.delivered(), response(0xB1));
    EXPECT_EQ(first.completed_on(), std::this_thread::get_id());
    // Delivering the two reports gave both opens a copy of each. This open has one left after its
    // read, and the other, which has not read yet, has two.
    EXPECT_EQ(driver_->buffered_reports(kFile), 1u);
    EXPECT_EQ(driver_->buffered_reports(kOther), 2u);
    EXPECT_EQ(read().delivered(), response(0xB2));
    EXPECT_EQ(read(kOther).delivered(), response(0xB1));
    driver_->close(kOther);
}

// A device may leave a report no read waits for to the next read. A read
// that finds nothing and is left pending therefore asks once more: a report
// that fell due meanwhile completes it there and then, and is never left
// with nobody to send it.
TEST_F(ClassDriverTest, AReadLeftPendingTakesUpAReportThatFellDueMeanwhile) {
    EXPECT_FALSE(device_->awaited());
    // The count of 1 uses up the read's first question, before it looks at its queue. The report
    // is thus delivered by the second question, after the read has been left pending.
    device_->hold(response(0xC1), 1);
    const Sent first = read();
    ASSERT_TRUE(first.request->is_completed());
    EXPECT_EQ(first.delivered(), response(0xC1));
    EXPECT_EQ(first.completed_on(), std::this_thread::get_id());

    // Nothing is due at either question now, so this read stays pending and the device is told
    // that one is waiting.
    const Sent second = read();
    EXPECT_FALSE(second.request->is_completed());
    EXPECT_TRUE(device_->awaited());
    device_->send(response(0xC2));
    ASSERT_TRUE(second.request->is_completed());
    EXPECT_EQ(second.delivered(), response(0xC2));
    // awaited() must go back to false with the last waiting read, since a device may use it to
    // decide whether to send now or to hold a report for the next read.
    EXPECT_FALSE(device_->awaited());
}

TEST_F(ClassDriverTest, ReportsWaitInTheQueueAndAreCheckedOnTheWayIn) {
    device_->send(response(1));
    // A report shorter than declared is accepted and delivered at its own length of 4 bytes,
    // without padding.
    Bytes short_report{kLayout.content_response_id, 9, 9, 9};
    device_->send(short_report);
    Bytes long_report = response(3);
    // The 13 extra bytes have a value of their own, so they would show up if the cut at 17 bytes
    // were missed.
    long_report.resize(30, 0x33);
    device_->send(long_report);
    device_->send({0x77, 1, 2, 3}); // undeclared id
    device_->send({});              // nothing at all
    EXPECT_EQ(driver_->buffered_reports(kFile), 3u);

    // A buffer too short for the collection's longest input report fails at
    // once and takes nothing out of the queue.
    const Sent too_short = read(kFile, 16);
    // The size is checked against the longest input report and not the one next in line: 16 bytes
    // are too few even when a 4-byte report is waiting.
    EXPECT_EQ(too_short.status(), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(driver_->buffered_reports(kFile), 3u);

    const Sent first = read(kFile, 64);
    EXPECT_EQ(first.status(), STATUS_SUCCESS);
    EXPECT_EQ(first.delivered(), response(1));
    EXPECT_EQ(read().delivered(), short_report);
    EXPECT_EQ(read().delivered(), response(3)); // cut at the declared length

    const ClassDriverStatistics stats = driver_->statistics();
    // All five arrivals are counted, including the two that were discarded: 5 = 3 queued + 2
    // discarded. The read refused for its short buffer doesn't count as completed.
    EXPECT_EQ(stats.input_reports, 5u);
    EXPECT_EQ(stats.discarded_reports, 2u);
    EXPECT_EQ(stats.completed_reads, 3u);
}

TEST_F(ClassDriverTest, EveryOpenGetsEveryReportAndAFullQueueDropsItsOldest) {
    constexpr FileId kOther = 8;
    ASSERT_EQ(driver_->open(kOther), STATUS_SUCCESS);
    // Raised to 64 so that the 40 reports below overflow the queue of kFile and not this one.
    ASSERT_EQ(set_buffers(64, kOther).status(), STATUS_SUCCESS);
    // Pending before the first report arrives, so report 0 goes to this read and never enters the
    // queue.
    Sent waiting = read(kOther);
    for (int i = 0; i < 40; ++i) {
        device_->send(response(static_cast<std::uint8_t>(i)));
    }
    // kOther's read took report 0 and its deeper queue holds all the rest;
    // kFile's queue of 32 kept the newest 32 of 40.
    EXPECT_EQ(waiting.delivered(), response(0));
    EXPECT_EQ(driver_->buffered_reports(kFile), 32u);
    EXPECT_EQ(driver_->buffered_reports(kOther), 39u);
    // Starts at 8 because the 40 - 32 = 8 oldest reports, 0 to 7, were dropped. The order of the
    // rest must not change.
    for (int i = 8; i < 40; ++i) {
        EXPECT_EQ(read(kFile).delivered(), response(static_cast<std::uint8_t>(i))) << i;
    }
    for (int i = 1; i < 40; ++i) {
        EXPECT_EQ(read(kOther).delivered(), response(static_cast<std::uint8_t>(i))) << i;
    }
    // The drops all come from the queue of kFile; a full queue of one open costs the other
    // nothing.
    EXPECT_EQ(driver_->statistics().overflowed_reports, 8u);
}

TEST_F(ClassDriverTest, TheQueueDepthIsPerOpenAndStaysWithinItsLimits) {
    constexpr FileId kOther = 8;
    ASSERT_EQ(driver_->open(kOther), STATUS_SUCCESS);
    EXPECT_EQ(buffers(), kDefaultInputBuffers);
    // Accepted counts run from 2 to 512, with both ends and their neighbours tried. The last case
    // leaves room for 100 reports, enough for the five sent later.
    struct Case {
        ULONG count;
        NTSTATUS status;
    } cases[] = {{0, STATUS_INVALID_PARAMETER},
                 {1, STATUS_INVALID_PARAMETER},
                 {2, STATUS_SUCCESS},
                 {512, STATUS_SUCCESS},
                 {513, STATUS_INVALID_PARAMETER},
                 {0xFFFFFFFFu, STATUS_INVALID_PARAMETER},
                 {100, STATUS_SUCCESS}};
    ULONG expected = kDefaultInputBuffers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(set_buffers(c.count).status(), c.status);
        if (NT_SUCCESS(c.status)) {
            expected = c.count;
        }
        // Asked after refused counts too: a refusal must leave the last accepted depth in force,
        // not clamp it to the nearest limit.
        EXPECT_EQ(buffers(), expected);
    }
    EXPECT_EQ(buffers(kOther), kDefaultInputBuffers);
    // Two bytes can't hold a ULONG, so this fails for its size. The value 2 itself would be
    // allowed.
    EXPECT_EQ(ioctl(IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS, {2, 0}, 0).status(),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ioctl(IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS, {}, 2).status(),
              STATUS_INVALID_BUFFER_SIZE);

    // Shrinking a queue keeps its newest reports.
    for (int i = 0; i < 5; ++i) {
        device_->send(response(static_cast<std::uint8_t>(i)));
    }
    // Going from 100 places to 2 with five reports queued drops reports 0, 1 and 2.
    ASSERT_EQ(set_buffers(2).status(), STATUS_SUCCESS);
    EXPECT_EQ(read().delivered(), response(3));
    EXPECT_EQ(read().delivered(), response(4));
    // The other open had the same five reports, and neither the smaller depth nor the drops touch
    // it.
    EXPECT_EQ(driver_->buffered_reports(kOther), 5u);
}

TEST_F(ClassDriverTest, FlushEmptiesOnlyItsOwnQueueAndLeavesWaitingReadsWaiting) {
    constexpr FileId kOther = 8;
    ASSERT_EQ(driver_->open(kOther), STATUS_SUCCESS);
    device_->send(response(1));
    // Both opens now hold two reports, so a flush that reached too far would show in the count of
    // kOther.
    device_->send(response(2));
    EXPECT_EQ(ioctl(IOCTL_HID_FLUSH_QUEUE, {}, 0).status(), STATUS_SUCCESS);
    EXPECT_EQ(driver_->buffered_reports(kFile), 0u);
    EXPECT_EQ(driver_->buffered_reports(kOther), 2u);

    Sent waiting = read();
    // The queue is empty this time, and the flush must succeed all the same. It removes reports,
    // not readers.
    EXPECT_EQ(ioctl(IOCTL_HID_FLUSH_QUEUE, {}, 0).status(), STATUS_SUCCESS);
    EXPECT_FALSE(waiting.request->is_completed());
    device_->send(response(3));
    EXPECT_EQ(waiting.delivered(), response(3));
}

TEST_F(ClassDriverTest, ACancelledReadEndsCancelledAndTheNextReportIsKept) {
    // Two reads wait on one open; reports go to them in the order they were sent, so the first
    // would be next in line.
    Sent first = read();
    Sent second = read();
    EXPECT_TRUE(first.request->cancel());
    EXPECT_EQ(first.status(), STATUS_CANCELLED);
    EXPECT_EQ(first.information(), 0u);
    EXPECT_EQ(*first.output, Bytes(17, 0xCC));
    // A cancelled read leaves the waiting list at once. If it stayed, the next report would be
    // given to a request that is already over.
    EXPECT_EQ(driver_->pending_reads(kFile), 1u);

    device_->send(response(1)); // to the read still waiting
    device_->send(response(2)); // nobody waits: queued
    EXPECT_EQ(second.delivered(), response(1));
    EXPECT_FALSE(first.request->cancel()); // already over
    EXPECT_EQ(read().delivered(), response(2));

    // Cancellation asked for before the read reaches the class driver.
    Sent early = make_request(IoType::read, 0, {}, 17, kFile);
    // The request already carries the cancellation when it is dispatched, so the driver has to
    // test for it while queueing the read. Otherwise the read would wait with nobody left to
    // cancel it.
    early.request->cancel();
    driver_->dispatch(early.request);
    EXPECT_EQ(early.status(), STATUS_CANCELLED);
    EXPECT_EQ(driver_->pending_reads(kFile), 0u);
}

TEST_F(ClassDriverTest, CloseAndStopEndEveryReadBeforeTheyReturn) {
    constexpr FileId kOther = 8;
    ASSERT_EQ(driver_->open(kOther), STATUS_SUCCESS);
    Sent mine = read();
    Sent theirs = read(kOther);
    device_->send(response(1));
    EXPECT_EQ(mine.delivered(), response(1));
    EXPECT_EQ(theirs.delivered(), response(1));
    Sent mine_waiting = read();
    Sent theirs_waiting = read(kOther);

    // Nothing but the reads of this open may end here; the other open's read goes on waiting.
    driver_->close(kFile);
    ASSERT_TRUE(mine_waiting.request->is_completed());
    EXPECT_EQ(mine_waiting.status(), STATUS_CANCELLED);
    EXPECT_FALSE(theirs_waiting.request->is_completed());
    // While the driver runs, a closed file is unknown, so its requests fail with
    // STATUS_INVALID_HANDLE, unlike the status after stop.
    EXPECT_EQ(read(kFile).status(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ioctl(IOCTL_HID_FLUSH_QUEUE, {}, 0, kFile).status(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(driver_->open_files(), std::vector<FileId>{kOther});

    device_->send(response(2)); // queued for kOther, gone with the stop
    device_->send(response(3));
    // The waiting read takes report 2. Report 3 then finds no reader and is queued for the read
    // that follows.
    EXPECT_EQ(theirs_waiting.delivered(), response(2));
    Sent last = read(kOther);
    EXPECT_EQ(last.delivered(), response(3));
    Sent stopped_while_waiting = read(kOther);
    device_->send(response(4));
    EXPECT_EQ(stopped_while_waiting.delivered(), response(4));
    device_->send(response(5));
    Sent left_waiting = read(kOther);
    ASSERT_TRUE(left_waiting.request->is_completed()); // took report 5
    // The queue is empty again after report 5, so this read stays pending and is the one that stop
    // has to end.
    left_waiting = read(kOther);

    EXPECT_TRUE(device_->attached());
    // By the time stop returns, the pending read is completed and the device has no sink left, so
    // nothing can arrive for a stopped driver.
    driver_->stop();
    EXPECT_FALSE(device_->attached());
    ASSERT_TRUE(left_waiting.request->is_completed());
    EXPECT_EQ(left_waiting.status(), STATUS_CANCELLED);
    // The file is still open, so the answer names the missing device and not a bad handle.
    EXPECT_EQ(read(kOther).status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(get_feature(kLayout.version_id, 61).status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ioctl(IOCTL_HID_GET_COLLECTION_INFORMATION, {}, 64).status(),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_->open(9), STATUS_DEVICE_NOT_CONNECTED);

    // The device comes back: the open that stayed works again, with an
    // empty queue.
    ASSERT_EQ(driver_->start(), STATUS_SUCCESS);
    // The open survives stop and start without being opened again, and new reports reach it as
    // before.
    EXPECT_EQ(driver_->buffered_reports(kOther), 0u);
    device_->send(response(6));
    EXPECT_EQ(read(kOther).delivered(), response(6));
}

TEST_F(ClassDriverTest, OpensAreRefusedWhenTheyCannotBeServed) {
    // 0 is not a usable file id and is refused before anything is recorded.
    EXPECT_EQ(driver_->open(0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(driver_->open(kFile), STATUS_INVALID_PARAMETER); // already open
    driver_->close(12345);                                     // never opened: nothing happens
    EXPECT_EQ(driver_->open_files(), std::vector<FileId>{kFile});
}

TEST_F(ClassDriverTest, ADescriptorThatDoesNotParseLeavesTheDriverStopped) {
    // The descriptor ends a collection that was never begun, which the parser can't accept.
    auto broken = std::make_shared<ScriptedDevice>(
        DescriptorBuilder().usage_page(0xFF0B).usage(1).end_collection().bytes());
    ClassDriver driver(broken);
    EXPECT_EQ(driver.start(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_FALSE(driver.started());
    EXPECT_NE(driver.start_error().find("report descriptor refused"), std::string::npos)
        << driver.start_error();
    // A failed start must not leave its sink with the device, or reports would be sent to a driver
    // that is not running.
    EXPECT_FALSE(broken->attached());
    EXPECT_EQ(driver.open(1), STATUS_DEVICE_NOT_CONNECTED);

    // Indexes count from 0 and the default descriptor has one collection, so 1 is past the last.
    // The report descriptor itself is fine here, yet the status is the same as above; the error
    // text tells the two apart.
    ClassDriver second_collection(device_, 1);
    EXPECT_EQ(second_collection.start(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_NE(second_collection.start_error().find("none with index 1"), std::string::npos);

    // The fixture's driver is already running, and starting it again is refused.
    EXPECT_EQ(driver_->start(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(ClassDriverTest, ACollectionWithoutIdsCarriesALeadingZeroByte) {
    DescriptorBuilder b;
    // No report id is declared anywhere in this descriptor, so reports on the device side carry
    // data alone: 4 bytes in, 3 out and 2 for the feature.
    b.usage_page(0xFF0B).usage(0x0101).collection(kCollectionApplication);
    b.logical_minimum(0).logical_maximum(255).report_size(8);
    b.usage(kCfuOfferResponseUsage).report_count(4).input(kDataVarAbs);
    b.usage(kCfuOfferUsage).report_count(3).output(kDataVarAbs);
    b.usage(kCfuVersionUsage).report_count(2).feature(kDataVarAbs);
    b.end_collection();
    start_over(b.bytes());

    // The lengths a caller sizes its buffers by are the lengths taken here.
    Bytes preparsed = driver_->preparsed_data();
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(testing_support::as_preparsed(preparsed), &caps), HIDP_STATUS_SUCCESS);
    // Each length is one more than the data declared, since callers see a zero byte where the id
    // would be: 4 + 1, 3 + 1 and 2 + 1.
    EXPECT_EQ(caps.InputReportByteLength, 5);
    EXPECT_EQ(caps.OutputReportByteLength, 4);
    EXPECT_EQ(caps.FeatureReportByteLength, 3);

    device_->send({1, 2, 3, 4});
    // The driver puts the zero in front on the way up, so the caller needs 5 bytes for a 4-byte
    // report and a 4-byte buffer is refused.
    EXPECT_EQ(read(kFile, 5).delivered(), (Bytes{0, 1, 2, 3, 4}));
    EXPECT_EQ(read(kFile, 4).status(), STATUS_INVALID_BUFFER_SIZE);

    EXPECT_EQ(ioctl(IOCTL_HID_SET_OUTPUT_REPORT, {0, 7, 8, 9}, 0).status(), STATUS_SUCCESS);
    // On the way down the zero is taken off again, because the device doesn't expect an id.
    EXPECT_EQ(device_->outputs().back(), (Bytes{7, 8, 9}));
    // Any other first byte would name a report id that this collection doesn't have. It is refused
    // and not sent on as data.
    EXPECT_EQ(ioctl(IOCTL_HID_SET_OUTPUT_REPORT, {1, 7, 8, 9}, 0).status(),
              STATUS_INVALID_PARAMETER);

    const Sent feature = get_feature(0, 3);
    EXPECT_EQ(feature.status(), STATUS_SUCCESS);
    // The device is given the two data bytes alone, although the caller's buffer has three.
    EXPECT_EQ(device_->feature_requests().back().size(), 2u);
    // The scripted device fills from its second byte on, where a report id
    // would have been: here the first data byte stays 0.
    EXPECT_EQ(feature.delivered(), (Bytes{0, 0, 0x41}));
}

// ---------------------------------------------------------------------------
// Faults

TEST_F(ClassDriverTest, EveryFaultSiteFailsItsRequestAndLosesNothing) {
    // A case names a fault site, a call that passes it once and the status that call must end
    // with. Output reports sent by ioctl and by write have separate sites although they end at the
    // same device call.
    struct Case {
        const char* site;
        std::function<NTSTATUS(ClassDriverTest&)> call;
        NTSTATUS status;
    } cases[] = {
        {"HidClass.GetCollectionInformation",
         [](ClassDriverTest& t) {
             return t.ioctl(IOCTL_HID_GET_COLLECTION_INFORMATION, {}, 64).status();
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"HidClass.GetCollectionDescriptor",
         [](ClassDriverTest& t) {
             return t.ioctl(IOCTL_HID_GET_COLLECTION_DESCRIPTOR, {}, 4096).status();
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"HidClass.GetFeature",
         [](ClassDriverTest& t) { return t.get_feature(kLayout.version_id, 61).status(); },
         STATUS_UNSUCCESSFUL},
        {"HidClass.SetOutputReport",
         [](ClassDriverTest& t) {
             return t.ioctl(IOCTL_HID_SET_OUTPUT_REPORT, response(1, kLayout.offer_id), 0).status();
         },
         STATUS_UNSUCCESSFUL},
        {"HidClass.Write",
         [](ClassDriverTest& t) {
             return t.send(IoType::write, 0, response(1, kLayout.offer_id), 0).status();
         },
         STATUS_UNSUCCESSFUL},
        {"HidClass.Read", [](ClassDriverTest& t) { return t.read().status(); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"HidClass.SetNumInputBuffers",
         [](ClassDriverTest& t) { return t.set_buffers(2).status(); },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        platform::faults::reset();
        // The first pass through the site fails. Resetting just before clears what the previous
        // case left and starts the counts again.
        platform::faults::fail_nth(c.site, 1);
        EXPECT_EQ(c.call(*this), c.status);
        // Shows that the call really went through this site, so the status can't have come from
        // some other check.
        EXPECT_EQ(platform::faults::reached()[c.site], 1u);
        // The remaining checks look for side effects: the device was not called, the queue depth
        // is unchanged and no failed read was left waiting.
        EXPECT_EQ(device_->outputs().size(), 0u);
        EXPECT_EQ(device_->feature_requests().size(), 0u);
        EXPECT_EQ(buffers(), kDefaultInputBuffers);
        EXPECT_EQ(driver_->pending_reads(kFile), 0u);
    }

    platform::faults::reset();
    platform::faults::fail_nth("HidClass.Open", 1);
    EXPECT_EQ(driver_->open(99), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver_->open_files(), std::vector<FileId>{kFile});
    // The same id can be opened right after the failure, so the failed open left no trace of it.
    EXPECT_EQ(driver_->open(99), STATUS_SUCCESS);

    // A report lost on its way in reaches no queue; the next one does.
    platform::faults::reset();
    // The report is lost before it is shared out, so both opens miss it and it counts as one
    // discarded report, not two.
    platform::faults::fail_nth("HidClass.InputReport", 1);
    device_->send(response(1));
    device_->send(response(2));
    EXPECT_EQ(driver_->buffered_reports(kFile), 1u);
    EXPECT_EQ(driver_->buffered_reports(99), 1u);
    EXPECT_EQ(read().delivered(), response(2));
    EXPECT_EQ(driver_->statistics().discarded_reports, 1u);

    platform::faults::reset();
    platform::faults::fail_nth("HidClass.Start", 1);
    ClassDriver refused(device_);
    EXPECT_EQ(refused.start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(refused.started());
    // A failed start can simply be tried again. This comes last because the device keeps a single
    // sink, and a second driver attached to it takes the place of the fixture's.
    EXPECT_EQ(refused.start(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Races: deliveries, cancellations and closes from different threads

TEST_F(ClassDriverTest, ReportsRacingCancelsAreNeitherLostNorDeliveredTwice) {
    const std::uint64_t seed = std::random_device{}();
    // The seed differs from run to run and is printed with any failure, so the same choices can be
    // made again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    ASSERT_EQ(set_buffers(kMaxInputBuffers).status(), STATUS_SUCCESS);
    constexpr int kRounds = 3000;
    int delivered = 0;
    int cancelled = 0;
    std::vector<Bytes> seen;
    for (int round = 0; round < kRounds; ++round) {
        Sent pending = read();
        // The tag is the round modulo 256, so neighbouring rounds send different reports and one
        // left over from the round before would be noticed.
        const auto report = response(static_cast<std::uint8_t>(round));
        // Makes one side yield first, chosen at random. This only shifts the odds; the order of
        // the two threads is still open, and both outcomes are accepted.
        const bool device_first = (random() & 1) != 0;
        std::thread device = platform::spawn_thread([&] {
            if (!device_first) {
                std::this_thread::yield();
            }
            device_->send(report);
        });
        if (device_first) {
            std::this_thread::yield();
        }
        // The result is not checked: false means that the report got there first, which the status
        // below shows as well.
        pending.request->cancel();
        // After the join the report has been delivered or queued, so the checks below see a
        // settled state.
        platform::join_thread(device);
        ASSERT_TRUE(pending.request->is_completed());
        if (pending.status() == STATUS_SUCCESS) {
            ++delivered;
            EXPECT_EQ(pending.delivered(), report);
        } else {
            ASSERT_EQ(pending.status(), STATUS_CANCELLED);
            ++cancelled;
            // The report the cancelled read did not take waits in the queue.
            const Sent next = read();
            ASSERT_EQ(next.status(), STATUS_SUCCESS);
            EXPECT_EQ(next.delivered(), report);
        }
        // An empty queue after each round rules out a report that was both delivered and kept.
        ASSERT_EQ(driver_->buffered_reports(kFile), 0u);
        ASSERT_EQ(driver_->pending_reads(kFile), 0u);
    }
    EXPECT_EQ(delivered + cancelled, kRounds);
}

TEST_F(ClassDriverTest, CloseWaitsForACancelRoutineRunningOnAnotherThread) {
    constexpr int kRounds = 3000;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh id each round, well away from kFile, so no round can meet the state of an
        // earlier open.
        const FileId file = 100 + static_cast<FileId>(round);
        ASSERT_EQ(driver_->open(file), STATUS_SUCCESS);
        Sent pending = read(file);
        // The lambda refers to `pending` on this thread's stack, so the thread must be joined
        // before the round ends.
        std::thread canceller = platform::spawn_thread([&] { pending.request->cancel(); });
        // Both threads try to end the same read. If the cancelling thread got there first, close
        // has to wait until its routine is through before it returns.
        driver_->close(file);
        // Whoever ended it, it is over by the time close returned.
        EXPECT_TRUE(pending.request->is_completed()) << round;
        platform::join_thread(canceller);
        // The read ends with the same status whichever thread ended it, since no report was ever
        // sent.
        EXPECT_EQ(pending.status(), STATUS_CANCELLED);
    }
}

// ---------------------------------------------------------------------------
// Over the simulated CFU device

class ClassDriverOverDevice : public ::testing::Test {
protected:
    // This fixture resets the clock and nothing more; the test builds its own device and driver.
    void SetUp() override { platform::reset_clock(platform::ClockMode::virtual_time); }
    wdf::verifier::CleanVerifier verifier_;
};

TEST_F(ClassDriverOverDevice, AnOfferGoesDownAndItsAnswerCompletesTheWaitingRead) {
    sim::DeviceConfig config = sim::testing::headset();
    // The answer to an offer is set to take 30 ms, which the clock is checked against at the end.
    config.timing.offer = 30 * kNanosPerMilli;
    auto device = std::make_shared<sim::CfuDevice>(config);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS) << driver.start_error();
    ASSERT_EQ(driver.open(1), STATUS_SUCCESS);
    EXPECT_EQ(driver.collection_information().VendorID, 0x1209);

    // Filled with zeros instead of the usual 0xCC.
    Sent version = make_request(IoType::device_control, IOCTL_HID_GET_FEATURE, {}, 61, 1, 0);
    (*version.output)[0] = kLayout.version_id;
    driver.dispatch(version.request);
    ASSERT_TRUE(version.wait(platform::now() + 1000 * kNanosPerMilli));
    ASSERT_EQ(version.status(), STATUS_SUCCESS);
    const Bytes body = device->version_report_body();
    // The report has 61 bytes, one of them the id, so the body must fit into 60. This is checked
    // before the comparison below builds its range from the size.
    ASSERT_LE(body.size(), 60u);
    EXPECT_EQ(Bytes(version.output->begin() + 1,
                    version.output->begin() + 1 + static_cast<std::ptrdiff_t>(body.size())),
              body);

    // Read first, as the driver does, then send the offer; the answer comes
    // on the device's thread after its latency.
    Sent answer = make_request(IoType::read, 0, {}, 17, 1);
    // With the read already waiting, the answer completes it directly and doesn't pass through the
    // queue.
    driver.dispatch(answer.request);
    const Bytes offer = sim::testing::information_report(0, 0xAD);
    Sent sent = make_request(IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT, offer, 0, 1);
    driver.dispatch(sent.request);
    ASSERT_TRUE(sent.wait(platform::now() + 1000 * kNanosPerMilli));
    ASSERT_EQ(sent.status(), STATUS_SUCCESS);
    // A completed send says that the device took the offer, not that it answered; the answer is a
    // separate input report.
    EXPECT_FALSE(answer.request->is_completed());

    ASSERT_TRUE(answer.wait(platform::now() + 1000 * kNanosPerMilli));
    // The whole 30 ms are the offer's latency. The version read and the send took no virtual time.
    EXPECT_EQ(platform::now(), 30 * kNanosPerMilli);
    EXPECT_EQ(answer.status(), STATUS_SUCCESS);
    ASSERT_EQ(answer.information(), 17u);
    EXPECT_EQ((*answer.output)[0], kLayout.offer_response_id);
    EXPECT_EQ((*answer.output)[4], 0xAD); // the token comes back
    EXPECT_NE(answer.completed_on(), std::this_thread::get_id());

    driver.stop();
    // The device counted one information offer, so the report arrived exactly once.
    EXPECT_EQ(device->summary().offer_information, 1u);
}

} // namespace
} // namespace hidcfu::hid
