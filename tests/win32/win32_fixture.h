// Shared set-up for the Win32 stand-in tests: virtual time, no fault plans,
// and handles that close themselves.
#pragma once

#include "platform/win32/clock.h"
#include "platform/win32/faults.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace hidcfu::platform::testing {

class VirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_clock(ClockMode::virtual_time);
        faults::reset();
        // The test's thread becomes known the way any platform user does, on
        // its first touch, so census counts read in a test include it.
        (void)now();
    }
    void TearDown() override { faults::reset(); }
};

class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

inline ScopedHandle make_event(bool manual_reset, bool signalled) {
    return ScopedHandle(
        CreateEventW(nullptr, manual_reset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr));
}

} // namespace hidcfu::platform::testing
