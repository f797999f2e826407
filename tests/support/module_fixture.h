// The fixture of every test that runs the driver module the way the framework
// does: virtual time, no fault plans, a clean verifier, a framework host with
// the module loaded, an optional trace logger, and a directory for images.
// At the end the host removes what is left and unloads the module, and the
// verifier must have found nothing on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/etw/session.h"
#include "platform/hid/class_driver.h"
#include "platform/wdf/host.h"
#include "platform/win32/clock.h"
#include "tests/support/scripted_minidriver.h"
#include "trace/trace.h"

namespace hidcfu::testing {

using platform::Nanos;
using Bytes = std::vector<std::uint8_t>;

// Trace event numbers, in the order they were logged.
using Numbers = std::vector<std::uint16_t>;

// Device add's and cleanup's events, and the worker's with cleanup's around
// them: each list has a fixed order, the two interleave as the threads run.
inline const Numbers kDeviceEvents{TRACE_DEVICE_ADD_BEGIN,      TRACE_DEVICE_CREATE_FAILED,
                                   TRACE_QUEUE_CREATE_FAILED,   TRACE_INTERFACE_CREATE_FAILED,
                                   TRACE_DIRECTORY_READ_FAILED, TRACE_DIRECTORY_READ,
                                   TRACE_THREAD_NOT_CREATED,    TRACE_DEVICE_ADD_END,
                                   TRACE_CLEANUP_BEGIN,         TRACE_CLEANUP_END};
inline const Numbers kWorkerEvents{TRACE_WORKER_START,          TRACE_WORKER_NO_CONTEXT,
                                   TRACE_WORKER_UPDATE_EVENT,   TRACE_WORKER_DISCOVERY_FAILED,
                                   TRACE_WORKER_NO_SLOT_LOADED, TRACE_WORKER_STOP_EVENT,
                                   TRACE_CLEANUP_BEGIN,         TRACE_CLEANUP_END};

constexpr Nanos ms(std::int64_t count) {
    return count * platform::kNanosPerMilli;
}

// The path of the driver module as the build leaves it.
std::filesystem::path driver_module_path();
// The probe module: the driver's HID link under a test driver (hid_probe/).
std::filesystem::path probe_module_path();

// A status as a trace event carries it: its 4 bytes, little-endian.
Bytes status_bytes(NTSTATUS status);
// A text as a trace event carries it: UTF-16 with its terminator.
Bytes text_bytes(std::u16string_view text);

class ModuleTest : public ::testing::Test {
protected:
    static constexpr char kInstanceId[] = "HID\\VID_1209&PID_0006&MI_03\\7&1f2e3d&0&0000";
    static constexpr char kHardwareId[] = "HID\\VID_1209&PID_0006";
    static constexpr std::uint16_t kVendorId = 0x1209;
    static constexpr std::uint16_t kProductId = 0x0006;

    void SetUp() override;
    void TearDown() override;

    wdf::Host& host() { return *host_; }

    // A logger on the driver's provider, enabled before the module loads so
    // that it sees the driver entry too.
    void start_trace(UCHAR level = TRACE_LEVEL_INFORMATION, ULONG flags = 0x1u | 0x4u);
    // The logger lets go of the provider; what it received stays readable.
    void stop_trace();
    // Loads the module (the driver's unless told); the test fails when it
    // does not load.
    void load_module();
    void load_module(const std::filesystem::path& module);

    // A device setup over `lower`, with "Path" under the "CFU" subkey unless
    // `path` is nullopt.
    wdf::DeviceSetup device_setup(std::shared_ptr<wdf::LowerDevice> lower,
                                  std::optional<std::u16string> path) const;
    wdf::AddResult add_device(std::shared_ptr<wdf::LowerDevice> lower);
    wdf::AddResult add_device(std::shared_ptr<wdf::LowerDevice> lower,
                              std::optional<std::u16string> path);

    // The image directory of this test, as the driver names it (UTF-16), and
    // a file in it.
    std::u16string image_directory() const;
    void write_image(const std::string& name, const Bytes& bytes) const;

    // A HID collection under the filter: the real class driver over a
    // scripted device with this descriptor, started.
    struct HidStack {
        std::shared_ptr<ScriptedMinidriver> device;
        std::shared_ptr<hid::ClassDriver> class_driver;
    };
    HidStack hid_stack(Bytes descriptor) const;

    // Lets platform time run on by `duration` with the test thread idle.
    void run_for(Nanos duration) { platform::sleep_for(duration); }

    std::vector<etw::TraceEvent> trace_events() const;
    std::vector<std::uint16_t> trace_numbers() const;
    // The numbers of the events in `subset` only, in order: the worker runs
    // beside device add and cleanup, so only each thread's own events have a
    // fixed order.
    std::vector<std::uint16_t> trace_numbers(const std::vector<std::uint16_t>& subset) const;
    // The events with this number, in order.
    std::vector<etw::TraceEvent> trace_events(std::uint16_t number) const;

    // The value of a 32-bit registry value under the device's writable key.
    std::optional<std::uint32_t> written_value(const std::string& name) const;

private:
    std::unique_ptr<etw::Session> session_;
    std::unique_ptr<wdf::Host> host_;
    std::filesystem::path directory_;
};

} // namespace hidcfu::testing
