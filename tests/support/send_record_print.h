// How a failure message shows a framework host's send record, so a test can
// compare whole histories with one EXPECT_EQ and still read what differed.
#pragma once

#include <ostream>

#include "platform/wdf/host.h"

namespace hidcfu::wdf {

inline void PrintTo(const SendRecord& send, std::ostream* out) {
    static constexpr const char* kTypes[] = {"read", "write", "device_control",
                                             "internal_device_control"};
    *out << '{' << send.operation << ", " << kTypes[static_cast<int>(send.type)] << ", ioctl 0x"
         << std::hex << send.ioctl_code << ", options " << (send.options_given ? "given" : "none")
         << ", flags 0x" << send.flags << std::dec << ", timeout " << send.timeout << '}';
}

} // namespace hidcfu::wdf
