// The framework's object model: handles, parents and children, typed
// contexts, and deletion in the framework's order.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "platform/wdf/host_impl.h"
#include "platform/wdf/verifier.h"

namespace hidcfu::wdf {

namespace {

struct LiveHosts {
    std::mutex mutex;
    std::set<const void*> globals;
    // Moves on whenever a host comes or goes, so a thread's memory of the
    // globals it last found live is good exactly while it has not moved.
    std::atomic<std::uint64_t> epoch{1};
};
LiveHosts& live_hosts() {
    static LiveHosts* const instance = new LiveHosts;
    return *instance;
}

// The globals this thread last found among the live ones, and when: every
// framework call of a driver passes the same globals, and a check against
// the set each time made every call of every device take one lock.
struct FoundGlobals {
    const void* globals = nullptr;
    std::uint64_t epoch = 0;
};
thread_local FoundGlobals t_found;

std::string handle_text(std::uintptr_t handle) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(handle));
    return text;
}

} // namespace

const char* object_kind_name(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::driver:
        return "WDFDRIVER";
    case ObjectKind::device:
        return "WDFDEVICE";
    case ObjectKind::queue:
        return "WDFQUEUE";
    case ObjectKind::request:
        return "WDFREQUEST";
    case ObjectKind::io_target:
        return "WDFIOTARGET";
    case ObjectKind::memory:
        return "WDFMEMORY";
    case ObjectKind::key:
        return "WDFKEY";
    }
    return "WDFOBJECT";
}

void register_live_globals(const void* globals) {
    std::lock_guard lock(live_hosts().mutex);
    live_hosts().globals.insert(globals);
    live_hosts().epoch.fetch_add(1);
}

void unregister_live_globals(const void* globals) {
    std::lock_guard lock(live_hosts().mutex);
    live_hosts().globals.erase(globals);
    live_hosts().epoch.fetch_add(1);
}

Host::Impl* host_of(PWDF_DRIVER_GLOBALS globals, const char* op) {
    if (globals != nullptr && globals == t_found.globals &&
        live_hosts().epoch.load(std::memory_order_acquire) == t_found.epoch) {
        return reinterpret_cast<Host::Impl::Globals*>(globals)->host;
    }
    {
        std::lock_guard lock(live_hosts().mutex);
        if (globals != nullptr && live_hosts().globals.count(globals) != 0) {
            t_found = FoundGlobals{globals, live_hosts().epoch.load(std::memory_order_relaxed)};
            return reinterpret_cast<Host::Impl::Globals*>(globals)->host;
        }
    }
    verifier::report(verifier::FindingKind::invalid_handle,
                     "driver globals that no framework host handed out", op);
    return nullptr;
}

Tombstone Host::Impl::tombstone_of(const FxObject& object, bool completed_request) {
    Tombstone tombstone;
    tombstone.kind = object.kind;
    tombstone.completed_request = completed_request;
    tombstone.serial = object.serial;
    if (object.context_type != nullptr) {
        tombstone.context_name = object.context_type->ContextName;
    }
    if (object.kind == ObjectKind::memory) {
        const auto& memory = static_cast<const FxMemory&>(object);
        const std::size_t bytes = memory.buffer ? memory.buffer->size() : 0;
        tombstone.memory_bytes =
            static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
    }
    if (object.kind == ObjectKind::key) {
        // A path is no field of fixed size: the key keeps its words.
        tombstone.words = describe(object.handle, tombstone) + " (" +
                          static_cast<const FxKey&>(object).path + ")";
    }
    return tombstone;
}

Tombstone Host::Impl::tombstone_saying(ObjectKind kind, bool completed_request, std::string words) {
    Tombstone tombstone;
    tombstone.kind = kind;
    tombstone.completed_request = completed_request;
    tombstone.words = std::move(words);
    return tombstone;
}

std::string Host::Impl::describe(std::uintptr_t handle, const Tombstone& tombstone) {
    if (tombstone.words) {
        return *tombstone.words;
    }
    std::string text = std::string(object_kind_name(tombstone.kind)) + " " + handle_text(handle) +
                       " #" + std::to_string(tombstone.serial);
    if (tombstone.context_name != nullptr) {
        text += std::string(" with context ") + tombstone.context_name;
    }
    if (tombstone.kind == ObjectKind::memory) {
        text += " (" + std::to_string(tombstone.memory_bytes) + " bytes)";
    }
    return text;
}

std::string Host::Impl::describe(const FxObject& object) const {
    const Tombstone fields = tombstone_of(object, false);
    return describe(object.handle, fields);
}

std::string Host::Impl::describe_device(const DeviceRecord& device) const {
    return "device '" + device.setup.instance_id + "'";
}

NTSTATUS Host::Impl::insert(std::shared_ptr<FxObject> object, std::uintptr_t parent,
                            PWDF_OBJECT_ATTRIBUTES attributes, ObjectHome home) {
    std::size_t context_size = 0;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (attributes->ContextTypeInfo != nullptr) {
            const auto* type = attributes->ContextTypeInfo;
            if (type->UniqueType != nullptr) {
                type = type->UniqueType;
            }
            context_size = std::max(type->ContextSize, attributes->ContextSizeOverride);
            object->context_type = type;
        }
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
        if (attributes->ParentObject != nullptr) {
            parent = reinterpret_cast<std::uintptr_t>(attributes->ParentObject);
        }
    }
    if (object->context_type != nullptr) {
        // Zero-filled, and aligned for any field a context record can hold.
        object->context = std::make_unique<std::uint64_t[]>((context_size + 7) / 8 + 1);
    }
    FxDriver* driver_parent = parent != 0 ? driver_named(parent) : nullptr;
    std::shared_ptr<FxObject> parent_object;
    if (parent != 0 && driver_parent == nullptr) {
        parent_object = handles.live(parent);
        if (parent_object == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (parent_object->kind == ObjectKind::driver) {
            driver_parent = static_cast<FxDriver*>(parent_object.get());
        }
    }
    // A child lives under its parent's lock, so a deletion walks a subtree
    // under one lock; only what hangs straight off the driver may take its
    // device's, so that no two devices' locks are ever needed together. The
    // handle comes from the range of the same device.
    std::uint32_t range = 0;
    if (home.lock != nullptr && (parent == 0 || driver_parent != nullptr)) {
        object->lock = std::move(home.lock);
        range = home.handle_range;
    } else if (driver_parent == nullptr && parent_object != nullptr) {
        object->lock = parent_object->lock;
        range = HandleTable::range_of(parent);
    } else {
        object->lock = driver_lock;
    }
    object->parent = parent;
    if (parent == 0) {
        handles.issue(object, range);
        return STATUS_SUCCESS;
    }
    if (driver_parent != nullptr) {
        handles.issue(object, range);
        auto& stripe = driver_parent->stripe_of(object->handle);
        {
            std::lock_guard guard(stripe.mutex);
            if (!stripe.closed) {
                stripe.handles.push_back(object->handle);
                return STATUS_SUCCESS;
            }
        }
        // The driver's deletion has taken its children already: the handle
        // goes before the driver ever sees it.
        handles.retire(object->handle, tombstone_of(*object, false));
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(*parent_object->lock);
    // A parent being deleted still takes children (a cleanup callback may
    // open a key); its deletion sweeps them up. One already gone takes none.
    if (handles.live(parent) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    handles.issue(object, range);
    parent_object->children.push_back(object->handle);
    return STATUS_SUCCESS;
}

std::shared_ptr<FxObject> Host::Impl::find(WDFOBJECT handle, std::optional<ObjectKind> kind,
                                           const char* op) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::string what;
    verifier::FindingKind finding = verifier::FindingKind::invalid_handle;
    const HandleTable::Lookup found = handles.look_up(value);
    if (found.state == HandleTable::State::live) {
        if (!kind || found.object->kind == *kind) {
            return found.object;
        }
        finding = verifier::FindingKind::wrong_object_type;
        what =
            describe(*found.object) + " passed where a " + object_kind_name(*kind) + " is expected";
    } else if (found.state == HandleTable::State::deleted) {
        finding = verifier::FindingKind::use_of_deleted_object;
        what = describe(value, found.tombstone) + " used after it was deleted";
    } else if (value == 0) {
        what = "null handle";
    } else {
        what = "handle " + handle_text(value) + " that this framework never handed out";
    }
    verifier::report(finding, what, op);
    return nullptr;
}

namespace {

// Takes an object off its parent's list of children, under the parent's lock.
void leave_parent(const Host::Impl& host, std::uintptr_t parent, std::uintptr_t child) {
    if (parent == 0) {
        return;
    }
    if (FxDriver* const driver = host.driver_named(parent); driver != nullptr) {
        auto& stripe = driver->stripe_of(child);
        std::lock_guard lock(stripe.mutex);
        std::erase(stripe.handles, child);
        return;
    }
    const auto found = host.handles.live(parent);
    if (found == nullptr) {
        return;
    }
    if (found->kind == ObjectKind::driver) {
        auto& stripe = static_cast<FxDriver&>(*found).stripe_of(child);
        std::lock_guard lock(stripe.mutex);
        std::erase(stripe.handles, child);
        return;
    }
    std::lock_guard lock(*found->lock);
    auto& siblings = found->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
}

// An object's children in the order they were made; caller holds the
// object's lock. Handles of one range grow with every object it issues, so
// the driver's stripes merge by value into that order range by range (the
// driver's own first, then each device's).
std::vector<std::uintptr_t> children_of(FxObject& object) {
    if (object.kind != ObjectKind::driver) {
        return object.children;
    }
    std::vector<std::uintptr_t> children;
    for (auto& stripe : static_cast<FxDriver&>(object).child_stripes) {
        std::lock_guard lock(stripe.mutex);
        children.insert(children.end(), stripe.handles.begin(), stripe.handles.end());
    }
    std::sort(children.begin(), children.end());
    return children;
}

// The driver takes no children once its deletion has retired them.
void close_children(FxDriver& driver) {
    for (auto& stripe : driver.child_stripes) {
        std::lock_guard lock(stripe.mutex);
        stripe.closed = true;
    }
}

// The locks a deletion holds over a subtree: its root's first, then, for a
// subtree of the driver's, each device's lock met inside it.
class SubtreeLocks {
public:
    explicit SubtreeLocks(ObjectLock& root) { take(root); }
    void take(ObjectLock& mutex) {
        for (const auto& held : held_) {
            if (held.mutex() == &mutex) {
                return;
            }
        }
        held_.emplace_back(mutex);
    }

private:
    std::vector<std::unique_lock<ObjectLock>> held_;
};

} // namespace

void Host::Impl::retire(std::uintptr_t handle, bool completed_request,
                        std::optional<std::string> words) {
    const auto object = handles.live(handle);
    if (object == nullptr) {
        return;
    }
    std::uintptr_t parent = 0;
    {
        std::lock_guard lock(*object->lock);
        // Children of a retired request (its memory) stay the driver's; they
        // share the request's lock.
        for (auto child : object->children) {
            if (auto c = handles.live(child); c != nullptr) {
                c->parent = 0;
            }
        }
        const Tombstone tombstone =
            words ? tombstone_saying(object->kind, completed_request, std::move(*words))
                  : tombstone_of(*object, completed_request);
        if (!handles.retire(handle, tombstone)) {
            return;
        }
        parent = object->parent;
    }
    leave_parent(*this, parent, handle);
}

std::vector<std::shared_ptr<FxObject>> Host::Impl::delete_tree(std::uintptr_t handle,
                                                               bool by_driver) {
    const auto root = handles.live(handle);
    if (root == nullptr) {
        return {};
    }
    std::vector<std::shared_ptr<FxObject>> order; // children before their parent
    {
        SubtreeLocks locks(*root->lock);
        if (handles.live(handle) == nullptr) {
            return {};
        }
        if (root->deleting) {
            // A driver's close that looked before its parent's deletion took
            // the object over gets here after it: it still let go, and must
            // not be booked as leaving the object behind.
            if (by_driver) {
                root->released = true;
            }
            return {};
        }
        // Depth first, each object after all of its children.
        struct Frame {
            std::shared_ptr<FxObject> object;
            std::vector<std::uintptr_t> children;
            std::size_t next_child;
        };
        std::vector<Frame> stack;
        stack.push_back({root, children_of(*root), 0});
        root->deleting = true;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next_child < top.children.size()) {
                const auto child_handle = top.children[top.next_child++];
                auto child = handles.live(child_handle);
                if (child == nullptr) {
                    continue;
                }
                locks.take(*child->lock);
                if (!child->deleting) {
                    child->deleting = true;
                    auto grandchildren = children_of(*child);
                    stack.push_back({std::move(child), std::move(grandchildren), 0});
                }
                continue;
            }
            order.push_back(top.object);
            stack.pop_back();
        }
    }

    for (const auto& object : order) {
        if (object->cleanup != nullptr) {
            object->cleanup(reinterpret_cast<WDFOBJECT>(object->handle));
        }
    }

    // Children born during the cleanups go first, the same way.
    std::vector<std::shared_ptr<FxObject>> alive;
    for (;;) {
        std::uintptr_t late_child = 0;
        {
            SubtreeLocks locks(*root->lock);
            for (const auto& object : order) {
                locks.take(*object->lock);
                for (auto child : children_of(*object)) {
                    auto found = handles.live(child);
                    if (found == nullptr) {
                        continue;
                    }
                    locks.take(*found->lock);
                    if (!found->deleting) {
                        late_child = child;
                        break;
                    }
                }
                if (late_child != 0) {
                    break;
                }
            }
        }
        if (late_child == 0) {
            break;
        }
        auto swept = delete_tree(late_child);
        alive.insert(alive.end(), swept.begin(), swept.end());
    }

    std::vector<std::shared_ptr<FxIoTarget>> to_close;
    std::uintptr_t parent = 0;
    {
        SubtreeLocks locks(*root->lock);
        for (const auto& object : order) {
            locks.take(*object->lock);
            if (!object->released) {
                alive.push_back(object);
            }
            if (object->kind == ObjectKind::io_target) {
                auto target = std::static_pointer_cast<FxIoTarget>(object);
                if (target->open && !target->is_default) {
                    to_close.push_back(target);
                }
                target->open = false;
            }
            if (object->kind == ObjectKind::driver) {
                close_children(static_cast<FxDriver&>(*object));
            }
            handles.retire(object->handle, tombstone_of(*object, false));
        }
        parent = root->parent;
    }
    leave_parent(*this, parent, root->handle);

    // A local target's open goes away with the target; the lower device then
    // completes whatever of that open is still pending.
    for (const auto& target : to_close) {
        if (auto device = device_of(*target); device && device->setup.lower) {
            device->setup.lower->close(target->file);
        }
    }

    for (const auto& object : order) {
        if (object->destroy != nullptr) {
            object->destroy(reinterpret_cast<WDFOBJECT>(object->handle));
        }
    }
    return alive;
}

std::shared_ptr<DeviceRecord> Host::Impl::device_of(const FxObject& object) {
    const std::weak_ptr<DeviceRecord>* record = nullptr;
    switch (object.kind) {
    case ObjectKind::device:
        record = &static_cast<const FxDevice&>(object).record;
        break;
    case ObjectKind::queue:
        record = &static_cast<const FxQueue&>(object).record;
        break;
    case ObjectKind::io_target:
        record = &static_cast<const FxIoTarget&>(object).record;
        break;
    default:
        return nullptr;
    }
    auto device = record->lock();
    if (device == nullptr || !device->present.load()) {
        return nullptr;
    }
    return device;
}

} // namespace hidcfu::wdf
