#include "platform/win32/faults.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace hidcfu::platform::faults {

namespace {

struct RandomPlan {
    double probability = 0;
    std::uint64_t seed = 0;
};

// A site's count of calls, spread over counters on cache lines of their own:
// every device's worker passes the same sites on every exchange, and one
// shared counter bounced its line between their processors on each call.
// Each thread adds to one counter; the count is their sum.
class CallCount {
public:
    void add() { counters_[t_counter].value.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const Counter& counter : counters_) {
            sum += counter.value.load(std::memory_order_relaxed);
        }
        return sum;
    }
    void clear() {
        for (Counter& counter : counters_) {
            counter.value.store(0, std::memory_order_relaxed);
        }
    }

private:
    static constexpr std::size_t kCounters = 16;
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> value{0};
    };
    static inline std::atomic<std::size_t> next_counter{0};
    static inline thread_local const std::size_t t_counter =
        next_counter.fetch_add(1, std::memory_order_relaxed) % kCounters;
    Counter counters_[kCounters];
};

// A site lives from its first call to the end of the process, so a thread
// may keep a pointer to it: reset clears its count and plans, never the site.
struct Site {
    explicit Site(std::string n) : name(std::move(n)) {}
    const std::string name;
    CallCount calls;
    // Guarded by the plans' mutex.
    std::set<std::uint64_t> nth;
    std::optional<std::uint64_t> from;
    std::optional<RandomPlan> random;
    std::map<std::uint64_t, std::function<void()>> hooks;
};

struct Plans {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Site>, std::less<>> sites;
    // Whether any plan, hook or observer could make a call more than a count:
    // while it is false a call only counts itself, with no lock. Written under
    // the mutex.
    std::atomic<bool> armed{false};
    std::optional<RandomPlan> every_site;
    std::uint64_t seed = 0;
    std::uint64_t injected = 0;
    Observer observer;
};

Plans& plans() {
    static Plans* const instance = new Plans;
    return *instance;
}

Site& site_locked(Plans& p, std::string_view name) {
    auto found = p.sites.find(name);
    if (found == p.sites.end()) {
        found = p.sites.emplace(std::string(name), std::make_unique<Site>(std::string(name))).first;
    }
    return *found->second;
}

// Caller holds the mutex. Stays armed while anything could fail a call or
// wants to see it; a plan that has already done its work keeps the module
// armed until the next reset, which costs only speed.
void arm_locked(Plans& p) {
    p.armed.store(true, std::memory_order_release);
}

// Where each site's record is, as this thread has looked it up before: the
// same name comes back from the same call site again and again, mostly as the
// same literal, so the lookup under the lock is made once per site and thread.
// The cache is found by the name's address, a few slots from where that
// address hashes, so a call on the exchange path looks at one or two slots
// instead of every site the thread has met. Plain storage with no destructor:
// a thread late in its exit may still call.
struct CachedSite {
    const char* data;
    std::size_t size;
    Site* site;
};
constexpr std::size_t kCachedSites = 128; // a power of two
constexpr std::size_t kCacheProbes = 8;
thread_local CachedSite t_sites[kCachedSites];

std::size_t cache_slot(std::string_view name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name.data());
    return static_cast<std::size_t>((address >> 3) ^ (address >> 11) ^ name.size()) &
           (kCachedSites - 1);
}

Site& resolve(Plans& p, std::string_view name) {
    const std::size_t first = cache_slot(name);
    CachedSite* free_slot = nullptr;
    for (std::size_t probe = 0; probe < kCacheProbes; ++probe) {
        CachedSite& cached = t_sites[(first + probe) & (kCachedSites - 1)];
        if (cached.site == nullptr) {
            free_slot = &cached;
            break;
        }
        // The address alone could be a reused buffer holding another name.
        if (cached.data == name.data() && cached.size == name.size() && cached.site->name == name) {
            return *cached.site;
        }
    }
    Site* site = nullptr;
    {
        std::lock_guard lock(p.mutex);
        site = &site_locked(p, name);
    }
    // A name built at run time in a buffer that is reused for other names
    // may fill its slots; the lookup under the lock still finds the site.
    if (free_slot != nullptr) {
        *free_slot = CachedSite{name.data(), name.size(), site};
    }
    return *site;
}

std::uint64_t mix(std::uint64_t x) {
    // splitmix64 finaliser: a good spread from consecutive inputs.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// The decision for one call depends only on the seed, the site and the call's
// number at that site, so a replay fails the same calls even when threads
// reach different sites in a different order.
bool random_hit(const RandomPlan& plan, std::string_view name, std::uint64_t call) {
    if (plan.probability <= 0) {
        return false;
    }
    const std::uint64_t draw = mix(plan.seed ^ mix(name_hash(name) ^ mix(call)));
    const double unit = static_cast<double>(draw >> 11) * (1.0 / 9007199254740992.0);
    return unit < plan.probability;
}

} // namespace

bool should_fail(std::string_view name) {
    Plans& p = plans();
    Site& site = resolve(p, name);
    if (!p.armed.load(std::memory_order_acquire)) {
        site.calls.add();
        return false;
    }
    std::unique_lock lock(p.mutex);
    // Armed calls number themselves under the lock, one after another.
    site.calls.add();
    const std::uint64_t call = site.calls.total();
    bool fail = site.nth.contains(call) || (site.from && call >= *site.from);
    if (!fail && site.random) {
        fail = random_hit(*site.random, name, call);
    }
    if (!fail && p.every_site) {
        fail = random_hit(*p.every_site, name, call);
    }
    if (fail) {
        ++p.injected;
    }
    if (p.observer) {
        p.observer(name, call);
    }
    std::function<void()> hook;
    if (auto found = site.hooks.find(call); found != site.hooks.end()) {
        hook = std::move(found->second);
        site.hooks.erase(found);
    }
    lock.unlock();
    if (hook) {
        hook();
    }
    return fail;
}

void observe(Observer observer) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    p.observer = std::move(observer);
    if (p.observer) {
        arm_locked(p);
    }
}

void on_call(std::string_view name, std::uint64_t n, std::function<void()> hook) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).hooks[n] = std::move(hook);
    arm_locked(p);
}

void fail_nth(std::string_view name, std::uint64_t n) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).nth.insert(n);
    arm_locked(p);
}

void fail_from(std::string_view name, std::uint64_t n) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).from = n;
    arm_locked(p);
}

void fail_random(double probability, std::uint64_t seed, std::string_view name) {
    // Printed, not only kept: a run that crashes or hangs never gets to ask.
    std::fprintf(stderr, "faults: failing %g of the calls of %s%.*s%s, seed %" PRIu64 "\n",
                 probability, name.empty() ? "every site" : "\"", static_cast<int>(name.size()),
                 name.data(), name.empty() ? "" : "\"", seed);
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    p.seed = seed;
    const RandomPlan plan{probability, seed};
    if (name.empty()) {
        p.every_site = plan;
    } else {
        site_locked(p, name).random = plan;
    }
    arm_locked(p);
}

std::uint64_t random_seed() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    return p.seed;
}

void reset() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    // The seed stays: a run that fails after its teardown reset still prints it.
    for (auto& [name, site] : p.sites) {
        site->calls.clear();
        site->nth.clear();
        site->from.reset();
        site->random.reset();
        site->hooks.clear();
    }
    p.every_site.reset();
    p.injected = 0;
    p.armed.store(static_cast<bool>(p.observer), std::memory_order_release);
}

std::map<std::string, std::uint64_t> reached() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    std::map<std::string, std::uint64_t> result;
    for (const auto& [name, site] : p.sites) {
        if (const std::uint64_t calls = site->calls.total(); calls > 0) {
            result.emplace(name, calls);
        }
    }
    return result;
}

std::uint64_t injected() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    return p.injected;
}

} // namespace hidcfu::platform::faults
