// Whether a node that appears after a reset is the device that left: the
// only thing that stands between a reset and sending the rest of an update
// to some other device.
#include <gtest/gtest.h>

#include "platform/hid/hidraw_enumeration.h"

namespace hidcfu::hid {
namespace {

HidrawDeviceInfo device(std::uint16_t vendor, std::uint16_t product, std::string bus_path,
                        std::string serial) {
    HidrawDeviceInfo info;
    info.node = "/dev/hidraw0";
    info.vendor_id = vendor;
    info.product_id = product;
    info.bus_path = std::move(bus_path);
    info.serial = std::move(serial);
    return info;
}

TEST(DeviceIdentity, ANewNodeIsTheSameDeviceOnlyByIdsPortAndSerial) {
    const auto original = device(0x1209, 0x0001, "1-2.3", "CFU0001");
    struct Case {
        const char* name;
        HidrawDeviceInfo original;
        HidrawDeviceInfo candidate;
        bool same;
    };
    const Case cases[] = {
        {"back on its port, new node", original, device(0x1209, 0x0001, "1-2.3", "CFU0001"), true},
        {"another port", original, device(0x1209, 0x0001, "1-2.4", "CFU0001"), false},
        {"another serial", original, device(0x1209, 0x0001, "1-2.3", "CFU0002"), false},
        {"serial lost after the reset", original, device(0x1209, 0x0001, "1-2.3", ""), false},
        {"another product", original, device(0x1209, 0x0002, "1-2.3", "CFU0001"), false},
        {"another vendor", original, device(0x1208, 0x0001, "1-2.3", "CFU0001"), false},
        // A device without a serial is matched by ids and port alone; one
        // that gains a serial in its new firmware is still itself.
        {"no serial, same port", device(0x1209, 0x0001, "1-2.3", ""),
         device(0x1209, 0x0001, "1-2.3", "NEW"), true},
        {"no serial, another port", device(0x1209, 0x0001, "1-2.3", ""),
         device(0x1209, 0x0001, "1-2", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_device(c.original, c.candidate), c.same);
    }
}

} // namespace
} // namespace hidcfu::hid
