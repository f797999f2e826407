// A bare two-thread ping-pong over the platform's own events and waits: the
// floor that every hand-off between two threads of the platform stands on.
// Benchmarks that measure a hand-off of their own run this in the same
// process, so their ratio to it is taken on the same machine at the same
// moment.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace hidcfu::bench {

// A round trip that takes this long means the partner is gone.
inline constexpr DWORD kLostPartnerMs = 5000;

class PingPong {
public:
    PingPong() {
        ping_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        pong_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (ping_ != nullptr && pong_ != nullptr) {
            partner_ = CreateThread(nullptr, 0, &PingPong::return_every_ping, this, 0, nullptr);
        }
    }
    ~PingPong() {
        if (partner_ != nullptr) {
            stop_.store(true);
            SetEvent(ping_);
            WaitForSingleObject(partner_, INFINITE);
            CloseHandle(partner_);
        }
        if (ping_ != nullptr) {
            CloseHandle(ping_);
        }
        if (pong_ != nullptr) {
            CloseHandle(pong_);
        }
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    bool ready() const { return partner_ != nullptr; }

    // One ping answered by one pong; false when the partner stopped answering.
    bool round_trip() {
        SetEvent(ping_);
        return WaitForSingleObject(pong_, kLostPartnerMs) == WAIT_OBJECT_0;
    }

    // The wall time of one round trip, averaged over `count` of them; none
    // when the partner could not be started or stopped answering.
    std::optional<double> time_round_trips(std::uint32_t count) {
        if (!ready() || count == 0) {
            return std::nullopt;
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!round_trip()) {
                return std::nullopt;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() / count;
    }

private:
    static DWORD WINAPI return_every_ping(LPVOID parameter) {
        auto* self = static_cast<PingPong*>(parameter);
        for (;;) {
            if (WaitForSingleObject(self->ping_, INFINITE) != WAIT_OBJECT_0) {
                return 1;
            }
            if (self->stop_.load()) {
                return 0;
            }
            SetEvent(self->pong_);
        }
    }

    HANDLE ping_ = nullptr;
    HANDLE pong_ = nullptr;
    HANDLE partner_ = nullptr;
    std::atomic<bool> stop_{false};
};

} // namespace hidcfu::bench
