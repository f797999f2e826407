// The seam between the driver's CFU host code and its HID transport, for fuzz
// targets that run the version query or the whole transaction in-process, on
// one thread and in the target's own time: the program defines the report
// operations of hid/link.h, the four framework calls that code makes and the
// clock it reads, and hands each to the device model a target installs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/device_context.h"
#include "hid/link.h"

namespace hidcfu::fuzz {

class SeamDevice {
public:
    virtual ~SeamDevice() = default;
    virtual NTSTATUS send_output(const UCHAR* report, ULONG length, ULONG timeout_ms) = 0;
    virtual NTSTATUS read_input(PUCHAR destination, ULONG length, ULONG timeout_ms) = 0;
    virtual NTSTATUS get_feature(PUCHAR buffer, ULONG length) = 0;
    // The device's own time in milliseconds: the clock the CFU host code reads
    // to keep an exchange's reads within its time-out.
    virtual ULONGLONG now_ms() const { return 0; }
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

// What the driver's CFU code is handed: a zeroed link that names the seam's
// device over a transport of its own, and an empty report map for the target
// to fill.
struct SeamLink {
    HID_TRANSPORT transport;
    CFU_LINK link;
    HID_REPORT_MAP map;

    SeamLink() {
        std::memset(&transport, 0, sizeof(transport));
        std::memset(&link, 0, sizeof(link));
        std::memset(&map, 0, sizeof(map));
        link.Device = seam_device_handle();
        link.Transport = &transport;
    }
    SeamLink(const SeamLink&) = delete;
    SeamLink& operator=(const SeamLink&) = delete;
};

} // namespace hidcfu::fuzz
