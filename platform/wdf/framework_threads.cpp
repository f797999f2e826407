#include "platform/wdf/framework_threads.h"

#include <memory>

namespace hidcfu::wdf {

namespace {
thread_local bool t_framework_thread = false;
} // namespace

bool on_framework_thread() {
    return t_framework_thread;
}

FrameworkThreads::FrameworkThreads(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

FrameworkThreads::~FrameworkThreads() {
    stop();
}

void FrameworkThreads::post(std::function<void()> job) {
    bool spawn = false;
    {
        auto world = platform::lock_world();
        jobs_.push_back(std::move(job));
        // Every queued job needs a thread that is not yet spoken for: an idle
        // one, or one that is starting and will look for work first thing.
        if (jobs_.size() > idle_ + starting_ && total_ < max_threads_ && !stopping_) {
            ++starting_;
            ++total_;
            ++spawning_;
            spawn = true;
        }
        // One job wants one thread: the idle threads all wait on the same
        // queue, and waking every one of them for it sent all but one back to
        // sleep after a fight over the world lock.
        work_.wake_one();
    }
    if (spawn) {
        // spawn_thread takes the world lock itself.
        std::thread thread = platform::spawn_thread([this] { thread_main(); });
        auto world = platform::lock_world();
        threads_.push_back(std::move(thread));
        --spawning_;
        spawned_.wake_all();
    }
}

void FrameworkThreads::run(std::function<void()> job) {
    if (t_framework_thread) {
        job();
        return;
    }
    struct Done {
        platform::WaitList list;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([job = std::move(job), done] {
        job();
        auto world = platform::lock_world();
        done->done = true;
        done->list.wake_all();
    });
    auto world = platform::lock_world();
    while (!done->done) {
        platform::block(world, done->list, std::nullopt);
    }
}

void FrameworkThreads::stop() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            auto world = platform::lock_world();
            stopping_ = true;
            work_.wake_all();
            while (threads_.empty() && spawning_ != 0) {
                platform::block(world, spawned_, std::nullopt);
            }
            if (threads_.empty()) {
                return;
            }
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            platform::join_thread(thread);
        }
    }
}

std::size_t FrameworkThreads::thread_count() const {
    auto world = platform::lock_world();
    return total_;
}

void FrameworkThreads::thread_main() {
    t_framework_thread = true;
    auto world = platform::lock_world();
    --starting_;
    for (;;) {
        while (jobs_.empty() && !stopping_) {
            ++idle_;
            platform::block(world, work_, std::nullopt);
            --idle_;
        }
        if (jobs_.empty()) {
            return; // stopping, and nothing left to run
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        world.unlock();
        job();
        job = nullptr; // drop what the job captured before looking for more
        world.lock();
    }
}

} // namespace hidcfu::wdf
