/*
 * Gathers findings from any thread into one process-wide list behind a mutex. Reporting appends to
 * that list, and readers get a copy, so they can filter or print it while other threads go on
 * reporting. Turning findings into text works on the list passed in alone and takes no lock.
 */
#include "platform/wdf/verifier.h"

#include <mutex>

namespace hidcfu::wdf::verifier {

namespace {

// A leaf lock: taken by any platform thread, never while calling out.
struct Book {
    std::mutex mutex;
    std::vector<Finding> findings;
};

// Never destroyed: detached platform threads may report during process exit.
Book& book() {
    static Book* const instance = new Book;
    return *instance;
}

} // namespace

const char* kind_name(FindingKind kind) {
    switch (kind) {
    case FindingKind::request_completed_twice:
        return "request completed twice";
    case FindingKind::request_never_completed:
        return "request never completed";
    case FindingKind::information_exceeds_buffer:
        return "completion information exceeds the buffer";
    case FindingKind::use_of_deleted_object:
        return "use of a deleted object";
    case FindingKind::wrong_object_type:
        return "wrong object type";
    case FindingKind::invalid_handle:
        return "invalid handle";
    case FindingKind::misuse:
        return "operation not allowed";
    case FindingKind::object_left_at_removal:
        return "object left at device removal";
    case FindingKind::object_left_at_unload:
        return "object left at module unload";
    case FindingKind::handle_left_at_unload:
        return "handle left at module unload";
    case FindingKind::heap_block_left_at_unload:
        return "heap block left at module unload";
    case FindingKind::bad_heap_free:
        return "free of a block the driver does not hold";
    case FindingKind::thread_left_at_unload:
        return "thread still running at module unload";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new kind lacks its case.
    return "unknown finding";
}

void report(FindingKind kind, std::string what, std::string where) {
    std::lock_guard lock(book().mutex);
    book().findings.push_back(Finding{kind, std::move(what), std::move(where)});
}

std::vector<Finding> findings() {
    std::lock_guard lock(book().mutex);
    // The copy is made before the guard unlocks, so the caller never shares the vector with a
    // reporting thread.
    return book().findings;
}

std::vector<Finding> findings(FindingKind kind) {
    std::vector<Finding> selected;
    // Walks a temporary copy, so moving items out leaves the book intact. Don't lock here: the
    // call takes the same non-recursive mutex.
    for (auto& finding : findings()) {
        if (finding.kind == kind) {
            selected.push_back(std::move(finding));
        }
    }
    return selected;
}

void clear() {
    std::lock_guard lock(book().mutex);
    book().findings.clear();
}

std::string describe(const std::vector<Finding>& list) {
    std::string text;
    for (const auto& finding : list) {
        text += kind_name(finding.kind);
        text += ": ";
        text += finding.what;
        // An empty place drops the whole suffix: kind misuse with what "x" gives "operation not
        // allowed: x".
        if (!finding.where.empty()) {
            text += " (at ";
            text += finding.where;
            text += ")";
        }
        text += "\n";
    }
    return text;
}

} // namespace hidcfu::wdf::verifier
