// A provider that behaves as the driver's trace module will: its control
// callback keeps the enabling logger's handle, level and flags and clears them
// on disable, and a trace point tests flag and level before it sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <evntrace.h>
#include <gtest/gtest.h>

namespace hidcfu::etw::testing {

// The GUIDs and flags of our test providers.
DEFINE_GUID(kProviderA, 0x5e1c0a01, 0x1111, 0x4a4a, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
DEFINE_GUID(kProviderB, 0x5e1c0a02, 0x2222, 0x4b4b, 0x80, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17);
DEFINE_GUID(kMessageGuid, 0x0a0b0c0d, 0x3333, 0x4c4c, 0x90, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
            0x27);
constexpr ULONG kFlagDriver = 0x1;
constexpr ULONG kFlagDevice = 0x4;
constexpr ULONG kDriverMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                      TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

// `Tag` gives each instantiation a control callback at its own address, so a
// test can tell two providers' code apart.
template <int Tag> struct TinyProviderT {
    // What the callback keeps, as the driver does.
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
    // What the test looks at.
    std::atomic<int> enables{0};
    std::atomic<int> disables{0};
    std::thread::id callback_thread;
    TRACEHANDLE registration = 0;

    static ULONG WINAPI control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
        auto* self = static_cast<TinyProviderT*>(context);
        EXPECT_NE(size, nullptr);
        self->callback_thread = std::this_thread::get_id();
        switch (code) {
        case WMI_ENABLE_EVENTS:
            self->logger = GetTraceLoggerHandle(buffer);
            self->level = GetTraceEnableLevel(self->logger);
            self->flags = GetTraceEnableFlags(self->logger);
            ++self->enables;
            break;
        case WMI_DISABLE_EVENTS:
            self->logger = 0;
            self->level = 0;
            self->flags = 0;
            ++self->disables;
            break;
        default:
            break;
        }
        return ERROR_SUCCESS;
    }

    ULONG register_guid(const GUID& control_guid) {
        TRACE_GUID_REGISTRATION trace_guid{&control_guid, nullptr};
        return RegisterTraceGuidsW(&control, this, &control_guid, 1, &trace_guid, nullptr, nullptr,
                                   &registration);
    }

    bool wants(ULONG flag, UCHAR min_level) const {
        return logger != 0 && (flags & flag) != 0 && level >= min_level;
    }

    // A trace point: sends event `number` with (pointer, length) pairs when
    // the flag and level allow. Returns whether it sent.
    template <typename... Pairs>
    bool trace(ULONG flag, UCHAR min_level, USHORT number, Pairs... pairs) {
        if (!wants(flag, min_level)) {
            return false;
        }
        EXPECT_EQ(TraceMessage(logger, kDriverMessageFlags, &kMessageGuid, number, pairs...,
                               static_cast<PVOID>(nullptr)),
                  ERROR_SUCCESS);
        return true;
    }

    ~TinyProviderT() {
        if (registration != 0) {
            UnregisterTraceGuids(registration);
        }
    }
};
using TinyProvider = TinyProviderT<0>;

} // namespace hidcfu::etw::testing
