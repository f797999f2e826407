// Everything that makes one simulated CFU device what it is: identity,
// reports, firmware, timing, offer policy and scripted faults. A scenario file
// fills one of these per device; tests build them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/descriptor_builder.h"
#include "platform/win32/clock.h"
#include "sim/usb_link.h"

namespace hidcfu::sim {

using platform::Nanos;

struct ComponentConfig {
    std::uint8_t id = 0;
    std::uint32_t version = 0;
    std::uint8_t bank = 0; // bits 0-1 of the entry's fifth byte
    std::array<std::uint8_t, 2> vendor{};
};

enum class ReportType { input, output, feature };

// A report beside the five CFU reports, declared in the same collection. The
// device answers a feature read of it with zeros and takes output reports of
// it without a word; it never sends an extra input report on its own.
struct ExtraReport {
    ReportType type = ReportType::input;
    std::uint8_t id = 0;
    std::uint16_t usage = 0;
    std::uint16_t count = 1;
    // Declared as one-bit buttons (usage page 9) rather than 8-bit values, so
    // the collection gains button capabilities instead of value capabilities.
    bool buttons = false;
};

struct ReportConfig {
    hid::CfuReportLayout layout;
    std::vector<ExtraReport> extra;
    // Replaces the descriptor built from `layout` and `extra`; the device still
    // routes reports by the ids in `layout`.
    std::optional<std::vector<std::uint8_t>> raw_descriptor;
};

// How long the device takes to answer, per kind of exchange.
struct Timing {
    Nanos version = 0;
    Nanos offer = 0;
    Nanos content = 0;
};

// A scripted answer to a component offer, in place of the firmware's own
// decision. With both selectors set, both must match.
struct OfferOverride {
    std::optional<std::uint32_t> offer_index; // n-th component offer, from 0
    std::optional<std::uint8_t> component;
    std::uint8_t status = 0;
    std::uint8_t reason = 0;
};

enum class FaultKind {
    no_answer,        // the report is taken and handled, its answer is lost
    late,             // the answer comes after `delay` instead of the latency
    error_status,     // the answer carries `status` (and `reason` for offers)
    busy,             // an offer is answered busy
    wrong_report_id,  // the answer goes up under `report_id`
    extra_report,     // an unsolicited input report follows the answer
    surprise_removal, // the device vanishes on this report, which it never handles
    stall,            // the output report is taken only after `delay`; the sender waits
};

// Which stream of reports a fault's index counts. Counts run over the whole
// life of the device model, across resets, so a fault fires once.
enum class FaultChannel {
    exchange,     // every offer-channel report: information, commands, offers
    packet,       // every content packet
    version_read, // every feature read of the version report
};

struct Fault {
    FaultChannel channel = FaultChannel::exchange;
    std::uint32_t index = 0;
    FaultKind kind = FaultKind::no_answer;
    Nanos delay = 0;
    // error_status: offer status or content status; for a version read the
    // NTSTATUS the read fails with (0 means STATUS_UNSUCCESSFUL).
    std::uint32_t status = 0;
    std::uint8_t reason = 0;
    // wrong_report_id: the id to use; none means the right id plus one.
    std::optional<std::uint8_t> report_id;
    // extra_report: the bytes to send; empty means a copy of the answer.
    std::vector<std::uint8_t> extra_report;
};

// Firmware that has taken a new image asks to be reset; the host session then
// removes the device, lets it reboot into the new image and lets it arrive
// again.
struct ResetPolicy {
    // After the end of an offer list in which at least one image completed.
    bool after_update = false;
    // Between the answer that triggers the reset and the request itself.
    Nanos delay = 0;
    // false: the device never arrives again after its reset (firmware that
    // does not boot, a hub port that stays off).
    bool comes_back = true;
};

struct DeviceConfig {
    std::string name = "device";
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version_number = 0;
    ReportConfig reports;
    std::uint8_t protocol_revision = 2;
    bool extension_flag = false;
    std::vector<ComponentConfig> components;
    // Replaces the version report body the components would give.
    std::optional<std::vector<std::uint8_t>> version_report_body;
    Timing timing;
    // The USB link under the device; none: answers take only `timing`, and
    // reports cross in no time.
    std::optional<LinkConfig> link;
    std::vector<OfferOverride> offer_overrides;
    std::vector<Fault> faults;
    ResetPolicy reset;
};

} // namespace hidcfu::sim
