// The framework's threads: a pool that runs driver callbacks (driver entry,
// device add, cleanup, queue handlers, completion routines) the way the
// framework's own threads would. It grows when every thread is busy, so a
// callback that blocks (a cleanup joining a worker that waits for a
// completion routine) never starves the work queued behind it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"

namespace hidcfu::wdf {

class FrameworkThreads {
public:
    explicit FrameworkThreads(std::size_t max_threads);
    ~FrameworkThreads();
    FrameworkThreads(const FrameworkThreads&) = delete;
    FrameworkThreads& operator=(const FrameworkThreads&) = delete;

    // Queues a job; it runs on a framework thread, never on the caller's stack.
    void post(std::function<void()> job);
    // Runs a job on a framework thread and waits for it; on a framework
    // thread already, runs it in place.
    void run(std::function<void()> job);
    // Lets queued jobs finish, then ends and joins every thread. Call from a
    // thread outside the pool.
    void stop();

    std::size_t thread_count() const;

private:
    void thread_main();

    std::size_t max_threads_;
    // Guarded by the world lock.
    platform::WaitList work_;
    std::deque<std::function<void()>> jobs_;
    platform::WaitList spawned_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0; // spawned, not yet looking for work
    std::size_t total_ = 0;    // every thread ever decided on, started or not
    std::size_t spawning_ = 0; // decided on, std::thread not yet stored
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Whether the calling thread is one of the framework's threads.
bool on_framework_thread();

} // namespace hidcfu::wdf
