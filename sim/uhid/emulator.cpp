#include "sim/uhid/emulator.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/hid/descriptor_parser.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {
namespace {

using platform::kNanosPerMilli;

// How often the run looks at its devices.
constexpr Nanos kLookInterval = 10 * kNanosPerMilli;
// Arrivals of one device, resets included, before it is not brought back:
// firmware that takes the same image every time would reset for ever.
constexpr std::uint32_t kMaxArrivals = 4;
// How long a device that has finished waits for its host to close it. The
// kernel itself may hold a device open for good (the console's keyboard
// handler opens every device with keys), so a device still open then is
// done all the same; a host has long finished with it by then.
constexpr Nanos kClosePatience = 2LL * 1000 * kNanosPerMilli;

// What a model asks of the run from its own thread, which may not remove
// the device itself.
struct Requests {
    bool reset = false;
    bool removal = false;
};

// Posted under the world lock, taken by the run's thread.
struct Mailbox {
    std::vector<Requests> requests;
    platform::WaitList changed;
};

// The report's length as the descriptor declares it, id byte included.
std::optional<std::size_t> feature_length(const hid::ParseResult& parsed, std::uint8_t id) {
    const auto* descriptor = std::get_if<hid::ParsedDescriptor>(&parsed);
    if (descriptor == nullptr) {
        return std::nullopt;
    }
    for (const auto& collection : descriptor->collections) {
        if (const auto* report = collection.find_report(hid::ReportType::feature, id)) {
            return report->byte_length;
        }
    }
    return std::nullopt;
}

// A device that declares no CFU offer report is only a bystander: nothing
// is expected of it, so it is done from the start and stays until the rest
// are done.
bool declares_offer_report(const hid::ParseResult& parsed, std::uint8_t offer_id) {
    const auto* descriptor = std::get_if<hid::ParsedDescriptor>(&parsed);
    if (descriptor == nullptr) {
        return true; // the kernel may still take it; treat it as a CFU device
    }
    return std::any_of(
        descriptor->collections.begin(), descriptor->collections.end(),
        [&](const auto& c) { return c.find_report(hid::ReportType::output, offer_id) != nullptr; });
}

class EmulatedDevice final : public hid::InputReportSink {
public:
    EmulatedDevice(std::size_t index, const DeviceConfig& config, const EmulatorOptions& options,
                   Mailbox& mailbox)
        : index_(index), mailbox_(mailbox), node_(options.node),
          parsed_(hid::parse_report_descriptor(build_report_descriptor(config.reports))) {
        identity_.name = "hidcfu emulate " + config.name;
        identity_.physical_path =
            "hidcfu-emulate/" + std::to_string(::getpid()) + "/" + std::to_string(index);
        identity_.unique_id = "hidcfu-" + std::to_string(::getpid()) + "-" + std::to_string(index);
        identity_.attributes = {config.vendor_id, config.product_id, config.version_number};
        bystander_ = !declares_offer_report(parsed_, config.reports.layout.offer_id);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            throw UhidError(config.name + ": cannot make a wake-up for its reader");
        }
        DeviceEvents events;
        events.reset_requested = [this] { post(&Requests::reset); };
        events.surprise_removal = [this] { post(&Requests::removal); };
        model_ = std::make_unique<CfuDevice>(config, std::move(events));
        reader_ = platform::spawn_thread([this] { read_events(); });
    }

    ~EmulatedDevice() override {
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        platform::join_thread(reader_);
        leave();
        model_.reset();
        ::close(wake_fd_);
    }

    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    CfuDevice& model() { return *model_; }
    const UhidIdentity& identity() const { return identity_; }
    bool bystander() const { return bystander_; }
    bool in_use() const { return users_ > 0; }

    void arrive() {
        model_->attach(this);
        std::lock_guard lock(node_mutex_);
        node_.create(identity_, model_->report_descriptor());
    }

    void leave() {
        {
            std::lock_guard lock(node_mutex_);
            node_.destroy();
        }
        users_ = 0;
        model_->attach(nullptr);
    }

    void input_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(node_mutex_);
        if (!node_.created()) {
            return;
        }
        try {
            node_.input(report);
        } catch (const UhidError& error) {
            failure_ = error.what();
        }
    }

    std::optional<std::string> failure() {
        std::lock_guard lock(node_mutex_);
        return failure_;
    }

private:
    void post(bool Requests::*what) {
        auto world = platform::lock_world();
        mailbox_.requests[index_].*what = true;
        mailbox_.changed.wake_all();
    }

    void read_events() {
        while (!stopping_) {
            try {
                if (auto event = node_.next_event(-1, wake_fd_)) {
                    on_event(*event);
                }
            } catch (const UhidError& error) {
                std::lock_guard lock(node_mutex_);
                failure_ = error.what();
                return;
            }
        }
    }

    void on_event(const UhidEvent& event) {
        switch (event.kind) {
        case UhidEventKind::open:
            ++users_;
            break;
        case UhidEventKind::close:
            users_ = std::max(0, users_ - 1);
            break;
        case UhidEventKind::output:
            if (event.report_type == UhidReportType::output && !event.data.empty()) {
                (void)model_->set_output_report(event.data);
            }
            break;
        case UhidEventKind::get_report:
            answer_get_report(event);
            break;
        case UhidEventKind::set_report: {
            // The model takes output reports only; a feature write is
            // stalled as a device without one would.
            std::uint16_t error = EIO;
            if (event.report_type == UhidReportType::output && !event.data.empty() &&
                NT_SUCCESS(model_->set_output_report(event.data))) {
                error = 0;
            }
            reply([&] { node_.reply_set_report(event.request, error); });
            break;
        }
        default:
            break;
        }
    }

    void answer_get_report(const UhidEvent& event) {
        const auto length = feature_length(parsed_, event.report_id);
        if (event.report_type != UhidReportType::feature || !length || *length == 0) {
            reply([&] { node_.reply_get_report(event.request, EIO, {}); });
            return;
        }
        std::vector<std::uint8_t> report(*length, 0);
        report[0] = event.report_id;
        const NTSTATUS status = model_->get_feature(report);
        const std::uint16_t error = NT_SUCCESS(status) ? 0 : EIO;
        reply([&] { node_.reply_get_report(event.request, error, report); });
    }

    template <class Send> void reply(Send send) {
        std::lock_guard lock(node_mutex_);
        if (!node_.created()) {
            return; // the kernel dropped the request with the device
        }
        try {
            send();
        } catch (const UhidError& error) {
            failure_ = error.what();
        }
    }

    const std::size_t index_;
    Mailbox& mailbox_;
    UhidIdentity identity_;
    UhidNode node_;
    const hid::ParseResult parsed_;
    bool bystander_ = false;
    std::unique_ptr<CfuDevice> model_;

    std::mutex node_mutex_; // the slot's create, destroy and writes
    std::optional<std::string> failure_;
    std::atomic<int> users_{0};
    std::atomic<bool> stopping_{false};
    int wake_fd_ = -1;
    std::thread reader_;
};

// What the run follows of one device beside the model itself.
struct Tracked {
    std::unique_ptr<EmulatedDevice> device;
    EmulatedDeviceResult result;
    std::size_t traffic_seen = 0;
    bool end_of_list = false;
    std::optional<Nanos> finished_at; // the offer list ended and no reset is due
};

class Run {
public:
    explicit Run(const EmulatorOptions& options) : options_(options) {}
    EmulatorResult run();

private:
    void say(const std::string& line) const {
        if (options_.log) {
            options_.log(line);
        }
    }
    void arrive(Tracked& tracked);
    void on_reset(Tracked& tracked);
    void on_removal(Tracked& tracked);
    void look(Tracked& tracked);
    bool stop_asked() const { return options_.stop && options_.stop->load(); }

    const EmulatorOptions& options_;
    Mailbox mailbox_;
    std::vector<Tracked> devices_;
};

void Run::arrive(Tracked& tracked) {
    tracked.device->arrive();
    ++tracked.result.arrivals;
    tracked.end_of_list = false;
    tracked.finished_at.reset();
    say(tracked.result.name + ": arrived (" + tracked.device->identity().unique_id + ", arrival " +
        std::to_string(tracked.result.arrivals) + ")");
}

void Run::on_reset(Tracked& tracked) {
    tracked.device->leave();
    tracked.device->model().reboot();
    ++tracked.result.resets;
    say(tracked.result.name + ": reset");
    const auto& reset = tracked.device->model().config().reset;
    if (!reset.comes_back) {
        tracked.result.done = true;
        say(tracked.result.name + ": stays away after its reset, as its scenario says");
        return;
    }
    if (tracked.result.arrivals >= kMaxArrivals) {
        tracked.result.problems.push_back(
            "the device reset after each of its " + std::to_string(tracked.result.arrivals) +
            " arrivals, taking an image every time; it was not brought back again");
        tracked.result.done = true;
        return;
    }
    arrive(tracked);
}

void Run::on_removal(Tracked& tracked) {
    tracked.device->leave();
    tracked.result.surprise_removed = true;
    tracked.result.done = true;
    say(tracked.result.name + ": removed in the middle of its work, as its scenario says");
}

void Run::look(Tracked& tracked) {
    if (tracked.result.done) {
        return;
    }
    CfuDevice& model = tracked.device->model();
    if (!tracked.finished_at) {
        // The offer list is over once the device answered its end; the
        // host's report and the answer are in the device's own log.
        const auto fresh = model.traffic_since(tracked.traffic_seen);
        tracked.traffic_seen += fresh.size();
        // Nothing reads the log again: an emulator that serves update after
        // update keeps only what it has not looked at yet.
        model.forget_traffic_before(tracked.traffic_seen);
        const auto& layout = model.config().reports.layout;
        bool answered = false;
        for (const auto& entry : fresh) {
            if (entry.kind == TrafficKind::output_received) {
                tracked.end_of_list = entry.report.size() >= 1 + kOfferBodySize &&
                                      entry.report[0] == layout.offer_id &&
                                      entry.report[1 + 2] == kOfferInformationId &&
                                      entry.report[1 + 0] == static_cast<std::uint8_t>(
                                                                 OfferInformation::end_offer_list);
            } else if (tracked.end_of_list && entry.kind != TrafficKind::feature_sent) {
                answered = true;
            }
        }
        // A reset asked for with that answer comes later; the device is
        // done only when none is due.
        if (answered && !model.reset_pending()) {
            tracked.finished_at = platform::now();
        }
    }
    if (!tracked.finished_at) {
        return;
    }
    if (!tracked.device->in_use()) {
        tracked.result.done = true;
        say(tracked.result.name + ": done");
    } else if (platform::now() - *tracked.finished_at > kClosePatience) {
        tracked.result.done = true;
        say(tracked.result.name + ": done, still open " +
            std::to_string(kClosePatience / kNanosPerMilli / 1000) + " s after its offer list");
    }
}

EmulatorResult Run::run() {
    const Nanos started = platform::now();
    mailbox_.requests.resize(options_.scenario.devices.size());
    for (std::size_t i = 0; i < options_.scenario.devices.size(); ++i) {
        const DeviceConfig& config = options_.scenario.devices[i].device;
        Tracked tracked;
        tracked.device = std::make_unique<EmulatedDevice>(i, config, options_, mailbox_);
        tracked.result.name = config.name;
        tracked.result.unique_id = tracked.device->identity().unique_id;
        tracked.result.attributes = tracked.device->identity().attributes;
        tracked.result.report_descriptor = tracked.device->model().report_descriptor();
        tracked.result.done = tracked.device->bystander();
        devices_.push_back(std::move(tracked));
    }
    for (auto& tracked : devices_) {
        arrive(tracked);
    }

    EmulatorResult result;
    while (true) {
        std::vector<Requests> requests;
        {
            auto world = platform::lock_world();
            platform::block(world, mailbox_.changed, platform::now() + kLookInterval);
            requests = mailbox_.requests;
            std::fill(mailbox_.requests.begin(), mailbox_.requests.end(), Requests{});
        }
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            auto& tracked = devices_[i];
            if (tracked.result.done) {
                continue;
            }
            if (requests[i].removal) {
                on_removal(tracked);
            } else if (requests[i].reset) {
                on_reset(tracked);
            }
            look(tracked);
            if (auto failure = tracked.device->failure()) {
                tracked.result.problems.push_back(*failure);
                tracked.result.done = true;
            }
        }
        if (stop_asked()) {
            result.stopped = std::any_of(devices_.begin(), devices_.end(),
                                         [](const Tracked& t) { return !t.result.done; });
            break;
        }
        if (std::all_of(devices_.begin(), devices_.end(),
                        [](const Tracked& t) { return t.result.done; })) {
            break;
        }
    }

    for (auto& tracked : devices_) {
        tracked.device->leave();
        tracked.result.summary = tracked.device->model().summary();
        if (!tracked.result.done) {
            say(tracked.result.name + ": removed, the run was stopped");
        }
    }
    result.elapsed = platform::now() - started;
    for (auto& tracked : devices_) {
        result.devices.push_back(std::move(tracked.result));
    }
    devices_.clear();
    return result;
}

} // namespace

EmulatorResult run_emulator(const EmulatorOptions& options) {
    platform::reset_clock(platform::ClockMode::real);
    platform::ThreadRegistration registration;
    Run run(options);
    return run.run();
}

} // namespace hidcfu::sim
