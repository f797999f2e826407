// The firmware-version report: decoded from a body of any length up to what
// the 80-byte report buffer holds, with any component count and revision, and
// read through the version query with any report length the report map may
// carry. The record matches the report's layout, entries the body does not
// hold whole are never read, and only an accepted revision reaches the
// context and the registry, with the value names in order.
//
// Input: report length (16 bits), report id, whether the feature read fails,
// then the bytes the device answers with.
#include <hidpi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cfu/versions.h"
#include "driver/firmware_versions.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/link_seam.h"
#include "hid/link.h"

namespace {

using hidcfu::read_le32;

FIRMWARE_VERSIONS reference_decode(std::span<const std::uint8_t> body, bool* accepted) {
    FIRMWARE_VERSIONS out;
    std::memset(&out, 0, sizeof(out));
    const std::size_t reported = body.empty() ? 0 : body[0];
    const std::size_t whole = body.size() >= 4 ? (body.size() - 4) / 8 : 0;
    const std::size_t count = std::min<std::size_t>({reported, 7, whole});
    out.ProtocolRevision = body.size() > 3 ? (body[3] & 0x0F) : 0;
    out.ComponentCount = static_cast<UCHAR>(count);
    *accepted = out.ProtocolRevision == 2 || out.ProtocolRevision == 4;
    if (*accepted) {
        for (std::size_t i = 0; i < count; ++i) {
            out.ComponentVersions[i] = read_le32(body, 4 + 8 * i);
            out.ComponentIds[i] = body[9 + 8 * i];
        }
    }
    return out;
}

std::u16string numbered(const char16_t* stem, std::size_t i) {
    std::u16string name = stem;
    name += static_cast<char16_t>(u'0' + i / 10);
    name += static_cast<char16_t>(u'0' + i % 10);
    return name;
}

class FeatureDevice final : public hidcfu::fuzz::SeamDevice {
public:
    std::vector<std::uint8_t> answer;
    NTSTATUS status = STATUS_SUCCESS;
    std::size_t reads = 0;
    std::vector<std::uint8_t> asked; // the buffer as the driver handed it over

    NTSTATUS send_output(const UCHAR*, ULONG, ULONG) override {
        FUZZ_CHECK(false, "the version query sent an output report");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS read_input(PUCHAR, ULONG, ULONG) override {
        FUZZ_CHECK(false, "the version query read an input report");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS get_feature(PUCHAR buffer, ULONG length) override {
        ++reads;
        asked.assign(buffer, buffer + length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Exactly the report's length comes back; what the device did not
        // send arrives as 0, as the class driver hands it over.
        for (ULONG i = 0; i < length; ++i) {
            buffer[i] = i < answer.size() ? answer[i] : 0;
        }
        return STATUS_SUCCESS;
    }
};

// The pure decoder over a body of any length the report buffer allows.
void check_decoder(std::span<const std::uint8_t> body) {
    bool accepted = false;
    const FIRMWARE_VERSIONS expected = reference_decode(body, &accepted);
    // A copy sized exactly to the body, so a read past it is caught.
    std::vector<std::uint8_t> exact(body.begin(), body.end());
    FIRMWARE_VERSIONS decoded;
    std::memset(&decoded, 0xCC, sizeof(decoded));
    const BOOLEAN result = DecodeFirmwareVersionReport(exact.empty() ? nullptr : exact.data(),
                                                       static_cast<ULONG>(exact.size()), &decoded);
    FUZZ_CHECK((result != 0) == accepted, "decoder says %d for revision %u", result,
               expected.ProtocolRevision);
    FUZZ_CHECK(decoded.ComponentCount == expected.ComponentCount &&
                   decoded.ProtocolRevision == expected.ProtocolRevision,
               "decoded count %u revision %u, expected %u and %u", decoded.ComponentCount,
               decoded.ProtocolRevision, expected.ComponentCount, expected.ProtocolRevision);
    if (accepted) {
        FUZZ_CHECK(std::memcmp(&decoded, &expected, sizeof(decoded)) == 0,
                   "decoded record differs from the report's entries");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hidcfu::fuzz::Input input(data, size);
    const USHORT report_length = input.u16();
    const UCHAR report_id = input.u8();
    const bool read_fails = (input.u8() & 0x0F) == 0x0F;
    FeatureDevice device;
    device.answer = input.copy(input.remaining());
    device.status = read_fails ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;

    hidcfu::fuzz::DriverHeapGuard heap;
    check_decoder(
        std::span<const std::uint8_t>(device.answer)
            .first(std::min<std::size_t>(device.answer.size(), VERSION_REPORT_BUFFER_SIZE - 1)));

    hidcfu::fuzz::Seam seam;
    seam.device = &device;
    hidcfu::fuzz::attach_seam(&seam);

    hidcfu::fuzz::SeamLink seam_link;
    CFU_LINK& link = seam_link.link;
    HID_REPORT_MAP& map = seam_link.map;
    map.Slots[CfuVersionReport] = {report_id, 0x62, report_length, HidP_Feature};

    // The context starts with a record of its own, so an unaccepted report
    // that still overwrote it would show.
    SHARED_FIRMWARE_VERSIONS shared;
    std::memset(&shared, 0, sizeof(shared));
    FIRMWARE_VERSIONS before;
    std::memset(&before, 0, sizeof(before));
    before.ComponentCount = 1;
    before.ComponentIds[0] = 0x77;
    before.ComponentVersions[0] = 0x01020304;
    before.ProtocolRevision = 2;
    WriteSharedFirmwareVersions(&shared, &before);

    const NTSTATUS status = QueryFirmwareVersions(&link, map, &shared);
    hidcfu::fuzz::attach_seam(nullptr);

    FIRMWARE_VERSIONS after;
    ReadSharedFirmwareVersions(&shared, &after);
    const bool unchanged = std::memcmp(&after, &before, sizeof(after)) == 0;

    if (report_length == 0 || report_length > VERSION_REPORT_BUFFER_SIZE) {
        FUZZ_CHECK(device.reads == 0 && !NT_SUCCESS(status) && unchanged && seam.writes.empty(),
                   "a report of %u bytes was read into the %d-byte buffer", report_length,
                   VERSION_REPORT_BUFFER_SIZE);
        return 0;
    }
    FUZZ_CHECK(device.reads == 1, "%zu feature reads", device.reads);
    FUZZ_CHECK(device.asked.size() == report_length && device.asked[0] == report_id,
               "feature read of %zu bytes for id %u", device.asked.size(), device.asked[0]);
    if (read_fails) {
        FUZZ_CHECK(status == device.status && unchanged && seam.writes.empty(),
                   "a failed feature read changed the record or the registry");
        return 0;
    }
    FUZZ_CHECK(NT_SUCCESS(status), "a successful read gave %08x", static_cast<unsigned>(status));

    std::vector<std::uint8_t> body(report_length - 1, 0);
    for (std::size_t i = 0; i < body.size() && i + 1 < device.answer.size(); ++i) {
        body[i] = device.answer[i + 1];
    }
    bool accepted = false;
    const FIRMWARE_VERSIONS expected = reference_decode(body, &accepted);
    if (!accepted) {
        FUZZ_CHECK(unchanged && seam.writes.empty(),
                   "revision %u reached the context or the registry", expected.ProtocolRevision);
        return 0;
    }
    FUZZ_CHECK(std::memcmp(&after, &expected, sizeof(after)) == 0,
               "the context's record is not the decoded report");

    std::vector<hidcfu::fuzz::RegistryWrite> wanted;
    if (expected.ComponentCount != 0) {
        wanted.push_back({u"ProtocolRevision", expected.ProtocolRevision});
        wanted.push_back({u"FwCount", expected.ComponentCount});
        for (std::size_t i = 0; i < expected.ComponentCount; ++i) {
            wanted.push_back({numbered(u"ComponentID", i), expected.ComponentIds[i]});
            wanted.push_back({numbered(u"ComponentVersion", i), expected.ComponentVersions[i]});
        }
    }
    FUZZ_CHECK(seam.writes.size() == wanted.size(), "%zu registry values written, %zu expected",
               seam.writes.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        FUZZ_CHECK(seam.writes[i].name == wanted[i].name && seam.writes[i].value == wanted[i].value,
                   "registry write %zu is not the one expected", i);
    }
    FUZZ_CHECK(!seam.bad_key_use && seam.key_opens == seam.key_closes,
               "registry keys misused: %zu opened, %zu closed", seam.key_opens, seam.key_closes);
    return 0;
}
