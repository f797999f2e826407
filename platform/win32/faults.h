// Fault injection: every fallible platform call is a named site that a test
// can make fail. The site is named for the call as the driver makes it
// ("malloc", "CreateEventW", "CreateThread", "CreateFileW", "GetFileSizeEx",
// "ReadFile", "WaitForMultipleObjectsEx", "WdfDeviceCreate", "WdfMemoryCreate",
// "WdfRequestSend", ...; the HID class driver's sites start with "HidClass.").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace hidcfu::platform::faults {

// Called by each fallible platform call before it does its work: counts the
// call and says whether this call must fail.
bool should_fail(std::string_view site);

// Fail only the n-th call (1-based) of a site, counted from the last reset.
void fail_nth(std::string_view site, std::uint64_t n);
// Fail every call of a site from the n-th on.
void fail_from(std::string_view site, std::uint64_t n);
// Fail a random fraction of every site's calls (or of one site's). The plan and
// its seed are printed to standard error when it is set, so the log of a
// failing run names the seed that replays it; the seed is also kept for
// random_seed().
void fail_random(double probability, std::uint64_t seed, std::string_view site = {});
std::uint64_t random_seed();

// Calls `observer` with the site and its call number on every call of every
// site, in the order the calls are counted, until it is replaced or cleared
// (an empty function). It runs on the calling thread, which may hold platform
// locks: it must not block or call into the platform. A test that needs to
// know which step of a job made which call records the calls with it.
using Observer = std::function<void(std::string_view site, std::uint64_t call)>;
void observe(Observer observer);

// Runs `hook` on the calling thread when the n-th call of a site is counted,
// after the decision and outside every lock of this module. The site's own
// caller may hold locks of its own, so a hook that blocks (on the platform
// clock, say, to hold a job inside one step) is for sites called without
// one: the file calls, the class driver's request handling.
void on_call(std::string_view site, std::uint64_t n, std::function<void()> hook);

// Clears every plan, hook and count (an observer stays).
void reset();

// Every site reached since the last reset, with its call count.
std::map<std::string, std::uint64_t> reached();
// How many calls have been failed on purpose since the last reset.
std::uint64_t injected();

} // namespace hidcfu::platform::faults
