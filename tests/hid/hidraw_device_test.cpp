// The hidraw edge of the HID class driver over a stand-in node: a socketpair
// carries reads and writes (one report per message, as hidraw does) and a
// scripted control answers the ioctls, so the reader thread, poll, the
// hang-up of a device that leaves and the class driver's rings above all run
// for real. Real time: the reader blocks in the kernel, where virtual time
// cannot see it, so every wait here waits for an event, never for a time.
#include "platform/hid/hidraw_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <hidclass.h>
#include <ntstatus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "hid_test_support.h"
#include "platform/hid/class_driver.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/win32/clock.h"

namespace hidcfu::hid {
namespace {

using testing_support::Bytes;
using wdf::IoRequest;
using wdf::IoType;

const CfuReportLayout kLayout{};

// Waits in real time for `done`, long enough for any machine; the tests fail
// on the condition, never on how long it took.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the kernel would answer to the node's ioctls, as the test says.
class ScriptedControl final : public HidrawControl {
public:
    ScriptedControl(HidrawInfo info, Bytes descriptor)
        : info_(info), descriptor_(std::move(descriptor)) {}

    int raw_info(int, HidrawInfo& info) override {
        info = info_;
        return 0;
    }
    int report_descriptor(int, std::vector<std::uint8_t>& descriptor) override {
        std::lock_guard lock(mutex_);
        if (descriptor_error_ != 0) {
            return -descriptor_error_;
        }
        descriptor = descriptor_;
        return 0;
    }
    int get_feature(int, std::span<std::uint8_t> report) override {
        std::lock_guard lock(mutex_);
        feature_requests_.emplace_back(report.begin(), report.end());
        if (feature_error_ != 0) {
            return -feature_error_;
        }
        const std::size_t count = std::min(feature_answer_.size(), report.size());
        std::copy_n(feature_answer_.begin(), count, report.begin());
        return static_cast<int>(count);
    }

    void answer_features(Bytes answer, int error = 0) {
        std::lock_guard lock(mutex_);
        feature_answer_ = std::move(answer);
        feature_error_ = error;
    }
    void fail_descriptor(int error) {
        std::lock_guard lock(mutex_);
        descriptor_error_ = error;
    }
    std::vector<Bytes> feature_requests() {
        std::lock_guard lock(mutex_);
        return feature_requests_;
    }

private:
    std::mutex mutex_;
    HidrawInfo info_;
    Bytes descriptor_;
    int descriptor_error_ = 0;
    Bytes feature_answer_;
    int feature_error_ = 0;
    std::vector<Bytes> feature_requests_;
};

// The node's other end: what the kernel and the device do with reports.
class FakeNode {
public:
    explicit FakeNode(Bytes descriptor = build_cfu_descriptor(kLayout))
        : control_(std::make_shared<ScriptedControl>(HidrawInfo{3, 0x1209, 0xC0F0},
                                                     std::move(descriptor))) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        node_fd_ = fds[0];
        device_fd_ = fds[1];
    }
    ~FakeNode() { hang_up(); }

    // The node end, for the edge; only once.
    HidrawNode node() { return HidrawNode(std::exchange(node_fd_, -1), "/dev/hidraw7", control_); }
    ScriptedControl& control() { return *control_; }

    // The device sends an input report up.
    void send(const Bytes& report) {
        ASSERT_EQ(::send(device_fd_, report.data(), report.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(report.size()));
    }
    // The next output report the host wrote, or empty when none comes.
    Bytes next_output() {
        Bytes buffer(4096);
        const ssize_t count = ::recv(device_fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
        return buffer;
    }
    // The device is unplugged: the node hangs up.
    void hang_up() {
        if (device_fd_ >= 0) {
            ::close(std::exchange(device_fd_, -1));
        }
    }

private:
    std::shared_ptr<ScriptedControl> control_;
    int node_fd_ = -1;
    int device_fd_ = -1;
};

class HidrawDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { platform::reset_clock(platform::ClockMode::real); }

    std::shared_ptr<HidrawDevice> open(FakeNode& fake, std::uint16_t version = 0x0107) {
        HidrawEvents events;
        events.removed = [this] { ++removals_; };
        return std::make_shared<HidrawDevice>(fake.node(), version, std::move(events));
    }

    platform::ThreadRegistration registration_;
    std::atomic<int> removals_{0};
};

// One request with buffers that outlive it.
struct Sent {
    std::shared_ptr<Bytes> input;
    std::shared_ptr<Bytes> output;
    std::shared_ptr<IoRequest> request;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

    bool wait() const {
        return eventually([this] { return done->load(); });
    }
    Bytes delivered() const {
        return {output->begin(),
                output->begin() + static_cast<std::ptrdiff_t>(request->information())};
    }
};

// `output` is the output buffer as the sender hands it down.
Sent send_down(ClassDriver& driver, IoType type, ULONG code, Bytes input, Bytes output,
               wdf::FileId file = 1) {
    Sent sent;
    sent.input = std::make_shared<Bytes>(std::move(input));
    sent.output = std::make_shared<Bytes>(std::move(output));
    IoRequest::Params params;
    params.type = type;
    params.ioctl_code = code;
    params.input = *sent.input;
    params.output = *sent.output;
    params.file = file;
    params.origin = "hidraw test";
    sent.request =
        IoRequest::create(std::move(params), [done = sent.done](IoRequest&) { *done = true; });
    driver.dispatch(sent.request);
    return sent;
}

Sent send_down(ClassDriver& driver, IoType type, ULONG code, Bytes input, std::size_t output_size) {
    return send_down(driver, type, code, std::move(input), Bytes(output_size, 0xCC));
}

Bytes offer_response(std::uint8_t tag) {
    Bytes report(1 + kLayout.offer_response_count, tag);
    report[0] = kLayout.offer_response_id;
    return report;
}

TEST_F(HidrawDeviceTest, CollectionInformationAndPreparsedDataComeFromTheNode) {
    FakeNode fake;
    auto device = open(fake, 0x0107);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS) << driver.start_error();

    const Sent info =
        send_down(driver, IoType::device_control, IOCTL_HID_GET_COLLECTION_INFORMATION, {},
                  sizeof(HID_COLLECTION_INFORMATION));
    ASSERT_TRUE(info.wait());
    ASSERT_EQ(info.request->status(), STATUS_SUCCESS);
    HID_COLLECTION_INFORMATION collection{};
    std::memcpy(&collection, info.output->data(), sizeof collection);
    EXPECT_EQ(collection.VendorID, 0x1209); // HIDIOCGRAWINFO
    EXPECT_EQ(collection.ProductID, 0xC0F0);
    EXPECT_EQ(collection.VersionNumber, 0x0107); // what sysfs said

    // The same preparsed data as for a simulated device with this descriptor.
    const Bytes expected = testing_support::preparsed_for(build_cfu_descriptor(kLayout));
    EXPECT_EQ(collection.DescriptorSize, expected.size());
    const Sent preparsed = send_down(driver, IoType::device_control,
                                     IOCTL_HID_GET_COLLECTION_DESCRIPTOR, {}, expected.size());
    ASSERT_TRUE(preparsed.wait());
    EXPECT_EQ(preparsed.delivered(), expected);
    driver.stop();
}

TEST_F(HidrawDeviceTest, FeatureReadAsksWithTheReportIdAndTakesWhatTheDeviceFilled) {
    const std::size_t length = 1 + kLayout.version_count;
    Bytes full(length);
    for (std::size_t i = 0; i < length; ++i) {
        full[i] = static_cast<std::uint8_t>(i == 0 ? kLayout.version_id : 0x40 + i);
    }
    const Bytes shorter(full.begin(), full.begin() + 9);
    struct Case {
        const char* name;
        Bytes answer;
        int error;
        NTSTATUS status;
        std::size_t filled; // bytes of `full` the caller gets; the rest are 0
    };
    const Case cases[] = {
        {"whole report", full, 0, STATUS_SUCCESS, length},
        {"short answer", shorter, 0, STATUS_SUCCESS, shorter.size()},
        {"device stalls", {}, EPIPE, STATUS_UNSUCCESSFUL, 0},
        {"device gone", {}, ENODEV, STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode fake;
        fake.control().answer_features(c.answer, c.error);
        auto device = open(fake);
        ClassDriver driver(device);
        ASSERT_EQ(driver.start(), STATUS_SUCCESS);

        Bytes buffer(length, 0);
        buffer[0] = kLayout.version_id;
        const Sent feature =
            send_down(driver, IoType::device_control, IOCTL_HID_GET_FEATURE, {}, buffer);
        ASSERT_TRUE(feature.wait());
        EXPECT_EQ(feature.request->status(), c.status);

        // The node was asked once, with the id in byte 0 and nothing else.
        const auto requests = fake.control().feature_requests();
        ASSERT_EQ(requests.size(), 1u);
        Bytes asked(length, 0);
        asked[0] = kLayout.version_id;
        EXPECT_EQ(requests[0], asked);

        if (NT_SUCCESS(c.status)) {
            Bytes expected(length, 0);
            std::copy_n(full.begin(), c.filled, expected.begin());
            EXPECT_EQ(*feature.output, expected);
        }
        driver.stop();
    }
}

TEST_F(HidrawDeviceTest, OutputReportIsOneWriteOfTheReportWithItsId) {
    FakeNode fake;
    auto device = open(fake);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS);

    Bytes offer(1 + kLayout.offer_count);
    offer[0] = kLayout.offer_id;
    for (std::size_t i = 1; i < offer.size(); ++i) {
        offer[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const Sent sent =
        send_down(driver, IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT, offer, 0);
    EXPECT_EQ(fake.next_output(), offer);
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(sent.request->status(), STATUS_SUCCESS);

    // A write the node refuses (here: nobody at the other end) fails the send.
    fake.hang_up();
    const Sent refused =
        send_down(driver, IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT, offer, 0);
    ASSERT_TRUE(refused.wait());
    EXPECT_FALSE(NT_SUCCESS(refused.request->status()));
    driver.stop();
}

TEST_F(HidrawDeviceTest, InputReportsFromTheNodeFillTheOpensRingOfThirtyTwo) {
    FakeNode fake;
    auto device = open(fake);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS);
    ASSERT_EQ(driver.open(1), STATUS_SUCCESS);

    // A read waiting when the report comes completes with it.
    const std::size_t length = 1 + kLayout.offer_response_count;
    const Sent waiting = send_down(driver, IoType::read, 0, {}, length);
    fake.send(offer_response(0x01));
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.delivered(), offer_response(0x01));

    // A report under an id the collection does not declare as input goes
    // nowhere; of 33 declared ones the ring keeps the newest 32.
    Bytes stray = offer_response(0x77);
    stray[0] = 0x3F;
    fake.send(stray);
    for (std::uint8_t tag = 0x10; tag < 0x10 + 33; ++tag) {
        fake.send(offer_response(tag));
    }
    ASSERT_TRUE(eventually([&] { return driver.statistics().input_reports == 1 + 1 + 33; }));
    EXPECT_EQ(driver.buffered_reports(1), kDefaultInputBuffers);
    const Sent oldest_kept = send_down(driver, IoType::read, 0, {}, length);
    ASSERT_TRUE(oldest_kept.wait());
    EXPECT_EQ(oldest_kept.delivered(), offer_response(0x11));
    driver.close(1);
    driver.stop();
}

TEST_F(HidrawDeviceTest, HangUpIsTheDeviceLeavingAfterTheReportsItStillHeld) {
    FakeNode fake;
    auto device = open(fake);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS);
    ASSERT_EQ(driver.open(1), STATUS_SUCCESS);

    fake.send(offer_response(0x05));
    fake.hang_up();
    ASSERT_TRUE(eventually([&] { return removals_.load() == 1; }));
    EXPECT_TRUE(device->gone());
    EXPECT_EQ(driver.buffered_reports(1), 1u); // read before the hang-up counted

    // From now on the device takes nothing; the class driver's requests fail
    // at once instead of waiting for it.
    std::vector<std::uint8_t> feature(1 + kLayout.version_count, 0);
    feature[0] = kLayout.version_id;
    EXPECT_EQ(device->get_feature(feature), STATUS_DEVICE_NOT_CONNECTED);
    Bytes offer(1 + kLayout.offer_count, 0);
    offer[0] = kLayout.offer_id;
    EXPECT_EQ(device->set_output_report(offer), STATUS_DEVICE_NOT_CONNECTED);

    driver.close(1);
    driver.stop();
    EXPECT_EQ(removals_.load(), 1);
}

TEST_F(HidrawDeviceTest, DescriptorWithoutReportIdsGetsTheZeroByteTheNodeWants) {
    DescriptorBuilder builder;
    builder.usage_page(0xFF0B).usage(0x0101).collection(kCollectionApplication);
    builder.logical_minimum(0).logical_maximum(255).report_size(8);
    builder.report_count(4).usage(0x66).input(kDataVarAbs);
    builder.report_count(4).usage(0x61).output(kDataVarAbs);
    builder.end_collection();
    FakeNode fake(builder.bytes());
    auto device = open(fake);
    ClassDriver driver(device);
    ASSERT_EQ(driver.start(), STATUS_SUCCESS) << driver.start_error();
    ASSERT_EQ(driver.open(1), STATUS_SUCCESS);

    // The class driver's buffers carry a 0 id byte; the node's writes too,
    // while its reads carry none.
    const Bytes output{0, 1, 2, 3, 4};
    const Sent sent =
        send_down(driver, IoType::device_control, IOCTL_HID_SET_OUTPUT_REPORT, output, 0);
    EXPECT_EQ(fake.next_output(), output);
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(sent.request->status(), STATUS_SUCCESS);

    const Sent read = send_down(driver, IoType::read, 0, {}, 5);
    fake.send({9, 8, 7, 6});
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.delivered(), (Bytes{0, 9, 8, 7, 6}));
    driver.close(1);
    driver.stop();
}

TEST_F(HidrawDeviceTest, FailedDescriptorReadNamesTheNode) {
    FakeNode fake;
    fake.control().fail_descriptor(EIO);
    try {
        open(fake);
        FAIL() << "a node whose descriptor cannot be read must not open";
    } catch (const HidrawError& error) {
        EXPECT_EQ(error.failure(), HidrawFailure::io);
        EXPECT_NE(std::string(error.what()).find("/dev/hidraw7"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("report descriptor"), std::string::npos)
            << error.what();
    }
}

TEST_F(HidrawDeviceTest, RefusesVirtualTime) {
    platform::reset_clock(platform::ClockMode::virtual_time);
    FakeNode fake;
    EXPECT_THROW(open(fake), std::logic_error);
    platform::reset_clock(platform::ClockMode::real);
}

TEST(HidrawNodeOpen, SaysWhyAPathIsNoUsableNode) {
    const std::filesystem::path missing =
        std::filesystem::temp_directory_path() / "hidcfu-no-such-hidraw-node";
    const std::filesystem::path regular = std::filesystem::temp_directory_path() /
                                          ("hidcfu-hidraw-test-" + std::to_string(::getpid()));
    {
        std::FILE* file = std::fopen(regular.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    struct Case {
        std::string path;
        HidrawFailure failure;
        const char* says;
    };
    const Case cases[] = {
        {missing.string(), HidrawFailure::no_such_node, "no such device node"},
        {regular.string(), HidrawFailure::not_hidraw, "not a hidraw device node"},
        {"/dev/null", HidrawFailure::not_hidraw, "not a hidraw device node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            HidrawNode::open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const HidrawError& error) {
            EXPECT_EQ(error.failure(), c.failure);
            EXPECT_EQ(std::string(error.what()), c.path + ": " + c.says);
        }
    }
    std::filesystem::remove(regular);
}

} // namespace
} // namespace hidcfu::hid
