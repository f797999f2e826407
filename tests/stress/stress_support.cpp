/*
 * Turns two environment variables into round counts and seeds, builds the labels and the expected
 * trace the tests share, and logs requests on their way to a lower device. ForwardCounter stores
 * each request before passing it down; its two queries later sort that log by file, leaving out
 * every file that carried a worker's request. One mutex guards the log and the remembered first
 * file, and it is released before the device below is called.
 */
#include "tests/stress/stress_support.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include <hidclass.h>

#include "trace/trace.h"

namespace hidcfu::testing::stress {
namespace {

// The variable's value as a number; nullopt when unset. A value that is not
// a whole number is a failure of the test that asked, naming the variable.
std::optional<std::uint64_t> number_from(const char* variable, bool& bad) {
    const char* text = std::getenv(variable);
    // Set but empty counts as unset and leaves bad untouched, so the caller must start it at false
    // and test it to tell unset from malformed.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const std::string_view value(text);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Parsing stops at the first character that is not a digit, so "12x" parses as 12 and only the
    // end check refuses it; a value beyond 64 bits comes back as an error.
    if (error != std::errc{} || end != value.data() + value.size()) {
        ADD_FAILURE() << variable << "=\"" << value << "\" is not a whole number";
        bad = true;
        return std::nullopt;
    }
    return number;
}

} // namespace

int repeat_count() {
    bool bad = false;
    const auto repeat = number_from(kRepeatVariable, bad);
    if (!repeat) {
        return bad ? 0 : 1;
    }
    // The upper bound also keeps the cast to int below from losing anything.
    if (*repeat == 0 || *repeat > 1'000'000) {
        ADD_FAILURE() << kRepeatVariable << "=" << *repeat << " is not between 1 and 1000000";
        return 0;
    }
    return static_cast<int>(*repeat);
}

std::vector<std::uint64_t> round_seeds(int rounds) {
    bool bad = false;
    const auto replay = number_from(kSeedVariable, bad);
    if (bad) {
        return {};
    }
    // A replay ignores both rounds and the repeat count.
    if (replay) {
        return {*replay};
    }
    std::random_device entropy;
    std::vector<std::uint64_t> seeds;
    // A refused repeat count is 0, which leaves the list empty; 16 rounds repeated 3 times give 48
    // seeds.
    const int total = rounds * repeat_count();
    for (int i = 0; i < total; ++i) {
        // Widened before the shift, or the upper 32 bits would be lost.
        seeds.push_back((std::uint64_t{entropy()} << 32) | entropy());
    }
    return seeds;
}

std::string replay_note(std::uint64_t seed) {
    return "seed " + std::to_string(seed) + " (" + kSeedVariable + "=" + std::to_string(seed) +
           " replays it)";
}

TraceCheck removal_trace() {
    return {{TRACE_CLEANUP_BEGIN, TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END},
            {{TRACE_CLEANUP_BEGIN}, {TRACE_WORKER_STOP_EVENT}, {TRACE_CLEANUP_END}}};
}

std::string request_kind(wdf::IoType type, ULONG ioctl_code) {
    if (type == wdf::IoType::read) {
        return "read";
    }
    // Ten characters and the terminator fit: code 0x2A becomes "0x0000002A".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(ioctl_code));
    return text;
}

ForwardCounter::ForwardCounter(std::shared_ptr<wdf::LowerDevice> below)
    : below_(std::move(below)) {}

NTSTATUS ForwardCounter::open(wdf::FileId file) {
    {
        std::lock_guard lock(mutex_);
        // Later opens never replace the first file, even if its open fails below.
        if (!stack_file_) {
            stack_file_ = file;
        }
    }
    return below_->open(file);
}

void ForwardCounter::close(wdf::FileId file) {
    below_->close(file);
}

void ForwardCounter::dispatch(std::shared_ptr<wdf::IoRequest> request) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the dispatch, so a request completed during that call is already counted;
        // the shared pointer keeps it alive for later queries.
        seen_.push_back(request);
    }
    below_->dispatch(std::move(request));
}

// Two passes, because a file may show itself as the worker's only after its earlier requests: a
// read followed by an output report on one file drops both. The pointers are borrowed from seen_
// and must not outlive the lock.
std::vector<const wdf::IoRequest*> ForwardCounter::forwarded_locked() const {
    std::set<wdf::FileId> workers;
    for (const auto& request : seen_) {
        // The worker's discovery asks for the collection information and
        // then the descriptor, and its transaction sends the output reports;
        // a removal or an injected fault can end it after any of them, so
        // each marks the worker's open. The stack above asks for the
        // information too, but on the stack's file; applications never do.
        if (request->type() != wdf::IoType::device_control) {
            continue;
        }
        const ULONG code = request->ioctl_code();
        if (code == IOCTL_HID_SET_OUTPUT_REPORT || code == IOCTL_HID_GET_COLLECTION_DESCRIPTOR ||
            (code == IOCTL_HID_GET_COLLECTION_INFORMATION && request->file() != stack_file_)) {
            workers.insert(request->file());
        }
    }
    std::vector<const wdf::IoRequest*> forwarded;
    for (const auto& request : seen_) {
        if (workers.count(request->file()) == 0) {
            forwarded.push_back(request.get());
        }
    }
    return forwarded;
}

std::map<std::string, std::size_t> ForwardCounter::forwarded() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> kinds;
    for (const auto* request : forwarded_locked()) {
        ++kinds[request_kind(request->type(), request->ioctl_code())];
    }
    return kinds;
}

std::size_t ForwardCounter::forwarded_pending() const {
    std::lock_guard lock(mutex_);
    std::size_t pending = 0;
    for (const auto* request : forwarded_locked()) {
        if (!request->is_completed()) {
            ++pending;
        }
    }
    return pending;
}

void ForwardCounter::forget() {
    std::lock_guard lock(mutex_);
    // stack_file_ stays, so requests logged afterwards are still told apart by it.
    seen_.clear();
}

} // namespace hidcfu::testing::stress
