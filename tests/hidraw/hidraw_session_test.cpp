// The whole driver over the hidraw edge, with the simulated CFU device behind
// stand-in nodes: a socketpair carries what the node's reads and writes
// would, the device model answers the feature ioctl, and a reset hangs the
// node up and brings the device back under a new node number, as the kernel
// does. What the kernel harness proves against the real HID core, this shows
// on any machine. Real time, as the edge always is; every wait is for an
// event.
#include "sim/session/hidraw_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hid/descriptor_builder.h"
#include "platform/scratch_directory.h"
#include "sim/builtin_images.h"
#include "sim/cfu_device.h"
#include "sim/scenario.h"
#include "sim/session/timeline.h"

namespace hidcfu::sim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One simulated device presented as hidraw nodes, one per arrival.
class SimulatedNode final : public hid::InputReportSink {
public:
    struct Script {
        bool comes_back = true;
        // Hang up, for good, once this many content packets went down.
        std::optional<std::size_t> unplug_after_packets;
        // Once this many content packets went down, set `stop` (as a
        // signal would) and hold that packet back, so the update is
        // certainly still under way when the session sees the stop.
        std::optional<std::size_t> stop_at_packet;
        std::atomic<int>* stop = nullptr;
        Bytes descriptor_override;
        bool refuse_open = false;
        int first_node = 3; // the N of the first /dev/hidrawN
        // After a reset the node that went stays in the list, refusing
        // opens, until the new one is there, as sysfs can lag a hang-up.
        bool old_node_lingers = false;
    };

    SimulatedNode(DeviceConfig config, hid::HidrawDeviceInfo identity, Script script)
        : config_(std::move(config)), identity_(std::move(identity)), script_(std::move(script)),
          node_number_(script_.first_node) {
        DeviceEvents events;
        events.reset_requested = [this] {
            std::lock_guard lock(mutex_);
            reset_asked_ = true;
            changed_.notify_all();
        };
        model_ = std::make_shared<CfuDevice>(config_, std::move(events));
        identity_.vendor_id = config_.vendor_id;
        identity_.product_id = config_.product_id;
        identity_.report_descriptor = script_.descriptor_override.empty()
                                          ? model_->report_descriptor()
                                          : script_.descriptor_override;
        plug_in();
        host_ = std::thread([this] { play_the_kernel(); });
    }

    ~SimulatedNode() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        host_.join();
        unplug();
    }

    // The nodes listed: none while the device is away, unless the one it
    // left lingers.
    std::vector<hid::HidrawDeviceInfo> listed() {
        std::lock_guard lock(mutex_);
        std::vector<hid::HidrawDeviceInfo> nodes;
        if (lingering_) {
            nodes.push_back(*lingering_);
        }
        if (device_fd_ >= 0) {
            nodes.push_back(identity_);
        }
        return nodes;
    }

    hid::HidrawNode open_node(const std::string& node);
    CfuDevice& model() { return *model_; }
    int arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t generation() {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // hid::InputReportSink: the model's answers go up the node.
    void input_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(mutex_);
        if (device_fd_ >= 0) {
            ::send(device_fd_, report.data(), report.size(), MSG_NOSIGNAL);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t generation_ = 0; // bumped whenever a node comes or goes

private:
    class Control;

    void plug_in();
    void unplug();
    void pump(int fd);
    void play_the_kernel();

    DeviceConfig config_;
    hid::HidrawDeviceInfo identity_;
    Script script_;
    std::shared_ptr<CfuDevice> model_;
    int node_number_;
    int device_fd_ = -1;                             // mutex_
    std::optional<hid::HidrawDeviceInfo> lingering_; // mutex_
    int node_fd_ = -1;                               // mutex_: the end the next open hands out
    int arrivals_ = 0;
    std::size_t packets_ = 0;
    bool reset_asked_ = false;
    bool unplug_asked_ = false;
    bool stopping_ = false;
    std::thread pump_;
    std::thread host_;
};

// The ioctls: the model answers the feature read as the kernel would pass
// it on.
class SimulatedNode::Control final : public hid::HidrawControl {
public:
    Control(std::shared_ptr<CfuDevice> model, Bytes descriptor)
        : model_(std::move(model)), descriptor_(std::move(descriptor)) {}
    int raw_info(int, hid::HidrawInfo& info) override {
        const auto attributes = model_->attributes();
        info = {3, attributes.vendor_id, attributes.product_id};
        return 0;
    }
    int report_descriptor(int, std::vector<std::uint8_t>& descriptor) override {
        descriptor = descriptor_;
        return 0;
    }
    int get_feature(int, std::span<std::uint8_t> report) override {
        return NT_SUCCESS(model_->get_feature(report)) ? static_cast<int>(report.size()) : -EPIPE;
    }

private:
    std::shared_ptr<CfuDevice> model_;
    Bytes descriptor_;
};

hid::HidrawNode SimulatedNode::open_node(const std::string& node) {
    std::lock_guard lock(mutex_);
    if (script_.refuse_open) {
        throw hid::HidrawError(hid::HidrawFailure::no_permission,
                               node + ": permission denied (reading and writing it is needed)");
    }
    if (node != identity_.node || node_fd_ < 0 || device_fd_ < 0) {
        throw hid::HidrawError(hid::HidrawFailure::no_such_node, node + ": no such device node");
    }
    return hid::HidrawNode(std::exchange(node_fd_, -1), node,
                           std::make_shared<Control>(model_, identity_.report_descriptor));
}

void SimulatedNode::plug_in() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    {
        std::lock_guard lock(mutex_);
        node_fd_ = fds[0];
        device_fd_ = fds[1];
        identity_.node = "/dev/hidraw" + std::to_string(node_number_);
        // Each arrival is a new device in sysfs, whatever its node's name.
        identity_.sys_path = "/sys/devices/test/" + identity_.bus_path + "." +
                             std::to_string(arrivals_) + "/hidraw" + std::to_string(node_number_);
        ++node_number_;
        lingering_.reset();
        ++arrivals_;
        ++generation_;
        changed_.notify_all();
    }
    model_->attach(this);
    pump_ = std::thread([this, fd = fds[1]] { pump(fd); });
}

void SimulatedNode::unplug() {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        fd = device_fd_;
        if (fd < 0) {
            return;
        }
        ::shutdown(fd, SHUT_RDWR); // the pump's recv ends; the node hangs up
    }
    pump_.join();
    model_->attach(nullptr);
    std::lock_guard lock(mutex_);
    ::close(std::exchange(device_fd_, -1));
    if (script_.old_node_lingers) {
        lingering_ = identity_;
    }
    if (node_fd_ >= 0) {
        ::close(std::exchange(node_fd_, -1));
    }
    ++generation_;
    changed_.notify_all();
}

// Output reports the host writes reach the device.
void SimulatedNode::pump(int fd) {
    Bytes buffer(4096);
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            return;
        }
        const std::span<const std::uint8_t> report(buffer.data(), static_cast<std::size_t>(count));
        if (report[0] == config_.reports.layout.content_id) {
            std::lock_guard lock(mutex_);
            ++packets_;
            if (script_.unplug_after_packets && packets_ == *script_.unplug_after_packets) {
                // Pulled out as this packet arrives: it never reaches the
                // device, and nothing after it leaves the host.
                ::shutdown(fd, SHUT_RDWR);
                unplug_asked_ = true;
                changed_.notify_all();
                return;
            }
            if (script_.stop_at_packet && packets_ == *script_.stop_at_packet) {
                script_.stop->store(SIGINT);
                continue;
            }
        }
        model_->set_output_report(report);
    }
}

// Resets and unplugging, on a thread of their own as the kernel runs them.
void SimulatedNode::play_the_kernel() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || reset_asked_ || unplug_asked_; });
        if (stopping_) {
            return;
        }
        const bool reset = std::exchange(reset_asked_, false);
        std::exchange(unplug_asked_, false);
        lock.unlock();
        unplug();
        if (reset && script_.comes_back) {
            model_->reboot();
            plug_in();
        }
        lock.lock();
    }
}

class SimulatedSystem final : public HidrawSystem {
public:
    void add(std::shared_ptr<SimulatedNode> node) { nodes_.push_back(std::move(node)); }

    std::vector<hid::HidrawDeviceInfo> list() override {
        std::vector<hid::HidrawDeviceInfo> present;
        for (const auto& node : nodes_) {
            for (auto& info : node->listed()) {
                present.push_back(std::move(info));
            }
        }
        return present;
    }
    hid::HidrawNode open(const hid::HidrawDeviceInfo& device) override {
        for (const auto& node : nodes_) {
            for (const auto& info : node->listed()) {
                if (info.node == device.node && info.sys_path == device.sys_path) {
                    return node->open_node(device.node);
                }
            }
        }
        throw hid::HidrawError(hid::HidrawFailure::no_such_node,
                               device.node + ": no such device node");
    }
    void wait_for_change(std::chrono::milliseconds timeout) override {
        // One device is enough to wait on: the tests that wait for a
        // return have one.
        SimulatedNode& node = *nodes_.front();
        std::unique_lock lock(node.mutex_);
        const std::size_t seen = node.generation_;
        node.changed_.wait_for(lock, timeout, [&] { return node.generation_ != seen; });
    }

private:
    std::vector<std::shared_ptr<SimulatedNode>> nodes_;
};

DeviceConfig default_device() {
    return default_scenario().devices.front().device;
}

hid::HidrawDeviceInfo usb_identity(const std::string& bus_path, const std::string& serial) {
    hid::HidrawDeviceInfo info;
    info.name = "Test Audio Hub";
    info.bus_path = bus_path;
    info.serial = serial;
    info.bus_type = 3;
    return info;
}

class HidrawSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        images_ = scratch_.path();
        write_builtin_images(images_);
        system_ = std::make_shared<SimulatedSystem>();
    }

    std::shared_ptr<SimulatedNode> plug(SimulatedNode::Script script = {},
                                        const std::string& bus_path = "1-2",
                                        DeviceConfig config = default_device()) {
        auto node = std::make_shared<SimulatedNode>(std::move(config),
                                                    usb_identity(bus_path, "CFU0001"), script);
        system_->add(node);
        return node;
    }

    HidrawSessionOptions options(const std::string& device) {
        HidrawSessionOptions options;
        options.device = device;
        options.images = images_;
        options.module = fs::path(HIDCFU_MODULE_DIR) / "hidcfu_driver.so";
        options.system = system_;
        options.arrival_timeout = std::chrono::milliseconds(20000);
        return options;
    }

    ScratchDirectory scratch_{"hidcfu-hidraw-session"};
    fs::path images_;
    std::shared_ptr<SimulatedSystem> system_;
};

std::optional<FlashImage> committed(CfuDevice& model, std::uint8_t component) {
    for (const auto& c : model.summary().components) {
        if (c.id == component) {
            return c.committed;
        }
    }
    return std::nullopt;
}

std::size_t outputs_seen(CfuDevice& model) {
    const auto traffic = model.traffic();
    return static_cast<std::size_t>(
        std::count_if(traffic.begin(), traffic.end(),
                      [](const auto& e) { return e.kind == TrafficKind::output_received; }));
}

TEST_F(HidrawSessionTest, WholeUpdateFollowsTheResetToTheNewNode) {
    auto device = plug();
    auto opts = options("/dev/hidraw3");
    // The trace as it was handed on during the run.
    std::vector<std::vector<etw::TraceEvent>> traces;
    opts.trace_so_far = [&traces](const std::vector<etw::TraceEvent>& events) {
        traces.push_back(events);
    };
    const auto result = run_hidraw_session(opts);
    const DeviceResult& r = result.session.devices.at(0);
    EXPECT_TRUE(result.session.complete()) << ::testing::PrintToString(r.problems);
    EXPECT_TRUE(result.session.verifier.empty());
    EXPECT_EQ(result.node, "/dev/hidraw3");

    // The payload's records landed in the device's flash, and the device that
    // came back, under the next node, runs the offered version.
    EXPECT_EQ(committed(device->model(), kBuiltinComponent), builtin_images().expected_flash);
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(r.arrivals, 2u);
    EXPECT_EQ(device->arrivals(), 2);
    ASSERT_TRUE(r.versions_after);
    EXPECT_TRUE(std::any_of(r.versions_after->components.begin(),
                            r.versions_after->components.end(), [](const ComponentVersion& c) {
                                return c.component == kBuiltinComponent &&
                                       c.version == kBuiltinOfferedVersion;
                            }));
    ASSERT_TRUE(r.versions_before);
    EXPECT_TRUE(std::any_of(r.versions_before->components.begin(),
                            r.versions_before->components.end(), [](const ComponentVersion& c) {
                                return c.component == kBuiltinComponent &&
                                       c.version == kBuiltinRunningVersion;
                            }));
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_TRUE(r.slots[0].accepted);
    EXPECT_EQ(r.slots[0].bytes, builtin_images().expected_flash.size());
    EXPECT_FALSE(r.slots[0].flash_verified); // a real device's flash is not looked at
    EXPECT_EQ(r.transactions.size(), 2u);

    // Handed on while the update ran: each a beginning of the final trace.
    ASSERT_FALSE(traces.empty());
    for (const auto& so_far : traces) {
        ASSERT_LE(so_far.size(), result.session.trace.size());
        for (std::size_t i = 0; i < so_far.size(); ++i) {
            EXPECT_EQ(so_far[i].number, result.session.trace[i].number);
        }
    }
    EXPECT_LT(traces.front().size(), result.session.trace.size());
}

// `hidcfu update --timeline`: the node's two arrivals, the stream inside the
// first, and the byte counter ending at the payload's whole stream.
TEST_F(HidrawSessionTest, TimelineFollowsBothNodesOfTheUpdate) {
    auto device = plug();
    const auto result = run_hidraw_session(options("/dev/hidraw3"));
    const DeviceTimeline timeline = device_timeline(result.session.devices.at(0));
    std::vector<std::string> arrivals;
    const TimelineSpan* first = nullptr;
    const TimelineSpan* stream = nullptr;
    for (const TimelineSpan& span : timeline.spans) {
        if (span.phase == Phase::arrival) {
            arrivals.push_back(span.name);
            first = first == nullptr ? &span : first;
        } else if (span.phase == Phase::stream) {
            stream = &span;
        }
    }
    EXPECT_EQ(arrivals, (std::vector<std::string>{"arrival 1", "arrival 2"}));
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(stream->start, first->start);
    EXPECT_LE(stream->end, first->end);
    ASSERT_FALSE(timeline.streamed.empty());
    EXPECT_EQ(timeline.streamed.back().second, builtin_images().expected_flash.size());
    const auto document = nlohmann::json::parse(timeline_json(result.session));
    EXPECT_FALSE(document["traceEvents"].empty());
}

TEST_F(HidrawSessionTest, TheNodeALeftDeviceLeavesBehindIsNotTakenForItsReturn) {
    auto device = plug({.old_node_lingers = true});
    const auto result = run_hidraw_session(options("/dev/hidraw3"));
    const DeviceResult& r = result.session.devices.at(0);
    EXPECT_TRUE(result.session.complete()) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.arrivals, 2u);
    EXPECT_EQ(device->arrivals(), 2);
}

TEST_F(HidrawSessionTest, ADeviceThatNeverComesBackEndsTheRun) {
    auto device = plug({.comes_back = false});
    auto opts = options("/dev/hidraw3");
    opts.arrival_timeout = std::chrono::milliseconds(1000);
    const auto result = run_hidraw_session(opts);
    const DeviceResult& r = result.session.devices.at(0);
    EXPECT_FALSE(result.session.complete());
    EXPECT_TRUE(result.session.verifier.empty());
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0],
              "the device reset and did not come back within 1 s (1209:0001 at 1-2)");
    EXPECT_TRUE(r.reset);
    EXPECT_FALSE(r.versions_after); // nothing was read of what it came back with
}

TEST_F(HidrawSessionTest, UnpluggedMidStreamSaysWhatWasStreamed) {
    auto device = plug({.unplug_after_packets = 20});
    const auto result = run_hidraw_session(options("/dev/hidraw3"));
    const DeviceResult& r = result.session.devices.at(0);
    EXPECT_FALSE(result.session.complete());
    EXPECT_TRUE(result.session.verifier.empty());
    EXPECT_TRUE(r.surprise_removed);
    EXPECT_FALSE(r.reset);
    ASSERT_FALSE(r.problems.empty());
    // The 20 packets that left the host, and what they carried.
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_EQ(r.slots[0].packets, 20u);
    const std::size_t total = builtin_images().expected_flash.size();
    EXPECT_GT(r.slots[0].bytes, 0u);
    EXPECT_LT(r.slots[0].bytes, total);
    EXPECT_EQ(r.problems[0], "the device left in the middle of the update; slot 0: " +
                                 std::to_string(r.slots[0].bytes) + " of " + std::to_string(total) +
                                 " bytes streamed; its flash may hold a partial image");
}

// A first SIGINT while the image streams: the device is taken out as an
// unplugged one would be, the driver's cleanup runs, and nothing more goes
// to the device, not even the version read that ends an arrival.
TEST_F(HidrawSessionTest, AStopMidStreamTakesTheDeviceOutAndSendsNothingMore) {
    std::atomic<int> stop{0};
    // Packet 20 left the host but the device never sees it, so the worker
    // is still waiting for its answer when the session looks at the stop.
    auto device = plug({.stop_at_packet = 20, .stop = &stop});
    auto opts = options("/dev/hidraw3");
    opts.stop = &stop;
    const auto result = run_hidraw_session(opts);
    const DeviceResult& r = result.session.devices.at(0);
    EXPECT_TRUE(result.session.interrupted);
    EXPECT_FALSE(result.session.complete());
    EXPECT_TRUE(result.session.verifier.empty());
    // First, before what the traffic shows of the packet held back.
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems[0],
              "the update was interrupted; the device was taken out as a removal would take it");
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(device->arrivals(), 1);
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_EQ(r.slots[0].packets, 20u);

    // What the device itself saw: its 19 packets, and after the first of
    // them nothing but its own answers.
    const auto traffic = device->model().traffic();
    const std::uint8_t content_id = default_device().reports.layout.content_id;
    const auto first_packet = std::find_if(traffic.begin(), traffic.end(), [&](const auto& e) {
        return e.kind == TrafficKind::output_received && !e.report.empty() &&
               e.report[0] == content_id;
    });
    ASSERT_NE(first_packet, traffic.end());
    std::size_t packets = 0;
    for (auto entry = first_packet; entry != traffic.end(); ++entry) {
        if (entry->kind == TrafficKind::input_sent) {
            continue;
        }
        EXPECT_EQ(entry->kind, TrafficKind::output_received);
        ASSERT_FALSE(entry->report.empty());
        EXPECT_EQ(entry->report[0], content_id);
        ++packets;
    }
    EXPECT_EQ(packets, 19u);
}

TEST_F(HidrawSessionTest, DryRunReadsTheVersionsAndSendsNoReport) {
    auto device = plug();
    auto opts = options("1209:0001");
    opts.dry_run = true;
    const auto result = run_hidraw_session(opts);
    EXPECT_TRUE(result.session.complete());
    EXPECT_EQ(outputs_seen(device->model()), 0u);
    ASSERT_EQ(result.would_offer.size(), 1u);
    EXPECT_EQ(result.would_offer[0].component, kBuiltinComponent);
    EXPECT_EQ(result.would_offer[0].version, kBuiltinOfferedVersion);
    const DeviceResult& r = result.session.devices.at(0);
    ASSERT_TRUE(r.versions_before);
    EXPECT_TRUE(NT_SUCCESS(r.versions_before->status));
    EXPECT_FALSE(r.versions_before->components.empty());
}

// `hidcfu devices --versions` runs one dry session per device, one after
// another in one process, each loading the module and taking a node's reader
// thread up and down: nothing of one session may outlive it into the next.
TEST_F(HidrawSessionTest, DryRunsOneAfterAnotherEachReadTheVersions) {
    constexpr int kDevices = 8;
    std::vector<std::shared_ptr<SimulatedNode>> devices;
    for (int d = 0; d < kDevices; ++d) {
        devices.push_back(plug({.first_node = 10 * d + 3}, "1-" + std::to_string(d + 2)));
    }
    for (int d = 0; d < kDevices; ++d) {
        auto opts = options("/dev/hidraw" + std::to_string(10 * d + 3));
        opts.dry_run = true;
        const auto result = run_hidraw_session(opts);
        ASSERT_TRUE(result.session.complete()) << "device " << d;
        const DeviceResult& r = result.session.devices.at(0);
        ASSERT_TRUE(r.versions_before) << "device " << d;
        EXPECT_TRUE(NT_SUCCESS(r.versions_before->status)) << "device " << d;
        EXPECT_EQ(outputs_seen(devices[d]->model()), 0u) << "device " << d;
    }
}

TEST_F(HidrawSessionTest, OnlyTheDeviceNamedIsTouched) {
    auto named = plug({}, "1-2");
    auto other = plug({.first_node = 10}, "1-4"); // same vendor and product, another port
    const auto result = run_hidraw_session(options("/dev/hidraw3"));
    EXPECT_TRUE(result.session.complete());
    EXPECT_GT(outputs_seen(named->model()), 0u);
    EXPECT_TRUE(other->model().traffic().empty()); // not even a feature read
}

TEST_F(HidrawSessionTest, DevicesItCannotWorkWithGetOneClearLine) {
    hid::DescriptorBuilder keyboard;
    keyboard.usage_page(0x01).usage(0x06).collection(hid::kCollectionApplication);
    keyboard.report_id(1).usage_page(0x07).usage_minimum(0xE0).usage_maximum(0xE7);
    keyboard.logical_minimum(0).logical_maximum(1).report_size(1).report_count(8);
    keyboard.input(hid::kDataVarAbs).end_collection();
    // Built whole before the table, not as a designated initialiser inside
    // it: an optimising build cannot then see a case's descriptor as left
    // unset on the way out.
    SimulatedNode::Script keyboard_node;
    keyboard_node.descriptor_override = keyboard.bytes();

    struct Case {
        const char* name;
        SimulatedNode::Script script;
        std::string device;
        std::string message;
    };
    const Case cases[] = {
        {"no such node", {}, "/dev/hidraw9", "/dev/hidraw9: no such device node"},
        {"not a CFU device", keyboard_node, "/dev/hidraw3",
         "/dev/hidraw3: not a CFU device: collection 0 (usage page 0x0001, usage 0x0006): no "
         "feature value with usage 0x62 (the version report) on usage page 0x0001"},
        {"no permission",
         {.refuse_open = true},
         "/dev/hidraw3",
         "/dev/hidraw3: permission denied (reading and writing it is needed): run as root, or "
         "install the udev rule contrib/udev/70-hidcfu.rules (see the README, \"Updating a real "
         "device\")"},
        {"unknown ids",
         {},
         "1209:0002",
         "1209:0002: no hidraw device with this vendor and product"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system_ = std::make_shared<SimulatedSystem>();
        auto device = plug(c.script);
        try {
            run_hidraw_session(options(c.device));
            ADD_FAILURE() << "ran";
        } catch (const SessionError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(outputs_seen(device->model()), 0u);
    }

    // Two CFU devices answer to one VID:PID: the user must pick the node.
    system_ = std::make_shared<SimulatedSystem>();
    auto first = plug({}, "1-2");
    auto second = plug({.first_node = 10}, "1-4");
    try {
        run_hidraw_session(options("1209:0001"));
        ADD_FAILURE() << "ran";
    } catch (const SessionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "1209:0001: 2 CFU devices (/dev/hidraw3, /dev/hidraw10); name one node instead");
    }
}

} // namespace
} // namespace hidcfu::sim
