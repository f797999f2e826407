// The one handle table of the platform: events, threads and files (and any
// other kind a platform part defines) live behind small integer handles.
//
// Handle values are never reused, so a stale handle is reliably "closed"
// rather than silently naming a newer object. Objects are shared: a wait or a
// read in progress keeps its object alive after CloseHandle.
#pragma once

#include "platform/win32/clock.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hidcfu::platform::handles {

class Object {
public:
    virtual ~Object() = default;
    // Short name of the kind ("event", "thread", "file") for the verifier's
    // leak reports.
    virtual const char* kind_name() const = 0;
};

// An object a thread can wait on. Its state and its waiters are guarded by a
// lock of its own (lock_state(state_mutex())).
class Waitable : public Object {
public:
    // Caller holds the object's lock.
    virtual bool is_signalled() const = 0;
    // Called (object's lock held) on the one object a wait returns; an
    // auto-reset event clears itself here.
    virtual void consume() {}
    WaitList& waiters() { return waiters_; }
    std::mutex& state_mutex() { return mutex_; }

private:
    std::mutex mutex_;
    WaitList waiters_;
};

// Adds an object and returns its new handle, or NULL when the table is full.
HANDLE insert(std::shared_ptr<Object> object);

// The object behind a handle, or null for NULL, INVALID_HANDLE_VALUE, a closed
// or an unknown handle.
std::shared_ptr<Object> lookup(HANDLE handle);

// The object behind a handle if it is of kind T, else null.
template <class T> std::shared_ptr<T> lookup_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookup(handle));
}

// Removes a handle from the table; false when it was not open.
bool close(HANDLE handle);

struct OpenHandle {
    std::uintptr_t value;
    std::string kind;
    std::uint64_t serial; // creation order since the process started
};

// Every handle open right now, in creation order.
std::vector<OpenHandle> open_handles();
std::size_t open_count();

} // namespace hidcfu::platform::handles
