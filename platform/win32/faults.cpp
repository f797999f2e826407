#include "platform/win32/faults.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

namespace hidcfu::platform::faults {

namespace {

struct RandomPlan {
    double probability = 0;
    std::uint64_t seed = 0;
};

struct Site {
    std::uint64_t calls = 0;
    std::set<std::uint64_t> nth;
    std::optional<std::uint64_t> from;
    std::optional<RandomPlan> random;
    std::map<std::uint64_t, std::function<void()>> hooks;
};

struct Plans {
    std::mutex mutex;
    std::map<std::string, Site, std::less<>> sites;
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
        found = p.sites.emplace(std::string(name), Site{}).first;
    }
    return found->second;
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
    std::unique_lock lock(p.mutex);
    Site& site = site_locked(p, name);
    const std::uint64_t call = ++site.calls;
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
}

void on_call(std::string_view name, std::uint64_t n, std::function<void()> hook) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).hooks[n] = std::move(hook);
}

void fail_nth(std::string_view name, std::uint64_t n) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).nth.insert(n);
}

void fail_from(std::string_view name, std::uint64_t n) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    site_locked(p, name).from = n;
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
    p.sites.clear();
    p.every_site.reset();
    p.injected = 0;
}

std::map<std::string, std::uint64_t> reached() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    std::map<std::string, std::uint64_t> result;
    for (const auto& [name, site] : p.sites) {
        if (site.calls > 0) {
            result.emplace(name, site.calls);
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
