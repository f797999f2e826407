/*
 * Gives each test fresh platform state, a framework host and an image directory of its own, and
 * takes them down in an order that lets the verifier see the whole life of the module. SetUp only
 * creates the host; a test then loads a module and adds devices through the helpers. The trace
 * helpers read the events of an optional logger, which is empty-handed unless start_trace was
 * called.
 */
#include "tests/support/module_fixture.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <variant>

#include <unistd.h>

#include "platform/wdf/verifier_gtest.h"
#include "platform/win32/faults.h"
#include "trace/trace.h"

namespace hidcfu::testing {

std::filesystem::path driver_module_path() {
    return std::filesystem::path(HIDCFU_MODULE_DIR) / "hidcfu_driver.so";
}

std::filesystem::path probe_module_path() {
    return std::filesystem::path(HIDCFU_MODULE_DIR) / "hidcfu_hid_probe.so";
}

// Lowest byte first: 0xC0000001 becomes 01 00 00 C0. The cast to unsigned comes first so the
// shifts work on a plain bit pattern.
Bytes status_bytes(NTSTATUS status) {
    const auto value = static_cast<std::uint32_t>(status);
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Two bytes per UTF-16 unit, low byte first, then a two-byte zero: "A" becomes 41 00 00 00.
Bytes text_bytes(std::u16string_view text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void ModuleTest::SetUp() {
    // Clock, fault plans, verifier findings and trace registrations outlive a single test in the
    // process, so they are reset before the new host is made.
    platform::reset_clock(platform::ClockMode::virtual_time);
    platform::faults::reset();
    wdf::verifier::clear();
    etw::forget_registrations();
    (void)platform::now();
    host_ = std::make_unique<wdf::Host>();

    // The directory goes into the device's "Path", which the driver takes only
    // up to 128 characters, so it is named by process and test number, not by
    // the test's name, which a parameterised test can make as long as it likes.
    // Tests of several processes share the root, and no two live processes
    // share an id.
    static unsigned serial = 0;
    directory_ = std::filesystem::path(HIDCFU_BINARY_DIR) / "test-images" /
                 (std::to_string(::getpid()) + "-" + std::to_string(++serial));
    // Checked before the directory is touched; a failure ends SetUp without removing or creating
    // anything.
    ASSERT_LE(directory_.string().size(), 128u)
        << directory_ << ": the build directory leaves no room for an image directory"
        << " the driver reads whole";
    // Process ids are reused in time, so an earlier run that ended without TearDown may have left
    // files under the same name.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
}

void ModuleTest::TearDown() {
    // Fault plans end with the test body, so removal and unload run clean.
    platform::faults::reset();
    // The logger lets go while the module, whose control callback it calls,
    // is still loaded; the host leaves the module's registration behind when
    // it unloads, so it is dropped here.
    session_.reset();
    // Destroying the host removes remaining devices and unloads the module, so it comes before the
    // verifier check, which then covers removal and unload as well, and before the image directory
    // is deleted.
    host_.reset();
    etw::forget_registrations();
    EXPECT_TRUE(wdf::verifier::NoFindings());
    std::filesystem::remove_all(directory_);
}

// Calling this again replaces the logger, and the events of the earlier one go with it.
void ModuleTest::start_trace(UCHAR level, ULONG flags) {
    session_ = std::make_unique<etw::Session>();
    session_->enable(DRIVER_TRACE_CONTROL_GUID, level, flags);
}

void ModuleTest::stop_trace() {
    if (session_) {
        session_->disable(DRIVER_TRACE_CONTROL_GUID);
    }
}

void ModuleTest::load_module() {
    load_module(driver_module_path());
}

void ModuleTest::load_module(const std::filesystem::path& module) {
    const NTSTATUS status = host_->load(module);
    ASSERT_EQ(status, STATUS_SUCCESS) << module << ": " << host_->load_error();
}

// Only nullopt leaves the "Path" value out; an empty string still adds it, as an empty value. That
// lets a test tell a missing setting from an empty one.
wdf::DeviceSetup ModuleTest::device_setup(std::shared_ptr<wdf::LowerDevice> lower,
                                          std::optional<std::u16string> path) const {
    wdf::DeviceSetup setup;
    setup.instance_id = kInstanceId;
    setup.hardware_id = kHardwareId;
    setup.lower = std::move(lower);
    if (path) {
        setup.registry.push_back({"CFU", "Path", *path});
    }
    return setup;
}

// The usual case: "Path" points at this test's own image directory.
wdf::AddResult ModuleTest::add_device(std::shared_ptr<wdf::LowerDevice> lower) {
    return add_device(std::move(lower), image_directory());
}

wdf::AddResult ModuleTest::add_device(std::shared_ptr<wdf::LowerDevice> lower,
                                      std::optional<std::u16string> path) {
    return host_->add_device(device_setup(std::move(lower), std::move(path)));
}

// Widens each char to one UTF-16 unit without decoding, which relies on the build path being
// ASCII.
std::u16string ModuleTest::image_directory() const {
    const std::string text = directory_.string();
    return std::u16string(text.begin(), text.end());
}

void ModuleTest::write_image(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(directory_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open stays failed, so this also catches a file that could not be
    // created.
    ASSERT_TRUE(out.good()) << name;
}

// Returns both ends of the stack: the test scripts the device and adds the class driver as the
// lower device. A failed start is reported with the driver's own error text, but the stack is
// still returned, as the check does not end the test.
ModuleTest::HidStack ModuleTest::hid_stack(Bytes descriptor) const {
    HidStack stack;
    stack.device = std::make_shared<ScriptedMinidriver>(
        hid::DeviceAttributes{kVendorId, kProductId, 0x0100}, std::move(descriptor));
    stack.class_driver = std::make_shared<hid::ClassDriver>(stack.device);
    const NTSTATUS status = stack.class_driver->start();
    EXPECT_EQ(status, STATUS_SUCCESS) << stack.class_driver->start_error();
    return stack;
}

std::vector<etw::TraceEvent> ModuleTest::trace_events() const {
    return session_ ? session_->events() : std::vector<etw::TraceEvent>{};
}

// Keeps log order and repeats: for events 5, 6, 7, 5 and a subset of 7 and 5 the result is 5, 7,
// 5. The order within subset has no effect.
std::vector<std::uint16_t>
ModuleTest::trace_numbers(const std::vector<std::uint16_t>& subset) const {
    std::vector<std::uint16_t> numbers;
    for (const auto& event : trace_events()) {
        if (std::find(subset.begin(), subset.end(), event.number) != subset.end()) {
            numbers.push_back(event.number);
        }
    }
    return numbers;
}

std::vector<std::uint16_t> ModuleTest::trace_numbers() const {
    std::vector<std::uint16_t> numbers;
    for (const auto& event : trace_events()) {
        numbers.push_back(event.number);
    }
    return numbers;
}

std::vector<etw::TraceEvent> ModuleTest::trace_events(std::uint16_t number) const {
    std::vector<etw::TraceEvent> matching;
    for (const auto& event : trace_events()) {
        if (event.number == number) {
            matching.push_back(event);
        }
    }
    return matching;
}

// Gives nullopt both when the value is missing and when it has another type, so a value written
// with the wrong type does not pass for a number.
std::optional<std::uint32_t> ModuleTest::written_value(const std::string& name) const {
    const auto value = host_->registry().get(wdf::Host::writable_key_path(kInstanceId), name);
    if (!value || !std::holds_alternative<std::uint32_t>(*value)) {
        return std::nullopt;
    }
    return std::get<std::uint32_t>(*value);
}

} // namespace hidcfu::testing
