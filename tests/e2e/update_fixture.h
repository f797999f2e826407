// What the end-to-end update tests share: the driver module loaded into the
// framework host, the simulated CFU device under the real HID class driver,
// images in the device's directory, and readers for what came out the other
// side (the device's traffic log and flash, the registry, the private code).
// Everything runs in virtual time, so each time below is exact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hid/class_driver.h"
#include "sim/builtin_images.h"
#include "sim/cfu_device.h"
#include "sim/payload_flash.h"
#include "tests/support/module_fixture.h"

namespace hidcfu::sim {
// A flash run as a failure message shows it: where it starts and its length.
void PrintTo(const FlashRun& run, std::ostream* out);
void PrintTo(const FlashImage& image, std::ostream* out);
} // namespace hidcfu::sim

namespace hidcfu::testing {

// Latencies of the test device: a report's answer leaves this long after the
// report arrived, so each exchange shows up in the traffic log at its own time.
inline constexpr std::int64_t kVersionLatencyMs = 1;
inline constexpr std::int64_t kOfferLatencyMs = 2;
inline constexpr std::int64_t kContentLatencyMs = 3;
// The worker's first pause, then the version read: when the first offer
// command leaves.
inline constexpr std::int64_t kTransactionStartMs = 100 + kVersionLatencyMs;
inline constexpr std::int64_t kExchangeTimeoutMs = 5000;

// The two components of the test device and the versions offered to them.
inline constexpr std::uint8_t kMainComponent = 0x10;
inline constexpr std::uint32_t kMainRunning = 0x01000005;
inline constexpr std::uint32_t kMainOffered = 0x01000006;
inline constexpr std::uint8_t kRadioComponent = 0x20;
inline constexpr std::uint32_t kRadioRunning = 0x02000001;
inline constexpr std::uint32_t kRadioOffered = 0x02000003;

// Report ids of the default CFU report layout.
inline constexpr std::uint8_t kOfferReportId = 0x25;
inline constexpr std::uint8_t kContentReportId = 0x20;

// An offer image for a component and version; `token` is what the file holds
// in byte 3, which the driver must replace. The device takes only offers in
// the protocol revision it speaks (the headset's 2).
Bytes offer_image(std::uint8_t component, std::uint32_t version, std::uint8_t token = 0x5C,
                  std::uint8_t protocol_revision = 2);
// A payload image of records, and the one data stream those records carry.
Bytes payload_image(const std::vector<formats::PayloadRecord>& records);
Bytes stream_of(const std::vector<formats::PayloadRecord>& records);
// The record the private code answers for the test device running these
// versions of its two components.
Bytes versions_record(std::uint32_t main, std::uint32_t radio);
// What the payload of these records puts into flash: each record's bytes at
// its own address, worked out from the payload file alone.
sim::FlashImage flash_of_records(const std::vector<formats::PayloadRecord>& records);
// A record of `size` data bytes at `address`; `seed` makes its bytes its own.
formats::PayloadRecord record(std::uint32_t address, std::size_t size, std::uint8_t seed);

// One output report as a short name: "command 0", "offer 10 v01000006",
// "packet 3", or "report 0x.." for anything else.
std::string describe_output(std::span<const std::uint8_t> report);

struct SentReport {
    std::string what;
    std::int64_t at_ms;
    bool operator==(const SentReport&) const = default;
};
void PrintTo(const SentReport& sent, std::ostream* out);

// One device model (or more) arriving under the loaded module. The image
// directory's path names the test, and the driver takes a "Path" of at most
// 128 characters: suite, test and case names here stay short.
class UpdateTest : public ModuleTest {
protected:
    // One arrival of the device model: a fresh class driver over it and the
    // filter device the driver added on top.
    struct Arrival {
        std::shared_ptr<hid::ClassDriver> class_driver;
        wdf::DeviceId id = 0;
        bool present = false;
    };

    void SetUp() override;
    void TearDown() override;

    // The typical headset: components 0x10 and 0x20 under protocol revision 2,
    // with the vendor and product ids of the fixture's instance.
    static sim::DeviceConfig headset();

    sim::CfuDevice& make_device(sim::DeviceConfig config, sim::DeviceEvents events = {});
    sim::CfuDevice& device() { return *device_; }
    // Starts a class driver over the device model and adds the filter device.
    Arrival& arrive();
    // Removes the filter device, then stops the class driver, as the session
    // does. Returns the platform time at which the removal came back.
    Nanos leave(Arrival& arrival);

    void write_slot(int slot, const Bytes& offer, const Bytes& payload) const;
    std::filesystem::path image_path(const std::string& name) const;
    // Builds ZKCFUDAT.DAT into the image directory the way `hidcfu package
    // build` does, from a manifest whose items name the `files` written
    // beside it (in a folder of their own, which the driver never reads).
    void write_package(const nlohmann::json& manifest,
                       const std::vector<std::pair<std::string, Bytes>>& files) const;

    // The output reports the device received, named and timed.
    std::vector<SentReport> sent_reports() const { return sent_reports(*device_); }
    static std::vector<SentReport> sent_reports(const sim::CfuDevice& device);
    // The raw output reports, in order.
    std::vector<Bytes> output_reports() const;
    // Lets time run in steps of `step` until `done` holds or `limit` passes;
    // returns whether it held.
    bool run_until(const std::function<bool()>& done, Nanos limit, Nanos step = ms(1));
    // Whether the device has received the end of the offer list.
    bool offer_list_closed() const;

    // The 40 bytes of the private code, read through the device interface
    // (the index-th registered, in arrival order).
    Bytes read_firmware_versions(std::size_t index = 0);
    // The values the driver assigned under the device's writable key, in order.
    std::vector<std::pair<std::string, std::uint32_t>> registry_writes() {
        return registry_writes(kInstanceId);
    }
    std::vector<std::pair<std::string, std::uint32_t>>
    registry_writes(const std::string& instance_id);

    std::optional<sim::FlashImage> committed(std::uint8_t component) const {
        return committed(*device_, component);
    }
    static std::optional<sim::FlashImage> committed(const sim::CfuDevice& device,
                                                    std::uint8_t component);

private:
    std::shared_ptr<sim::CfuDevice> device_;
    std::vector<std::unique_ptr<Arrival>> arrivals_;
};

} // namespace hidcfu::testing
