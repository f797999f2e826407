// The framework host's books, as a driver verifier keeps them: misuse of
// framework objects and requests, and what a driver leaves behind at device
// removal and module unload. Every finding says what went wrong and where
// (the operation and the device or object it concerned). Findings are kept
// for the whole process until cleared; tests clear them at start and assert
// none at the end (see verifier_gtest.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hidcfu::wdf::verifier {

enum class FindingKind {
    request_completed_twice,
    request_never_completed, // still pending when its device was removed
    information_exceeds_buffer,
    use_of_deleted_object,
    wrong_object_type,
    invalid_handle, // null, unknown or from another host
    misuse,         // an operation the framework does not allow in this state
    object_left_at_removal,
    object_left_at_unload,
    handle_left_at_unload,
    heap_block_left_at_unload,
    bad_heap_free,
    thread_left_at_unload,
};

const char* kind_name(FindingKind kind);

struct Finding {
    FindingKind kind;
    std::string what;
    std::string where;
};

void report(FindingKind kind, std::string what, std::string where);

std::vector<Finding> findings();
// Findings of one kind only.
std::vector<Finding> findings(FindingKind kind);
void clear();

// One finding per line: "<kind>: <what> (at <where>)".
std::string describe(const std::vector<Finding>& list);

} // namespace hidcfu::wdf::verifier
