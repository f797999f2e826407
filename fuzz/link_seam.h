// The seam between the driver's CFU host code and its HID transport, for fuzz
// targets that run the version query or the whole transaction in-process, on
// one thread and in the target's own time: the program defines the report
// operations of hid/link.h and the four framework calls those Parts make, and
// hands each to the device model a target installs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/device_context.h"

namespace hidcfu::fuzz {

class SeamDevice {
public:
    virtual ~SeamDevice() = default;
    virtual NTSTATUS send_output(const UCHAR* report, ULONG length, ULONG timeout_ms) = 0;
    virtual NTSTATUS read_input(PUCHAR destination, ULONG length, ULONG timeout_ms) = 0;
    virtual NTSTATUS get_feature(PUCHAR buffer, ULONG length) = 0;
};

struct RegistryWrite {
    std::u16string name;
    ULONG value = 0;
};

struct Seam {
    SeamDevice* device = nullptr;
    DEVICE_CONTEXT* context = nullptr; // what the device's context lookup returns
    std::vector<RegistryWrite> writes;
    std::size_t key_opens = 0;
    std::size_t key_closes = 0;
    bool bad_key_use = false; // a key used that the seam did not hand out, or a wrong request
};

// Installs the framework table and points the report operations at `seam`
// until the next call; nullptr detaches.
void attach_seam(Seam* seam);

// The device the driver's link names; the context lookup accepts only it.
inline WDFDEVICE seam_device_handle() {
    return reinterpret_cast<WDFDEVICE>(0x44455600);
}

} // namespace hidcfu::fuzz
