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

// Handle values are never reused, so a stale handle always reads as deleted
// rather than naming a newer object; they look like pointers to the driver
// but are never dereferenced.
std::atomic<std::uintptr_t> g_next_handle{0x10000};
std::atomic<std::uint64_t> g_next_serial{1};

struct LiveHosts {
    std::mutex mutex;
    std::set<const void*> globals;
};
LiveHosts& live_hosts() {
    static LiveHosts* const instance = new LiveHosts;
    return *instance;
}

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
}

void unregister_live_globals(const void* globals) {
    std::lock_guard lock(live_hosts().mutex);
    live_hosts().globals.erase(globals);
}

Host::Impl* host_of(PWDF_DRIVER_GLOBALS globals, const char* op) {
    {
        std::lock_guard lock(live_hosts().mutex);
        if (globals != nullptr && live_hosts().globals.count(globals) != 0) {
            return reinterpret_cast<Host::Impl::Globals*>(globals)->host;
        }
    }
    verifier::report(verifier::FindingKind::invalid_handle,
                     "driver globals that no framework host handed out", op);
    return nullptr;
}

Host::Impl::Tombstone Host::Impl::tombstone_of(const FxObject& object, bool completed_request) {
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
        tombstone.words =
            std::make_unique<std::string>(describe(object.handle, tombstone) + " (" +
                                          static_cast<const FxKey&>(object).path + ")");
    }
    return tombstone;
}

Host::Impl::Tombstone Host::Impl::tombstone_saying(ObjectKind kind, bool completed_request,
                                                   std::string words) {
    Tombstone tombstone;
    tombstone.kind = kind;
    tombstone.completed_request = completed_request;
    tombstone.words = std::make_unique<std::string>(std::move(words));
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
                            PWDF_OBJECT_ATTRIBUTES attributes) {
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
    std::lock_guard lock(mutex);
    if (parent != 0) {
        auto found = objects.find(parent);
        // A parent being deleted still takes children (a cleanup callback
        // may open a key); its deletion sweeps them up.
        if (found == objects.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        found->second->children.push_back(0); // placeholder filled below
    }
    object->handle = g_next_handle.fetch_add(0x10);
    object->serial = g_next_serial.fetch_add(1);
    object->parent = parent;
    if (parent != 0) {
        objects[parent]->children.back() = object->handle;
    }
    objects.emplace(object->handle, std::move(object));
    return STATUS_SUCCESS;
}

std::shared_ptr<FxObject> Host::Impl::find(WDFOBJECT handle, std::optional<ObjectKind> kind,
                                           const char* op) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::string what;
    verifier::FindingKind finding = verifier::FindingKind::invalid_handle;
    {
        std::lock_guard lock(mutex);
        if (auto found = objects.find(value); found != objects.end()) {
            if (!kind || found->second->kind == *kind) {
                return found->second;
            }
            finding = verifier::FindingKind::wrong_object_type;
            what = describe(*found->second) + " passed where a " + object_kind_name(*kind) +
                   " is expected";
        } else if (auto dead = tombstones.find(value); dead != tombstones.end()) {
            finding = verifier::FindingKind::use_of_deleted_object;
            what = describe(value, dead->second) + " used after it was deleted";
        } else if (value == 0) {
            what = "null handle";
        } else {
            what = "handle " + handle_text(value) + " that this framework never handed out";
        }
    }
    verifier::report(finding, what, op);
    return nullptr;
}

void Host::Impl::retire(std::uintptr_t handle, bool completed_request,
                        std::optional<std::string> words) {
    std::lock_guard lock(mutex);
    auto found = objects.find(handle);
    if (found == objects.end()) {
        return;
    }
    const auto object = found->second;
    if (object->parent != 0) {
        if (auto parent = objects.find(object->parent); parent != objects.end()) {
            auto& siblings = parent->second->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
        }
    }
    // Children of a retired request (its memory) stay the driver's.
    for (auto child : object->children) {
        if (auto c = objects.find(child); c != objects.end()) {
            c->second->parent = 0;
        }
    }
    tombstones[handle] = words
                             ? tombstone_saying(object->kind, completed_request, std::move(*words))
                             : tombstone_of(*object, completed_request);
    objects.erase(found);
}

std::vector<std::shared_ptr<FxObject>> Host::Impl::delete_tree(std::uintptr_t handle,
                                                               bool by_driver) {
    std::vector<std::shared_ptr<FxObject>> order; // children before their parent
    {
        std::lock_guard lock(mutex);
        auto root = objects.find(handle);
        if (root == objects.end()) {
            return {};
        }
        if (root->second->deleting) {
            // A driver's close that looked before its parent's deletion took
            // the object over gets here after it: it still let go, and must
            // not be booked as leaving the object behind.
            if (by_driver) {
                root->second->released = true;
            }
            return {};
        }
        // Depth first, each object after all of its children.
        struct Frame {
            std::shared_ptr<FxObject> object;
            std::size_t next_child;
        };
        std::vector<Frame> stack{{root->second, 0}};
        root->second->deleting = true;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next_child < top.object->children.size()) {
                const auto child_handle = top.object->children[top.next_child++];
                auto child = objects.find(child_handle);
                if (child != objects.end() && !child->second->deleting) {
                    child->second->deleting = true;
                    stack.push_back({child->second, 0});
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
            std::lock_guard lock(mutex);
            for (const auto& object : order) {
                for (auto child : object->children) {
                    auto found = objects.find(child);
                    if (found != objects.end() && !found->second->deleting) {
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
    {
        std::lock_guard lock(mutex);
        for (const auto& object : order) {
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
            tombstones[object->handle] = tombstone_of(*object, false);
            objects.erase(object->handle);
        }
        const auto root = order.back();
        if (root->parent != 0) {
            if (auto parent = objects.find(root->parent); parent != objects.end()) {
                auto& siblings = parent->second->children;
                siblings.erase(std::remove(siblings.begin(), siblings.end(), root->handle),
                               siblings.end());
            }
        }
    }

    // A local target's open goes away with the target; the lower device then
    // completes whatever of that open is still pending.
    for (const auto& target : to_close) {
        if (auto device = device_of(target->device); device && device->setup.lower) {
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

std::shared_ptr<DeviceRecord> Host::Impl::device_of(std::uintptr_t device_object) const {
    std::lock_guard lock(mutex);
    for (const auto& [id, device] : devices) {
        if (device->object == device_object) {
            return device;
        }
    }
    return nullptr;
}

} // namespace hidcfu::wdf
