// Reading a device's firmware versions as an application does: the driver's
// private device-control code on an open of its firmware-update interface.
#pragma once

#include "platform/wdf/host.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

// Sends IOCTL_GET_FIRMWARE_VERSIONS on `handle` and decodes the record; the
// caller opened the interface and closes it.
FirmwareVersionsRead query_firmware_versions(wdf::Host& host, wdf::AppHandle handle);

} // namespace hidcfu::sim
