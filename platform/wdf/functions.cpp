// The framework operations behind the function table, one per WDFFUNCENUM
// entry. Each takes the driver globals first, finds its host from them, and
// answers bad input with the framework's status (and a verifier finding for a
// bad handle) instead of crashing. Every fallible operation is a fault site
// named for the operation.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/wdf/host_impl.h"
#include "platform/wdf/names.h"
#include "platform/wdf/verifier.h"
#include "platform/win32/faults.h"
#include "platform/win32/text.h"

namespace hidcfu::wdf {

namespace {

using verifier::FindingKind;

// Every caller here turns a true result into STATUS_INSUFFICIENT_RESOURCES, so a driver sees an
// injected failure as an ordinary shortage. The name passed in picks the site, so it has to match
// the operation that asks.
bool fault(const char* op) {
    return platform::faults::should_fail(op);
}

// Reporting does not end the operation; the caller decides that. FxDriverCreate refuses a second
// driver after its report, while FxObjectDelete reports a request that is still sent and then goes
// on with the deletion.
void misuse(const std::string& what, const char* op) {
    verifier::report(FindingKind::misuse, what, op);
}

// A counted name from the driver as registry text; nullopt when malformed.
std::optional<std::string> name_text(PCUNICODE_STRING name) {
    // No verdict is given on empty text. FxRegistryOpenKey and FxRegistryAssignULong refuse it
    // themselves, and FxRegistryQueryUnicodeString passes it on to the registry.
    auto view = names::view(name);
    if (!view) {
        return std::nullopt;
    }
    return platform::text::to_utf8(*view);
}

// Whether a deletion of the object's parent is already under way when the
// driver deletes the object: then that deletion finishes the job and only
// notes that the driver let go. Caller holds the host's mutex.
bool taken_over_by_deletion(FxObject& object) {
    // FxObjectDelete and FxRegistryClose call this under the object's own lock and act on the
    // answer after dropping it: true means they must leave the object alone, false means they
    // start delete_tree themselves.
    if (object.deleting) {
        object.released = true;
        return true;
    }
    return false;
}

// ---- driver and device ------------------------------------------------------

NTSTATUS FxDriverCreate(PWDF_DRIVER_GLOBALS globals, PDRIVER_OBJECT, PCUNICODE_STRING,
                        PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config,
                        WDFDRIVER* driver) {
    constexpr const char* op = "WdfDriverCreate";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Size tells which layout the caller was built with. A structure of another size is refused
    // before it is copied whole into the driver object below.
    if (config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(host->mutex);
        // Zero stands for no driver object yet. The handle is stored at the end of this function,
        // after the insert has succeeded, so a failed attempt leaves the way open for another
        // call.
        if (host->driver != 0) {
            misuse("a second driver object for one module", op);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto object = std::make_shared<FxDriver>();
    // The config is copied by value, so the driver may build it on its stack and let it go once
    // the call returns.
    object->config = *config;
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER; // the driver is the root of every tree
    }
    // A parent of 0 makes the driver object a root. The handle is used further down once insert
    // has reported success.
    NTSTATUS status = host->insert(object, 0, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The shared pointer goes into driver_records before its raw pointer is published, so the
    // pointer in driver_record has an owner. The release store then lets a thread that loads it
    // with acquire order see the finished object, config included.
    host->driver_records.push_back(object);
    host->driver_record.store(object.get(), std::memory_order_release);
    host->driver.store(object->handle);
    // The driver can also find its own handle in the globals block, which is where WdfGetDriver
    // reads it, so this must be set before other driver callbacks rely on it.
    host->globals.globals.Driver = reinterpret_cast<WDFDRIVER>(object->handle);
    // The handle is optional for the caller: a null pointer just means that it is not reported
    // here, and the object exists all the same.
    if (driver != nullptr) {
        *driver = reinterpret_cast<WDFDRIVER>(object->handle);
    }
    return STATUS_SUCCESS;
}

// The device-init of a device add in progress, or null (with a finding).
WDFDEVICE_INIT* live_init(Host::Impl* host, PWDFDEVICE_INIT init, const char* op) {
    // The order of the tests matters: init is checked for null before its magic is read, and the
    // magic has to match before the host field is given any meaning.
    if (init == nullptr || init->magic != kDeviceInitMagic || init->host != host) {
        verifier::report(FindingKind::invalid_handle,
                         init == nullptr ? "null device-init"
                                         : "a device-init that is not of a device add in progress",
                         op);
        return nullptr;
    }
    return init;
}

// The flag is just noted in the device-init; FxDeviceCreate copies it to the device record. It
// therefore has to be set before the device is created, and there is no status to return, so a bad
// init shows up as a finding alone.
VOID FxFdoInitSetFilter(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT init) {
    constexpr const char* op = "WdfFdoInitSetFilter";
    auto* host = host_of(globals, op);
    if (host == nullptr || live_init(host, init, op) == nullptr) {
        return;
    }
    init->filter = true;
}

// Turns the device-init of a device add into a device object with its default I/O target, then
// links both to the device record. The caller's init pointer is cleared on success and left as it
// was on every failure.
NTSTATUS FxDeviceCreate(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT* init_slot,
                        PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device_out) {
    constexpr const char* op = "WdfDeviceCreate";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (init_slot == nullptr || device_out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WDFDEVICE_INIT* init = live_init(host, *init_slot, op);
    if (init == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<DeviceRecord> record;
    {
        // The host's mutex covers the map lookup. Copying the shared pointer out keeps the record
        // alive after the mutex is released, even if the map entry goes away.
        std::lock_guard lock(host->mutex);
        auto found = host->devices.find(init->device);
        if (found == host->devices.end()) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        record = found->second;
    }
    // The driver's handle becomes the parent of the device object, which places the device and all
    // that hangs under it in the driver's tree.
    const std::uintptr_t driver = host->driver_object();
    {
        std::lock_guard lock(*record->lock);
        // The record's object field stays 0 until both the device and its default target are in
        // the table, so an attempt that failed halfway does not count as a first device here.
        if (record->object != 0) {
            misuse("a second device object for one device add", op);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto object = std::make_shared<FxDevice>();
    object->record = record;
    // A device belongs to the framework: it is no child of anything the
    // driver could delete.
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The record's lock and handle range go in with the object. Code that locks the device, its
    // targets or the record then meets on one mutex, which is what the checks on removal and
    // target state depend on.
    NTSTATUS status =
        host->insert(object, driver, attributes, {record->lock, record->handle_range});
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The default target starts out open on the file that the record already holds, so the driver
    // can send to it at once. FxIoTargetOpen refuses to open it again, and FxObjectDelete refuses
    // to delete it because of is_default.
    auto target = std::make_shared<FxIoTarget>();
    target->device = object->handle;
    target->record = record;
    target->is_default = true;
    target->open = true;
    target->file = record->stack_file;
    status = host->insert(target, object->handle, nullptr);
    if (!NT_SUCCESS(status)) {
        // The device is already in the table at this point. Deleting its tree undoes that, so a
        // failed call leaves no device without a target behind, and the record still shows none.
        host->delete_tree(object->handle);
        return status;
    }
    {
        // Device, default target and filter flag are set under one hold of the lock, so a reader
        // that takes the same lock sees either none of them or all three.
        std::lock_guard lock(*record->lock);
        record->object = object->handle;
        record->default_target = target->handle;
        record->filter = init->filter;
    }
    // The framework owns the device-init from here on.
    *init_slot = nullptr;
    *device_out = reinterpret_cast<WDFDEVICE>(object->handle);
    return STATUS_SUCCESS;
}

// Looks up an object of whatever kind and hands out its context, provided the context was declared
// with the type that the caller asks for. A mismatch gives a finding and null instead of a pointer
// to memory of another shape.
PVOID FxObjectGetTypedContextWorker(PWDF_DRIVER_GLOBALS globals, WDFOBJECT handle,
                                    PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    constexpr const char* op = "WdfObjectGetTypedContextWorker";
    auto [host, object, lookup] = host_and_object<FxObject>(globals, handle, std::nullopt, op);
    if (!NT_SUCCESS(lookup)) {
        return nullptr;
    }
    if (type == nullptr) {
        verifier::report(FindingKind::wrong_object_type, "null context type", op);
        return nullptr;
    }
    // Identity goes by the record that UniqueType points to, when there is one; otherwise the type
    // record stands for itself. Comparing the passed record directly would miss contexts that
    // share one unique record.
    const auto* wanted = type->UniqueType != nullptr ? type->UniqueType : type;
    const auto* held = object->context_type;
    // The same record, or a record of the same name (a context declared in
    // one header and seen from two modules).
    const bool same =
        held != nullptr &&
        (held == wanted || (held->ContextName != nullptr && wanted->ContextName != nullptr &&
                            std::strcmp(held->ContextName, wanted->ContextName) == 0));
    if (!same) {
        verifier::report(FindingKind::wrong_object_type,
                         host->describe(*object) + " has no context of type " +
                             (wanted->ContextName != nullptr ? wanted->ContextName : "(unnamed)"),
                         op);
        return nullptr;
    }
    // The pointer is borrowed: the object keeps ownership of its context, and holding this pointer
    // does not keep the object alive.
    return object->context.get();
}

// The rules for each kind are checked under the object's lock, then the whole tree below the
// object is deleted with that lock released. Nothing is returned to the driver, so a refusal can
// be seen just as a finding.
VOID FxObjectDelete(PWDF_DRIVER_GLOBALS globals, WDFOBJECT handle) {
    constexpr const char* op = "WdfObjectDelete";
    auto [host, object, lookup] = host_and_object<FxObject>(globals, handle, std::nullopt, op);
    if (!NT_SUCCESS(lookup)) {
        return;
    }
    bool taken_over = false;
    {
        std::lock_guard lock(*object->lock);
        // Only a misuse names the object.
        const auto what = [on = host, named = object.get()] { return on->describe(*named); };
        switch (object->kind) {
        case ObjectKind::driver:
        case ObjectKind::device:
        case ObjectKind::queue:
            misuse(what() + " belongs to the framework and is not deleted by the driver", op);
            return;
        case ObjectKind::io_target:
            // A target made by FxIoTargetCreate passes this test and is deleted like other
            // driver-owned objects; the default one lives and dies with its device.
            if (static_cast<FxIoTarget&>(*object).is_default) {
                misuse(what() + " is the device's own target", op);
                return;
            }
            break;
        case ObjectKind::request: {
            auto& request = static_cast<FxRequest&>(*object);
            // A request with something above it has a sender waiting for its result. Deleting it
            // would leave that sender without one, so the call stops here.
            if (request.above) {
                misuse(what() + " was presented by a queue; it is completed, not deleted", op);
                return;
            }
            // Unlike the cases above, this one has no return: the misuse is noted and the deletion
            // still goes ahead. A request whose send has completed passes without a finding.
            if (request.in_flight && !request.in_flight->is_completed()) {
                misuse(what() + " deleted while it is still sent", op);
            }
            break;
        }
        default:
            break;
        }
        // Asked under the same hold of the lock as the checks above, so the answer belongs to the
        // state that was just examined.
        taken_over = taken_over_by_deletion(*object);
    }
    if (!taken_over) {
        host->delete_tree(object->handle, true);
    }
}

// ---- queues ------------------------------------------------------------------

NTSTATUS FxIoQueueCreate(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config,
                         PWDF_OBJECT_ATTRIBUTES attributes, WDFQUEUE* queue_out) {
    constexpr const char* op = "WdfIoQueueCreate";
    auto [host, owner, lookup] = host_and_object<FxObject>(globals, device, ObjectKind::device, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    if (config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A manual queue needs operations this framework does not offer, so a
    // driver asking for one is refused rather than served wrongly.
    if (config->DispatchType != WdfIoQueueDispatchParallel &&
        config->DispatchType != WdfIoQueueDispatchSequential) {
        return STATUS_NOT_SUPPORTED;
    }
    auto record = host->device_of(*owner);
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The check comes before the queue is made, so a refused second default queue leaves no object
    // to undo. Queues that are not the default one skip it, and a device may have several of
    // those.
    if (config->DefaultQueue) {
        std::lock_guard lock(*record->lock);
        if (record->default_queue != 0) {
            misuse("a second default queue for " + host->describe_device(*record), op);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto queue = std::make_shared<FxQueue>();
    queue->config = *config;
    queue->device = owner->handle;
    queue->record = record;
    // With the device as its parent, the queue goes away when the device's tree is deleted;
    // FxObjectDelete does not let the driver delete it sooner.
    NTSTATUS status = host->insert(queue, owner->handle, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The slot is filled after insert has succeeded. Filling it earlier would leave the device
    // naming a queue that does not exist if insert failed, and would block a later try.
    if (config->DefaultQueue) {
        std::lock_guard lock(*record->lock);
        record->default_queue = queue->handle;
    }
    if (queue_out != nullptr) {
        *queue_out = reinterpret_cast<WDFQUEUE>(queue->handle);
    }
    return STATUS_SUCCESS;
}

WDFDEVICE FxIoQueueGetDevice(PWDF_DRIVER_GLOBALS globals, WDFQUEUE queue) {
    constexpr const char* op = "WdfIoQueueGetDevice";
    const auto found = host_and_object<FxQueue>(globals, queue, ObjectKind::queue, op);
    // The status is tested before the object is touched, because a failed lookup has no object to
    // read. The device handle was stored when the queue was created, so no further lookup is
    // needed.
    return NT_SUCCESS(found.status) ? reinterpret_cast<WDFDEVICE>(found.object->device) : nullptr;
}

WDFIOTARGET FxDeviceGetIoTarget(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device) {
    constexpr const char* op = "WdfDeviceGetIoTarget";
    auto [host, object, lookup] =
        host_and_object<FxObject>(globals, device, ObjectKind::device, op);
    if (!NT_SUCCESS(lookup)) {
        return nullptr;
    }
    auto record = host->device_of(*object);
    if (record == nullptr) {
        return nullptr;
    }
    // FxDeviceCreate writes default_target under this same lock. The handle returned belongs to
    // the device, and the driver must not delete it.
    std::lock_guard lock(*record->lock);
    return reinterpret_cast<WDFIOTARGET>(record->default_target);
}

NTSTATUS FxDeviceCreateDeviceInterface(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                                       const GUID* guid, PCUNICODE_STRING reference) {
    constexpr const char* op = "WdfDeviceCreateDeviceInterface";
    auto [host, object, lookup] =
        host_and_object<FxObject>(globals, device, ObjectKind::device, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    if (guid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A missing reference is kept as empty text, so leaving it out and passing an empty string
    // name the same interface.
    std::u16string reference_text;
    if (reference != nullptr) {
        auto view = names::view(reference);
        if (!view) {
            return STATUS_INVALID_PARAMETER;
        }
        reference_text = std::u16string(*view);
    }
    auto record = host->device_of(*object);
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The mutex is held over both the search and the append. Were it dropped in between, two
    // threads registering the same interface could each find nothing and add it twice.
    std::lock_guard lock(host->mutex);
    for (const auto& existing : host->interfaces) {
        // Registering the same interface again names the same one.
        if (existing.device == record->id && IsEqualGUID(existing.guid, *guid) &&
            existing.reference == reference_text) {
            return STATUS_SUCCESS;
        }
    }
    host->interfaces.push_back(InterfaceRecord{record->id, *guid, std::move(reference_text)});
    return STATUS_SUCCESS;
}

// ---- registry ------------------------------------------------------------------

NTSTATUS new_key(Host::Impl* host, std::string path, ACCESS_MASK access, std::uintptr_t parent,
                 PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key) {
    // Shared last step of both ways to open a key. The key object holds a path and the granted
    // access, not an open registry handle: each later query or assignment looks the path up again
    // and checks the access mask on its own.
    auto object = std::make_shared<FxKey>();
    object->path = std::move(path);
    object->access = access;
    NTSTATUS status = host->insert(object, parent, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *key = reinterpret_cast<WDFKEY>(object->handle);
    return STATUS_SUCCESS;
}

// Gives the driver one of its device's two keys and creates it in the registry if it is not there
// yet. The out handle is cleared early, so failures past that point leave it null.
NTSTATUS FxDeviceOpenRegistryKey(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device, ULONG type,
                                 ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes,
                                 WDFKEY* key) {
    constexpr const char* op = "WdfDeviceOpenRegistryKey";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    auto object = host->find_as<FxObject>(device, ObjectKind::device, op);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    auto record = host->device_of(*object);
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::string path;
    // The first two tests compare the whole value, so a stray extra bit does not pass for a device
    // key. A type with both the device and the driver bit fails both of them and is caught by the
    // driver test as not supported.
    if (type == PLUGPLAY_REGKEY_DEVICE) {
        path = Host::hardware_key_path(record->setup.instance_id);
    } else if (type == (PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY)) {
        path = Host::writable_key_path(record->setup.instance_id);
    } else if ((type & PLUGPLAY_REGKEY_DRIVER) != 0) {
        return STATUS_NOT_SUPPORTED; // this framework keeps no software keys
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The registry reports a path it cannot take by throwing. The exception is turned into a
    // status here, because the driver on the other side of the function table works with status
    // codes.
    try {
        // The framework makes the key the driver may write on first open.
        host->registry.create_key(path);
    } catch (const std::exception&) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return new_key(host, std::move(path), access, object->handle, attributes, key);
}

// Opens a key that must already exist, unlike FxDeviceOpenRegistryKey, which creates its key. The
// name is relative when a parent key is given and a full path otherwise.
NTSTATUS FxRegistryOpenKey(PWDF_DRIVER_GLOBALS globals, WDFKEY parent, PCUNICODE_STRING name,
                           ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key) {
    constexpr const char* op = "WdfRegistryOpenKey";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    auto text = name_text(name);
    // An empty name is refused for both forms; below a parent it would give the parent's path with
    // a bare backslash at its end.
    if (!text || text->empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string path;
    std::uintptr_t owner = 0;
    if (parent != nullptr) {
        auto parent_key = host->find_as<FxKey>(parent, ObjectKind::key, op);
        if (parent_key == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        // A parent at A\B and the name C give A\B\C. The name may hold several levels itself,
        // since it is appended as it stands.
        path = parent_key->path + "\\" + *text;
        owner = parent_key->handle;
    } else {
        path = *text; // a full path, "\Registry\Machine\..."
        owner = host->driver_object();
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Two outcomes are kept apart: an exception means that the path is malformed, an empty result
    // that the key does not exist. On success the registry's own form of the path is stored in the
    // key object, not the driver's spelling.
    std::optional<std::string> canonical;
    try {
        canonical = host->registry.canonical(path);
    } catch (const std::exception&) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!canonical) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A key opened under a parent key lives with the parent's owner: closing
    // the parent first must not take the child with it.
    if (parent != nullptr) {
        // Until here owner is the parent key's own handle. For a key K under device D it is
        // replaced by D, which makes the new key a sibling of K. If K has gone since it was looked
        // up, the new key is inserted without a parent.
        auto found = host->handles.live(owner);
        if (found != nullptr) {
            std::lock_guard lock(*found->lock);
            owner = found->parent;
        } else {
            owner = 0;
        }
    }
    return new_key(host, std::move(*canonical), access, owner, attributes, key);
}

// Closing deletes the key object and leaves the registry's data alone. It follows the same path as
// FxObjectDelete on a key, including the case where the parent's deletion has already reached it.
VOID FxRegistryClose(PWDF_DRIVER_GLOBALS globals, WDFKEY key) {
    constexpr const char* op = "WdfRegistryClose";
    auto [host, object, lookup] = host_and_object<FxKey>(globals, key, ObjectKind::key, op);
    if (!NT_SUCCESS(lookup)) {
        return;
    }
    bool taken_over = false;
    {
        std::lock_guard lock(*object->lock);
        taken_over = taken_over_by_deletion(*object);
    }
    if (!taken_over) {
        host->delete_tree(object->handle, true);
    }
}

// Copies a string value into the driver's buffer. A driver can call it once without a buffer to
// learn the length and again with one that is large enough; the first call then ends in
// STATUS_BUFFER_OVERFLOW by design.
NTSTATUS FxRegistryQueryUnicodeString(PWDF_DRIVER_GLOBALS globals, WDFKEY key,
                                      PCUNICODE_STRING value_name, PUSHORT value_byte_length,
                                      PUNICODE_STRING value) {
    constexpr const char* op = "WdfRegistryQueryUnicodeString";
    auto [host, object, lookup] = host_and_object<FxKey>(globals, key, ObjectKind::key, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    auto name = name_text(value_name);
    if (!name) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null buffer is accepted as long as MaximumLength is 0, since that is a plain question for
    // the length. A claimed size without a buffer would make the copy below write through null.
    if (value != nullptr && value->MaximumLength != 0 && value->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The rights are those asked for when the key was opened, so a key opened just for writing
    // cannot be read even though its value exists.
    if ((object->access & KEY_QUERY_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::optional<Registry::Value> stored;
    try {
        stored = host->registry.get(object->path, *name);
    } catch (const std::exception&) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // An absent value and a failed registry lookup give the same status, so the driver cannot tell
    // a missing key from a missing value.
    if (!stored) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Expandable text comes back as it is stored, unexpanded: a path a user
    // wrote as hex(2): reads as the path.
    const auto* expand = std::get_if<ExpandString>(&*stored);
    // Both kinds of text end up in one pointer. It stays null for values of other kinds, such as
    // the number that FxRegistryAssignULong stores, and that becomes a type mismatch.
    const auto* text = expand != nullptr ? &expand->text : std::get_if<std::u16string>(&*stored);
    if (text == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const std::size_t bytes = text->size() * sizeof(char16_t);
    // 0xFFFE is the largest even number a USHORT can hold, or 32767 characters. One character more
    // makes 65536 bytes, which the cast below would turn into 0, so such text is refused before a
    // length is reported.
    if (bytes > 0xFFFE) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The length is reported whether or not the text fits, so a caller can
    // ask again with a buffer of the right size.
    if (value_byte_length != nullptr) {
        *value_byte_length = static_cast<USHORT>(bytes);
    }
    // An exact fit is accepted because no terminator is stored: "abc" needs 6 bytes, and a
    // MaximumLength of 6 is enough. On overflow neither the buffer nor value->Length is changed.
    if (value == nullptr || bytes > value->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // For empty text the buffer may be null with a MaximumLength of 0, and memcpy must not be
    // given a null pointer even for zero bytes.
    if (bytes != 0) {
        std::memcpy(value->Buffer, text->data(), bytes);
    }
    // Length is the sole mark of where the text ends, as no NUL is written behind it. Code that
    // reads the buffer as a terminated string has to add one.
    value->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS FxRegistryAssignULong(PWDF_DRIVER_GLOBALS globals, WDFKEY key, PCUNICODE_STRING value_name,
                               ULONG number) {
    constexpr const char* op = "WdfRegistryAssignULong";
    auto [host, object, lookup] = host_and_object<FxKey>(globals, key, ObjectKind::key, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    auto name = name_text(value_name);
    // Unlike the query above, an assignment refuses an empty name, so it cannot write to a key's
    // unnamed value.
    if (!name || name->empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Tested before the fault site and the registry, so a key opened without the right to set
    // values leaves the stored data untouched.
    if ((object->access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Exceptions from the registry all become the same status here; the driver learns that the
    // assignment did not happen, but not why.
    try {
        host->registry.driver_assign(object->path, *name, number);
    } catch (const std::exception&) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

// ---- I/O targets ---------------------------------------------------------------

NTSTATUS FxIoTargetCreate(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                          PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET* target_out) {
    constexpr const char* op = "WdfIoTargetCreate";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target_out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto object = host->find_as<FxObject>(device, ObjectKind::device, op);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new target has no file and is not marked open. FxIoTargetOpen sets both, and until then
    // FxIoTargetSendIoctlSynchronously answers STATUS_INVALID_DEVICE_STATE.
    auto target = std::make_shared<FxIoTarget>();
    target->device = object->handle;
    // The cast is sound because the lookup above asked for the device kind. Sharing the record
    // lets the target reach the device's lower driver later.
    target->record = static_cast<FxDevice&>(*object).record;
    NTSTATUS status = host->insert(target, object->handle, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *target_out = reinterpret_cast<WDFIOTARGET>(target->handle);
    return STATUS_SUCCESS;
}

// Works in three steps: check the state under the lock, open the lower driver without it, then
// take the lock again to store the result. The target can be deleted during the middle step, so
// the last one looks at it afresh.
NTSTATUS FxIoTargetOpen(PWDF_DRIVER_GLOBALS globals, WDFIOTARGET handle,
                        PWDF_IO_TARGET_OPEN_PARAMS params) {
    constexpr const char* op = "WdfIoTargetOpen";
    auto [host, target, lookup] =
        host_and_object<FxIoTarget>(globals, handle, ObjectKind::io_target, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    if (params == nullptr || params->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the device's own stack is reachable: a target opened by name or
    // on another device has nothing to open here.
    if (params->Type != WdfIoTargetOpenLocalTargetByFile) {
        return STATUS_NOT_SUPPORTED;
    }
    auto record = host->device_of(*target);
    {
        // The target's lock is its device's: it guards the device's removal too.
        std::lock_guard lock(*target->lock);
        // A target can be opened once at a time, and the default target is refused even if its
        // open flag were clear.
        if (target->open || target->is_default) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (record == nullptr || record->removing) {
            return STATUS_DELETE_PENDING;
        }
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The identifier names this one open to the lower driver. It is kept in the target, travels
    // with each control request sent through it, and is needed again to close the file.
    const FileId file = next_file_id();
    NTSTATUS status = record->setup.lower->open(file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool closed_meanwhile = false;
    {
        std::lock_guard lock(*target->lock);
        // If the target's handle is no longer live, the deletion ran while the lower driver was
        // opening. Marking it open now would store the file in an object that nothing will close.
        if (host->handles.live(target->handle) == nullptr) {
            closed_meanwhile = true;
        } else {
            target->open = true;
            target->file = file;
        }
    }
    if (closed_meanwhile) {
        // The file was opened for a target that is gone, so it is closed here, outside the lock,
        // and the driver is told that the deletion won.
        record->setup.lower->close(file);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

// The part of a memory object's buffer of `size` bytes that offsets name: all
// of it without offsets, from the offset to the end for a length of 0; false
// for a part that does not lie inside the buffer.
bool memory_window(std::size_t size, const WDFMEMORY_OFFSET* offsets, std::size_t& start,
                   std::size_t& length) {
    start = 0;
    length = size;
    if (offsets == nullptr) {
        return true;
    }
    // Testing the offset first keeps the subtraction below from wrapping. An offset equal to the
    // size is allowed and names an empty part at the end.
    if (offsets->BufferOffset > size) {
        return false;
    }
    start = offsets->BufferOffset;
    const std::size_t rest = size - start;
    // For 64 bytes and an offset of 16, rest is 48: a length of 0 gives all 48, a length of 48
    // fits and 49 does not. Comparing with rest avoids adding offset and length, a sum that could
    // overflow.
    length = offsets->BufferLength == 0 ? rest : offsets->BufferLength;
    return length <= rest;
}

// The bytes a memory descriptor names; false for a descriptor that names
// nothing valid. `keep` holds a memory object's buffer alive.
bool resolve_descriptor(Host::Impl* host, PWDF_MEMORY_DESCRIPTOR descriptor, const char* op,
                        std::span<std::uint8_t>& bytes,
                        std::shared_ptr<std::vector<std::uint8_t>>& keep) {
    // Absence is not an error: a null descriptor leaves an empty span and succeeds, which is how a
    // control request goes out without input or without output.
    bytes = {};
    if (descriptor == nullptr) {
        return true;
    }
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        // A null buffer is fine when its length is 0. The span made below points straight into the
        // driver's memory, and keep stays empty, so the lifetime of those bytes is up to the
        // driver.
        if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0) {
            return false;
        }
        bytes = std::span<std::uint8_t>(static_cast<std::uint8_t*>(descriptor->u.BufferType.Buffer),
                                        descriptor->u.BufferType.Length);
        return true;
    case WdfMemoryDescriptorTypeHandle: {
        auto memory =
            host->find_as<FxMemory>(descriptor->u.HandleType.Memory, ObjectKind::memory, op);
        if (memory == nullptr) {
            return false;
        }
        // Sharing ownership of the vector means that the bytes outlive the memory object if the
        // driver deletes it while the request is still on its way.
        keep = memory->buffer;
        std::size_t offset = 0;
        std::size_t length = 0;
        if (!memory_window(keep->size(), descriptor->u.HandleType.Offsets, offset, length)) {
            return false;
        }
        bytes = std::span<std::uint8_t>(keep->data() + offset, length);
        return true;
    }
    default:
        return false;
    }
}

// Sends one control request to the target's lower driver and blocks until it completes or the
// deadline passes. A fresh IoRequest does the travelling; the driver's own request is optional and
// receives a copy of the result.
NTSTATUS FxIoTargetSendIoctlSynchronously(PWDF_DRIVER_GLOBALS globals, WDFIOTARGET handle,
                                          WDFREQUEST request, ULONG code,
                                          PWDF_MEMORY_DESCRIPTOR input,
                                          PWDF_MEMORY_DESCRIPTOR output,
                                          PWDF_REQUEST_SEND_OPTIONS options,
                                          PULONG_PTR bytes_returned) {
    constexpr const char* op = "WdfIoTargetSendIoctlSynchronously";
    // Cleared before the first check, so every early return reports zero bytes instead of whatever
    // the caller's variable held.
    if (bytes_returned != nullptr) {
        *bytes_returned = 0;
    }
    auto [host, target, lookup] =
        host_and_object<FxIoTarget>(globals, handle, ObjectKind::io_target, op);
    if (!NT_SUCCESS(lookup)) {
        return lookup;
    }
    std::shared_ptr<FxRequest> vessel;
    if (request != nullptr) {
        vessel = host->find_as<FxRequest>(request, ObjectKind::request, op);
        if (vessel == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
    }
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::span<std::uint8_t> in_bytes;
    std::span<std::uint8_t> out_bytes;
    std::shared_ptr<std::vector<std::uint8_t>> keep_in;
    std::shared_ptr<std::vector<std::uint8_t>> keep_out;
    // Both descriptors are resolved before the send, so a bad output descriptor is refused before
    // the lower driver sees the input.
    if (!resolve_descriptor(host, input, op, in_bytes, keep_in) ||
        !resolve_descriptor(host, output, op, out_bytes, keep_out)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto record = host->device_of(*target);
    if (vessel != nullptr) {
        std::lock_guard lock(*vessel->lock);
        // A driver request may be used again once its earlier send has completed. While that send
        // is pending, writing a new result into it would mix up the two.
        if (vessel->in_flight && !vessel->in_flight->is_completed()) {
            misuse(host->describe(*vessel) + " sent again while it is still sent", op);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    FileId file = 0;
    {
        std::lock_guard lock(*target->lock);
        if (record == nullptr || !target->open) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Copied while the lock is held, so the request carries the file that belonged to the open
        // state just checked, whatever happens to the target afterwards.
        file = target->file;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The wait state is shared, not on this stack, because a completion that arrives after a
    // timeout would otherwise write into a frame that is gone. The completion callback holds it
    // together with the memory objects' buffers.
    auto wait = std::make_shared<SyncWait>();
    IoRequest::Params params;
    params.type = IoType::device_control;
    params.ioctl_code = code;
    params.input = in_bytes;
    params.output = out_bytes;
    params.file = file;
    params.origin = std::string(op) + " on " + host->describe_device(*record);
    params.serial = ++record->requests_sent;
    auto io = IoRequest::create(std::move(params), [wait, keep_in, keep_out](IoRequest&) {
        // The flag is set and the waiters are woken under one lock, so a waiter that has just
        // found done to be false cannot miss the wake before it goes to sleep.
        auto state = platform::lock_state(wait->mutex);
        wait->done = true;
        wait->waiters.wake_all();
    });
    // Recorded ahead of dispatch, so the note is in place before the lower driver can complete the
    // request.
    host->note_send(*record, op, IoType::device_control, code, options);
    // Fixed before dispatch, so time that the lower driver spends inside dispatch counts towards
    // the timeout as well.
    const auto deadline = deadline_of(options);
    record->setup.lower->dispatch(io);
    const bool timed_out = wait_sent(io, *wait, deadline);
    // After a timeout the request's own status is not consulted: the driver gets STATUS_IO_TIMEOUT
    // and zero bytes. Otherwise both values are taken from the completed request.
    const NTSTATUS status = timed_out ? STATUS_IO_TIMEOUT : io->status();
    const ULONG_PTR information = timed_out ? 0 : io->information();
    if (vessel != nullptr) {
        std::lock_guard lock(*vessel->lock);
        vessel->status = status;
        vessel->information = information;
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = information;
    }
    return status;
}

// Prepares a driver request for a read by storing the target and the part of the memory object to
// fill. Nothing is sent here; the request has to be sent afterwards.
NTSTATUS FxIoTargetFormatRequestForRead(PWDF_DRIVER_GLOBALS globals, WDFIOTARGET handle,
                                        WDFREQUEST request, WDFMEMORY memory,
                                        PWDFMEMORY_OFFSET offset, PLONGLONG device_offset) {
    constexpr const char* op = "WdfIoTargetFormatRequestForRead";
    (void)device_offset; // a HID collection is a stream; there is nothing to seek
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both handles are looked up before either result is tested, so one call with two bad handles
    // yields a finding for each.
    auto target = host->find_as<FxIoTarget>(handle, ObjectKind::io_target, op);
    auto vessel = host->find_as<FxRequest>(request, ObjectKind::request, op);
    if (target == nullptr || vessel == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // A null memory handle counts as a bad parameter and is answered without a lookup; a handle
    // that is not null but names no memory object gets STATUS_INVALID_HANDLE.
    if (memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto buffer = host->find_as<FxMemory>(memory, ObjectKind::memory, op);
    if (buffer == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    std::size_t start = 0;
    std::size_t length = 0;
    // The window is worked out now and stored as plain numbers, so the driver's offset structure
    // need not outlive this call.
    if (!memory_window(buffer->buffer->size(), offset, start, length)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(*vessel->lock);
        // A request that came from above already has its operation and its buffers, so it cannot
        // be turned into a read of the driver's own.
        if (vessel->above) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (vessel->in_flight && !vessel->in_flight->is_completed()) {
            misuse(host->describe(*vessel) + " formatted again while it is still sent", op);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(*vessel->lock);
    vessel->formatted = true;
    vessel->format_target = target->handle;
    // Holding the memory object itself, not just its handle, keeps the buffer in existence for as
    // long as the request refers to it.
    vessel->read_memory = buffer;
    vessel->read_memory_handle = buffer->handle;
    vessel->read_offset = start;
    vessel->read_length = length;
    return STATUS_SUCCESS;
}

// ---- memory ----------------------------------------------------------------------

NTSTATUS FxMemoryCreate(PWDF_DRIVER_GLOBALS globals, PWDF_OBJECT_ATTRIBUTES attributes,
                        POOL_TYPE pool, ULONG tag, size_t size, WDFMEMORY* memory_out,
                        PVOID* buffer_out) {
    constexpr const char* op = "WdfMemoryCreate";
    auto* host = host_of(globals, op);
    if (host == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A size of 0 is refused, so a memory object made here has at least one byte and its buffer
    // pointer is usable.
    if (memory_out == nullptr || size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *memory_out = nullptr;
    if (buffer_out != nullptr) {
        *buffer_out = nullptr;
    }
    if (fault(op)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto memory = std::make_shared<FxMemory>();
    try {
        // The vector sets its bytes to zero. It sits behind a shared pointer of its own so that a
        // send in progress can hold the bytes without holding the memory object.
        memory->buffer = std::make_shared<std::vector<std::uint8_t>>(size);
    } catch (const std::exception&) { // too large for this machine
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memory->pool = pool;
    memory->tag = tag;
    // Memory is inserted under the driver object, unlike queues and targets, which go under their
    // device.
    const std::uintptr_t parent = host->driver_object();
    NTSTATUS status = host->insert(memory, parent, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        // The history is split by handle range, each part with a mutex of its own, so allocations
        // in different ranges do not wait for one another.
        auto& book = host->memory_books[HandleTable::range_of(memory->handle)];
        std::lock_guard lock(book.mutex);
        book.records.push_back(MemoryRecord{static_cast<ULONG>(pool), tag, size});
        // The list grows by one record at a time, so removing a single one is enough to hold it at
        // kMemoryHistory; the oldest goes first. The record is a copy of the figures and does not
        // keep the memory alive.
        if (book.records.size() > kMemoryHistory) {
            book.records.pop_front();
        }
    }
    *memory_out = reinterpret_cast<WDFMEMORY>(memory->handle);
    if (buffer_out != nullptr) {
        *buffer_out = memory->buffer->data();
    }
    return STATUS_SUCCESS;
}

// Returns the start of the buffer without giving up ownership. If the lookup fails, the result is
// null and the size, when asked for, is 0, so a caller that checks just one of them still notices.
PVOID FxMemoryGetBuffer(PWDF_DRIVER_GLOBALS globals, WDFMEMORY memory, size_t* size) {
    constexpr const char* op = "WdfMemoryGetBuffer";
    if (size != nullptr) {
        *size = 0;
    }
    auto [host, object, lookup] =
        host_and_object<FxMemory>(globals, memory, ObjectKind::memory, op);
    if (!NT_SUCCESS(lookup)) {
        return nullptr;
    }
    if (size != nullptr) {
        *size = object->buffer->size();
    }
    return object->buffer->data();
}

} // namespace

// Requests: request.cpp.
NTSTATUS FxRequestCreate(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET, WDFREQUEST*);
// These declarations stand outside the unnamed namespace on purpose: inside it they would name
// separate local functions and would not link to the definitions in request.cpp.
VOID FxRequestSetCompletionRoutine(PWDF_DRIVER_GLOBALS, WDFREQUEST,
                                   PFN_WDF_REQUEST_COMPLETION_ROUTINE, WDFCONTEXT);
BOOLEAN FxRequestSend(PWDF_DRIVER_GLOBALS, WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_SEND_OPTIONS);
BOOLEAN FxRequestCancelSentRequest(PWDF_DRIVER_GLOBALS, WDFREQUEST);
NTSTATUS FxRequestGetStatus(PWDF_DRIVER_GLOBALS, WDFREQUEST);
VOID FxRequestComplete(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS);
VOID FxRequestCompleteWithInformation(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS, ULONG_PTR);
NTSTATUS FxRequestRetrieveInputBuffer(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t, PVOID*, size_t*);
NTSTATUS FxRequestRetrieveOutputBuffer(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t, PVOID*, size_t*);

// Builds the table that the driver calls through. The position of each entry is the contract: the
// driver picks a function by its WDFFUNCENUM index, so an entry in the wrong slot would run with
// another operation's arguments.
std::vector<WDFFUNC> make_function_table() {
    // Sized for the full enumeration and filled with null, so operations that are not put in below
    // keep their slot and do not shift the others.
    std::vector<WDFFUNC> table(WdfFunctionTableNumEntries, nullptr);
    const auto put = [&table](WDFFUNCENUM index, auto function) {
        // The cast erases the signature, so the compiler no longer checks that a function fits its
        // index. Parameters, their order and the return type have to match what the driver's side
        // casts the entry back to.
        table[index] = reinterpret_cast<WDFFUNC>(function);
    };
    put(WdfDriverCreateTableIndex, &FxDriverCreate);
    put(WdfFdoInitSetFilterTableIndex, &FxFdoInitSetFilter);
    put(WdfDeviceCreateTableIndex, &FxDeviceCreate);
    put(WdfObjectGetTypedContextWorkerTableIndex, &FxObjectGetTypedContextWorker);
    put(WdfObjectDeleteTableIndex, &FxObjectDelete);
    put(WdfIoQueueCreateTableIndex, &FxIoQueueCreate);
    put(WdfIoQueueGetDeviceTableIndex, &FxIoQueueGetDevice);
    put(WdfDeviceGetIoTargetTableIndex, &FxDeviceGetIoTarget);
    put(WdfDeviceCreateDeviceInterfaceTableIndex, &FxDeviceCreateDeviceInterface);
    put(WdfDeviceOpenRegistryKeyTableIndex, &FxDeviceOpenRegistryKey);
    put(WdfRegistryOpenKeyTableIndex, &FxRegistryOpenKey);
    put(WdfRegistryCloseTableIndex, &FxRegistryClose);
    put(WdfRegistryQueryUnicodeStringTableIndex, &FxRegistryQueryUnicodeString);
    put(WdfRegistryAssignULongTableIndex, &FxRegistryAssignULong);
    put(WdfIoTargetCreateTableIndex, &FxIoTargetCreate);
    put(WdfIoTargetOpenTableIndex, &FxIoTargetOpen);
    put(WdfIoTargetSendIoctlSynchronouslyTableIndex, &FxIoTargetSendIoctlSynchronously);
    put(WdfIoTargetFormatRequestForReadTableIndex, &FxIoTargetFormatRequestForRead);
    put(WdfMemoryCreateTableIndex, &FxMemoryCreate);
    put(WdfMemoryGetBufferTableIndex, &FxMemoryGetBuffer);
    put(WdfRequestCreateTableIndex, &FxRequestCreate);
    put(WdfRequestSetCompletionRoutineTableIndex, &FxRequestSetCompletionRoutine);
    put(WdfRequestSendTableIndex, &FxRequestSend);
    put(WdfRequestCancelSentRequestTableIndex, &FxRequestCancelSentRequest);
    put(WdfRequestGetStatusTableIndex, &FxRequestGetStatus);
    put(WdfRequestCompleteTableIndex, &FxRequestComplete);
    put(WdfRequestCompleteWithInformationTableIndex, &FxRequestCompleteWithInformation);
    put(WdfRequestRetrieveInputBufferTableIndex, &FxRequestRetrieveInputBuffer);
    put(WdfRequestRetrieveOutputBufferTableIndex, &FxRequestRetrieveOutputBuffer);
    return table;
}

} // namespace hidcfu::wdf
