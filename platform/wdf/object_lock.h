// The lock of a tree of framework objects (a device's, the driver's) and the
// host's other small leaf locks. Private to platform/wdf.
//
// Each is held for a few loads and stores, but by several threads at once
// (a device's worker making its next request while the device's thread
// completes the last): a thread that finds it taken gets it within a few
// spins, where the library's mutex would put it to sleep at once and cost a
// wake-up of tens of microseconds.
#pragma once

#include <mutex>
#include <thread>

namespace hidcfu::wdf {

// Takes `lock` (anything with try_lock and lock), spinning a moment before
// it sleeps.
template <class Lock> void take_spinning(Lock& lock) {
    constexpr int kSpinsBeforeSleep = 200;
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
        if (lock.try_lock()) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    lock.lock();
}

class ObjectLock {
public:
    void lock() { take_spinning(mutex_); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

} // namespace hidcfu::wdf
