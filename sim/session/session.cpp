// The run loop: the session sets up the platform and the driver module,
// brings every device up, follows them until none is busy, and takes
// everything down again.
#include "sim/session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/win32/paths.h"
#include "platform/win32/text.h"
#include "sim/session/arrival_watch.h"
#include "sim/session/run.h"
#include "sim/session/run_plan.h"
#include "trace/trace.h"

namespace hidcfu::sim {

namespace fs = std::filesystem;
using platform::kNanosPerMilli;

namespace {

// A run whose devices are still busy after this long is stopped and reported.
constexpr Nanos kRunLimit = 30LL * 60 * 1000 * kNanosPerMilli;

} // namespace

SessionResult Run::execute() {
    const auto wall_start = std::chrono::steady_clock::now();
    platform::reset_clock(options_.clock);
    wdf::verifier::clear();
    etw::forget_registrations();
    platform::ThreadRegistration registration;

    SessionResult result;
    result.clock = options_.clock;
    start_host();
    for (auto& device : devices_) {
        prepare_device(*device);
    }
    load_module();

    const Nanos start = platform::now();
    for (auto& device : devices_) {
        arrive(*device);
    }
    const RunEnd end = follow_devices(start);
    result.elapsed = platform::now() - start;
    result.interrupted = end == RunEnd::interrupted;

    take_devices_out(end);
    shut_down(result);
    result.wall_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - wall_start)
                              .count();
    return result;
}

void Run::start_host() {
    trace_.emplace();
    trace_->enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, kAllTraceFlags);
    host_.emplace();

    if (options_.registry_file) {
        try {
            host_->registry().load_file(*options_.registry_file);
        } catch (const wdf::RegistryError& error) {
            throw SessionError(error.what());
        }
    }
}

// The device's result starts with what it is; a "Path" the user's registry
// file sets wins over the planned directory; the device model is built.
void Run::prepare_device(LiveDevice& device) {
    DevicePlan& plan = device.plan;
    DeviceResult& r = device.result;
    r.name = plan.config.name;
    r.instance_id = plan.instance_id;
    r.hardware_key = wdf::Host::hardware_key_path(plan.instance_id);
    r.attributes = {plan.config.vendor_id, plan.config.product_id, plan.config.version_number};
    r.reports = plan.config.reports;
    if (options_.registry_file) {
        if (auto path = host_->registry().get(r.hardware_key + "\\CFU", "Path")) {
            plan.directory.clear();
            // Read as the driver reads it: text or expandable text, the
            // driver's '\\' separators taken as the file stand-in takes them.
            const auto* expand = std::get_if<wdf::ExpandString>(&*path);
            const auto* text =
                expand != nullptr ? &expand->text : std::get_if<std::u16string>(&*path);
            if (text != nullptr) {
                r.image_directory = platform::text::to_utf8(*text).value_or("");
                plan.image_problems.clear();
                plan.slots = find_slot_images(platform::paths::host_path(r.image_directory),
                                              plan.config.vendor_id, plan.config.product_id,
                                              plan.image_problems);
            }
        }
    }
    if (!plan.directory.empty()) {
        r.image_directory = plan.directory;
    }
    DeviceEvents events;
    Notices* notices = &device.notices;
    platform::WaitList* wake = &wake_;
    events.surprise_removal = [notices, wake] {
        auto world = platform::lock_world();
        notices->surprise_removal = true;
        wake->wake_all();
    };
    events.reset_requested = [notices, wake] {
        auto world = platform::lock_world();
        notices->reset = true;
        wake->wake_all();
    };
    device.model = std::make_shared<CfuDevice>(plan.config, std::move(events));
    r.report_descriptor = device.model->report_descriptor();
}

void load_driver_module(wdf::Host& host, const std::filesystem::path& module) {
    const NTSTATUS loaded = host.load(module);
    if (!NT_SUCCESS(loaded)) {
        const std::string why = host.load_error();
        throw SessionError(
            (why.empty() ? module.string() + ": the driver module did not load" : why) + " (" +
            status_text(loaded) +
            "; set HIDCFU_MODULE_DIR to the directory "
            "that holds hidcfu_driver.so)");
    }
}

void Run::load_module() {
    load_driver_module(*host_, options_.module);
}

// Follows the devices until none is busy, the run limit passes or the run is
// told to stop.
Run::RunEnd Run::follow_devices(Nanos start) {
    while (true) {
        // What the devices and the driver do at this instant is done before
        // the run looks at them, so a virtual-time run ends the same way,
        // at the same moment, every time.
        platform::settle();
        take_notices();
        const bool busy = watch_devices();
        report_progress();
        if (!busy) {
            return RunEnd::done;
        }
        if (platform::now() - start > kRunLimit) {
            return RunEnd::timed_out;
        }
        if (options_.stop != nullptr && options_.stop->load() != 0) {
            return RunEnd::interrupted;
        }
        auto world = platform::lock_world();
        platform::block(world, wake_, platform::now() + kPollInterval);
    }
}

// What the device models said from their own threads since the last look.
void Run::take_notices() {
    for (auto& device : devices_) {
        Notices notices;
        {
            auto world = platform::lock_world();
            notices = device->notices;
            device->notices = {};
        }
        if (notices.surprise_removal) {
            on_surprise_removal(*device);
        } else if (notices.reset && device->present) {
            on_reset(*device);
        }
    }
}

// True while some device is still in an arrival or waits for its reset.
bool Run::watch_devices() {
    const auto events = trace_->events();
    bool busy = false;
    for (auto& device : devices_) {
        watch(*device, events);
        read_back(*device);
        forget_read_traffic(*device);
        if (device->present && !device->arrivals.back().ended) {
            busy = true;
        }
        if (reset_due(*device)) {
            busy = true;
        }
    }
    return busy;
}

void Run::take_devices_out(RunEnd end) {
    for (auto& device : devices_) {
        const bool busy = device->present && !device->arrivals.back().ended;
        if (busy && end == RunEnd::timed_out) {
            device->arrivals.back().problem = "the update did not end within " +
                                              std::to_string(kRunLimit / kNanosPerMilli / 1000) +
                                              " s";
        }
        if (busy && end == RunEnd::interrupted) {
            device->arrivals.back().problem =
                "the run was interrupted; the device was taken out as a removal would take it";
        }
        leave(*device, !(busy && end == RunEnd::interrupted));
        device->done = true;
    }
}

void Run::shut_down(SessionResult& result) {
    // The logger lets go while the module, whose control callback it calls,
    // is still loaded; the registration the module leaves behind at unload
    // is dropped after.
    result.trace = trace_->events();
    trace_.reset();
    host_->unload();
    etw::forget_registrations();
    for (auto& device : devices_) {
        finish(*device);
    }
    report_progress();
    result.registry_text = host_->registry().save();
    host_.reset();
    result.verifier = wdf::verifier::findings();
    for (auto& device : devices_) {
        if (options_.keep_traffic) {
            device->result.traffic = device->model->take_traffic();
        }
        result.devices.push_back(std::move(device->result));
    }
}

bool SessionResult::complete() const {
    if (interrupted || !verifier.empty()) {
        return false;
    }
    return std::all_of(devices.begin(), devices.end(),
                       [](const DeviceResult& device) { return device.problems.empty(); });
}

SessionResult run_session(const SessionOptions& options) {
    RunScratch scratch;
    auto plans = plan_devices(options, scratch);
    Run run(options, std::move(plans));
    return run.execute();
}

fs::path default_module_path() {
    if (const char* directory = std::getenv("HIDCFU_MODULE_DIR"); directory && *directory) {
        return fs::path(directory) / "hidcfu_driver.so";
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return "hidcfu_driver.so";
    }
    // An installed command keeps its module in a private library folder; a
    // command in the build tree finds it in the tree's lib/.
    const fs::path installed =
        (self.parent_path() / HIDCFU_INSTALLED_MODULE_DIR / "hidcfu_driver.so").lexically_normal();
    if (fs::exists(installed, error)) {
        return installed;
    }
    return (self.parent_path() / ".." / "lib" / "hidcfu_driver.so").lexically_normal();
}

} // namespace hidcfu::sim
