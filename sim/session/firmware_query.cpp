/*
 * Sends the version request through the host, checks the status and length of the answer, and only
 * then decodes the record into a list of id and version pairs.
 */
#include "sim/session/firmware_query.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/firmware_versions.h"

namespace hidcfu::sim {

FirmwareVersionsRead query_firmware_versions(wdf::Host& host, wdf::AppHandle handle) {
    FirmwareVersionsRead read;
    // The code takes a buffer as long as the record in both directions.
    const std::vector<std::uint8_t> request(FIRMWARE_VERSIONS_SIZE, 0);
    const auto answer =
        host.device_control(handle, IOCTL_GET_FIRMWARE_VERSIONS, request, FIRMWARE_VERSIONS_SIZE);
    read.status = answer.status;
    if (!NT_SUCCESS(answer.status) || answer.bytes.size() < FIRMWARE_VERSIONS_SIZE) {
        // A successful but short answer becomes a failure, so a success status always comes with a
        // decoded record.
        if (NT_SUCCESS(read.status)) {
            read.status = STATUS_UNSUCCESSFUL;
        }
        return read;
    }
    FIRMWARE_VERSIONS record{};
    std::memcpy(&record, answer.bytes.data(), FIRMWARE_VERSIONS_SIZE);
    // The count comes from the answer, so it is capped at the arrays' length before it bounds the
    // loop.
    const std::size_t count = std::min<std::size_t>(record.ComponentCount, FIRMWARE_COMPONENT_MAX);
    for (std::size_t i = 0; i < count; ++i) {
        read.components.push_back({record.ComponentIds[i], record.ComponentVersions[i]});
    }
    read.protocol_revision = record.ProtocolRevision;
    return read;
}

} // namespace hidcfu::sim
