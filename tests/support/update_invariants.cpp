/*
 * Takes a snapshot of the platform's books and the device's flash before a run and compares both
 * with what is left after the removal. The checks append to one shared list of broken invariants
 * instead of stopping at the first, so a single failure message shows them together.
 * begin_update_run has to come before the arrival, because the marks it takes decide which blocks
 * and handles count as the run's own. The trace check can also be used alone.
 */
#include "tests/support/update_invariants.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/wdf/verifier.h"
#include "platform/win32/handles.h"
#include "platform/win32/heap.h"
#include "platform/win32/threads.h"

namespace hidcfu::testing {

namespace {

// The width counts the digits after 0x. Short values are padded with zeros and long ones are not
// cut: hex(0x5, 2) gives 0x05, hex(0x1234, 2) gives 0x1234. A 64-bit value needs at most 18
// characters and the terminator, which the buffer holds.
std::string hex(std::uint64_t value, int width) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

std::string describe_flash(const std::optional<sim::FlashImage>& image) {
    if (!image) {
        return "nothing";
    }
    std::string text =
        std::to_string(image->size()) + " bytes at " + hex(image->start_address(), 8);
    if (image->runs().size() > 1) {
        text += " in " + std::to_string(image->runs().size()) + " runs";
    }
    return text;
}

// Where two images first differ, run by run, so a wrong byte is named by its
// address, not just noticed.
std::string first_difference(const sim::FlashImage& got, const sim::FlashImage& want) {
    const auto& have = got.runs();
    const auto& need = want.runs();
    for (std::size_t r = 0; r < have.size() && r < need.size(); ++r) {
        const sim::FlashRun& a = have[r];
        const sim::FlashRun& b = need[r];
        if (a.start_address != b.start_address) {
            return "run " + std::to_string(r) + " starts at " + hex(a.start_address, 8) +
                   ", payload's at " + hex(b.start_address, 8);
        }
        // Bytes are compared over the shared length first, so a wrong byte is reported ahead of a
        // wrong length.
        const std::size_t common = std::min(a.bytes.size(), b.bytes.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (a.bytes[i] != b.bytes[i]) {
                return "byte at " + hex(a.start_address + i, 8) + " is " + hex(a.bytes[i], 2) +
                       ", payload has " + hex(b.bytes[i], 2);
            }
        }
        if (a.bytes.size() != b.bytes.size()) {
            return "run at " + hex(a.start_address, 8) + " holds " +
                   std::to_string(a.bytes.size()) + " bytes, payload's " +
                   std::to_string(b.bytes.size());
        }
    }
    // Reached when the runs both images have are equal, which leaves the number of runs to differ.
    // The callers ask only about images that already compared unequal.
    return std::to_string(have.size()) + " runs, payload has " + std::to_string(need.size());
}

std::string describe_events(const std::vector<ExpectedEvent>& events) {
    std::string text;
    for (const auto& event : events) {
        text += (text.empty() ? "" : " ") + describe(event);
    }
    return text.empty() ? "(none)" : text;
}

void check_books(const UpdateRun& run, std::vector<std::string>& broken) {
    const auto findings = wdf::verifier::findings();
    if (!findings.empty()) {
        broken.push_back("verifier:\n" + wdf::verifier::describe(findings));
    }
    const auto blocks = platform::heap::outstanding_since(run.heap_mark);
    if (!blocks.empty()) {
        std::string text =
            std::to_string(blocks.size()) + " driver heap block(s) outlived removal:";
        for (const auto& block : blocks) {
            text += " " + std::to_string(block.size) + " bytes (serial " +
                    std::to_string(block.serial) + ")";
        }
        broken.push_back(text);
    }
    // Judged by serial, not by count alone: a run that closes a handle it
    // found open and leaks one of its own must not pass.
    std::string left;
    std::size_t leaked = 0;
    for (const auto& open : platform::handles::open_handles()) {
        if (open.serial >= run.handle_mark) {
            ++leaked;
            left += " " + open.kind + "#" + std::to_string(open.serial);
        }
    }
    // The count is a second net: it fails the run when more handles are open than before, even if
    // no open handle has a serial at or above the mark.
    if (leaked != 0 || platform::handles::open_count() > run.handles_before) {
        broken.push_back(std::to_string(leaked) + " handle(s) outlived removal:" + left);
    }
    if (const std::size_t running = platform::threads::running_count(); running != 0) {
        broken.push_back(std::to_string(running) + " thread(s) still running after removal");
    }
}

void check_flash(const UpdateRun& run, std::vector<std::string>& broken) {
    for (const auto& [id, now] : flash_of(*run.device)) {
        const auto before = run.flash_before.find(id);
        const std::optional<sim::FlashImage> was =
            before == run.flash_before.end() ? std::nullopt : before->second;
        const auto payload = run.payloads.find(id);
        // Two empty optionals compare equal, so a component that had no committed flash and still
        // has none counts as untouched.
        const bool untouched = now == was;
        const bool holds_payload = payload != run.payloads.end() && now == payload->second;
        const bool must =
            std::find(run.must_commit.begin(), run.must_commit.end(), id) != run.must_commit.end();
        std::string component = "component " + hex(id, 2) + ": flash ";
        // A component that must commit fails here even with its flash untouched. The others may
        // end with the old image or the payload, but with nothing in between, such as a
        // half-written stream.
        if (must && !holds_payload) {
            std::string why = describe_flash(now);
            if (now && payload != run.payloads.end()) {
                why += " (" + first_difference(*now, payload->second) + ")";
            }
            broken.push_back(component + "must hold its payload, holds " + why);
        } else if (!untouched && !holds_payload) {
            std::string why = describe_flash(now) + ", was " + describe_flash(was);
            if (now && payload != run.payloads.end()) {
                why += "; " + first_difference(*now, payload->second);
            }
            broken.push_back(component + "is neither untouched nor its payload: " + why);
        }
    }
}

} // namespace

std::string describe(const ExpectedEvent& event) {
    std::string text = std::to_string(event.number);
    // Arguments that are given but empty print like arguments not given, as the bare number.
    if (event.arguments && !event.arguments->empty()) {
        text += "(";
        const auto& bytes = *event.arguments;
        // A 4-byte argument is shown as the 32-bit value it carries.
        for (std::size_t at = 0; at < bytes.size(); at += 4) {
            if (at != 0) {
                text += ",";
            }
            if (at + 4 <= bytes.size()) {
                // The first byte is the lowest: 01 00 00 C0 gives 0xC0000001. The top byte is made
                // unsigned before its shift, so that a value of 0x80 or more does not land in the
                // sign bit of an int.
                const std::uint32_t value = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                            static_cast<std::uint32_t>(bytes[at + 3]) << 24;
                text += hex(value, 1);
            } else {
                // One to three bytes left at the end make no 32-bit value, so they are printed
                // byte by byte.
                for (std::size_t i = at; i < bytes.size(); ++i) {
                    text += hex(bytes[i], 2);
                }
            }
        }
        text += ")";
    }
    return text;
}

std::map<std::uint8_t, std::optional<sim::FlashImage>> flash_of(const sim::CfuDevice& device) {
    std::map<std::uint8_t, std::optional<sim::FlashImage>> flash;
    for (const auto& component : device.summary().components) {
        flash[component.id] = component.committed;
    }
    return flash;
}

UpdateRun begin_update_run(const sim::CfuDevice& device) {
    wdf::verifier::clear();
    UpdateRun run;
    // The run keeps a pointer, not a copy: the device object must outlive the check, which reads
    // its flash and its protocol errors again.
    run.device = &device;
    run.flash_before = flash_of(device);
    run.heap_mark = platform::heap::mark();
    run.handles_before = platform::handles::open_count();
    for (const auto& open : platform::handles::open_handles()) {
        // Ends one above the highest serial open now. With 3 and 7 open the mark is 8, so 7 is
        // ignored later and 8 or above is a leak. With nothing open it stays 0, and each handle
        // open at the end counts.
        run.handle_mark = std::max(run.handle_mark, open.serial + 1);
    }
    return run;
}

::testing::AssertionResult trace_matches(const std::vector<etw::TraceEvent>& events,
                                         const TraceCheck& check) {
    std::vector<ExpectedEvent> got;
    for (const auto& event : events) {
        if (std::find(check.watched.begin(), check.watched.end(), event.number) !=
            check.watched.end()) {
            got.push_back({event.number, event.data()});
        }
    }
    // The sizes are compared first, which keeps expected[i] in range in the loop. An expected
    // event without arguments matches on its number alone.
    bool same = got.size() == check.expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) {
        same = got[i].number == check.expected[i].number &&
               (!check.expected[i].arguments || got[i].arguments == check.expected[i].arguments);
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "trace events " << describe_events(got) << ", expected "
                                         << describe_events(check.expected);
}

::testing::AssertionResult update_invariants_hold(const UpdateRun& run,
                                                  const InvariantLimits& limits) {
    std::vector<std::string> broken;
    // Checked before anything else, since the flash and protocol checks dereference the pointer.
    if (run.device == nullptr) {
        return ::testing::AssertionFailure() << "no device given to judge";
    }
    check_books(run, broken);
    if (run.removal_took < 0) {
        broken.push_back("the device was never removed");
    } else if (run.removal_took > limits.removal_limit) {
        // Both times are cut to whole milliseconds, so an overrun of less than one can read as 100
        // ms against a limit of 100 ms.
        broken.push_back("removal took " +
                         std::to_string(run.removal_took / platform::kNanosPerMilli) +
                         " ms, limit " +
                         std::to_string(limits.removal_limit / platform::kNanosPerMilli) + " ms");
    }
    check_flash(run, broken);
    if (!limits.protocol_errors_allowed) {
        for (const auto& error : run.device->summary().protocol_errors) {
            broken.push_back("device noted: " + error);
        }
    }
    if (run.trace) {
        if (auto traced = trace_matches(run.events, *run.trace); !traced) {
            broken.push_back(traced.message());
        }
    }
    if (broken.empty()) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream message;
    message << broken.size() << " invariant(s) broken:";
    for (const auto& each : broken) {
        message << "\n  - " << each;
    }
    return ::testing::AssertionFailure() << message.str();
}

} // namespace hidcfu::testing
