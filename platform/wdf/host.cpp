// The framework host: loading the module, device arrival and removal, the
// stack above and applications, and the books kept at removal and unload.
#include "platform/wdf/host.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/etw/session.h"
#include "platform/fxstub/bind.h"
#include "platform/wdf/host_impl.h"
#include "platform/wdf/module_version.h"
#include "platform/wdf/names.h"
#include "platform/wdf/verifier.h"
#include "platform/win32/handles.h"
#include "platform/win32/heap.h"
#include "platform/win32/threads.h"

namespace hidcfu::wdf {

using verifier::FindingKind;

namespace {

// Ends in a backslash, so an instance id is appended to it directly.
constexpr char kEnumRoot[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
// Under the hardware key, the subkey the framework lets a driver write.
constexpr char kWritableSubkey[] = "WDF";

// Ten characters and the terminator fit in the 16 bytes. The cast makes the signed status print as
// plain hex: STATUS_UNSUCCESSFUL comes out as 0xC0000001.
std::string status_text(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Opaque to the driver; the framework's driver object stands behind it.
struct DriverObjectStandIn {
    int unused;
} g_driver_object;

// Serials of what the process holds right now, to tell at unload what came
// from this load.
std::set<std::uint64_t> heap_serials() {
    // A set of serials rather than a count, so that unload can tell old from new: with 1 and 2
    // held at load and 2 and 5 held at unload, the totals match but 5 is still reported.
    std::set<std::uint64_t> serials;
    for (const auto& block : platform::heap::outstanding()) {
        serials.insert(block.serial);
    }
    return serials;
}

std::set<std::uint64_t> handle_serials() {
    std::set<std::uint64_t> serials;
    for (const auto& handle : platform::handles::open_handles()) {
        serials.insert(handle.serial);
    }
    return serials;
}

} // namespace

// Members are initialised in the order they are declared, so options must stay declared before
// threads: the thread limit is read from the member, since opts has already been moved from.
Host::Impl::Impl(HostOptions opts)
    : options(std::move(opts)), threads(options.max_framework_threads),
      table(make_function_table()) {
    globals.globals.DriverTag = 0x46445748; // "HWDF"
    globals.host = this;
    register_live_globals(&globals.globals);
}

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Does the unload first, while the framework threads still run, because the driver's unload
// callback and the deletions are run on them. The loop covers devices still listed when unload
// returned early for want of a module; stopping the threads before it would leave tear_down
// nothing to run on.
Host::~Host() {
    unload();
    for (auto id : devices()) {
        remove_device(id);
    }
    impl_->threads.stop();
    unregister_live_globals(&impl_->globals.globals);
}

// Instance id A\B gives the Enum root followed by A\B\Device Parameters. add_device creates this
// key and puts its seeds under it, so both must build the path here.
std::string Host::hardware_key_path(const std::string& instance_id) {
    return std::string(kEnumRoot) + instance_id + "\\Device Parameters";
}

std::string Host::writable_key_path(const std::string& instance_id) {
    return hardware_key_path(instance_id) + "\\" + kWritableSubkey;
}

Registry& Host::registry() {
    return impl_->registry;
}
const Registry& Host::registry() const {
    return impl_->registry;
}

bool Host::loaded() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->module != nullptr;
}

std::string Host::load_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->load_error;
}

std::string Host::module_version() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->module_version;
}

std::string Host::binding() const {
    return impl_->options.component + " " + std::to_string(impl_->options.major) + "." +
           std::to_string(impl_->options.minor);
}

// Takes no host lock: the handle table does its own locking.
std::size_t Host::live_object_count() const {
    return impl_->handles.live_count();
}

// Locks one book at a time, so records come grouped by book rather than in order of creation, and
// one added to a book already copied is missed.
std::vector<MemoryRecord> Host::memory_created() const {
    std::vector<MemoryRecord> created;
    for (const auto& book : impl_->memory_books) {
        std::lock_guard lock(book.mutex);
        created.insert(created.end(), book.records.begin(), book.records.end());
    }
    return created;
}

// Reads the history through the host's own map, which tear_down does not erase from, so a device's
// sends can still be read after it is removed. The host lock is dropped before the history's lock
// is taken; the shared pointer keeps the history alive in between. An id never added gives an
// empty list.
std::vector<SendRecord> Host::sends(DeviceId device) const {
    std::shared_ptr<SendHistory> history;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->sends.find(device);
        if (found == impl_->sends.end()) {
            return {};
        }
        history = found->second;
    }
    std::lock_guard lock(history->mutex);
    return {history->sends.begin(), history->sends.end()};
}

// Fills the record before taking the history's lock, then appends it and drops from the front, so
// the newest kSendHistory sends remain, oldest first. With no options given, the flags and timeout
// keep the record's defaults, and options_given tells that apart from options that were all zero.
void Host::Impl::note_send(const DeviceRecord& device, const char* op, IoType type,
                           ULONG ioctl_code, const WDF_REQUEST_SEND_OPTIONS* given) {
    SendRecord record;
    record.operation = op;
    record.type = type;
    record.ioctl_code = ioctl_code;
    if (given != nullptr) {
        record.options_given = true;
        record.flags = given->Flags;
        record.timeout = given->Timeout;
    }
    std::lock_guard lock(device.history->mutex);
    auto& kept = device.history->sends;
    kept.push_back(std::move(record));
    while (kept.size() > kSendHistory) {
        kept.pop_front();
    }
}

// Returns a copy of the ids so that callers can remove devices while walking them: remove_device
// takes the same mutex and ends by erasing from the map this loop reads.
std::vector<DeviceId> Host::devices() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<DeviceId> ids;
    for (const auto& [id, device] : impl_->devices) {
        ids.push_back(id);
    }
    return ids;
}

// Maps the module, finds its entry point, notes what the process already holds, publishes the
// module in the host and then calls the entry on a framework thread. Failures before publication
// close the handle here; a failure of the entry itself goes through unload, which acts just when a
// module is published. A second load is refused until the first is unloaded.
NTSTATUS Host::load(const std::filesystem::path& module) {
    Impl& host = *impl_;
    {
        std::lock_guard lock(host.mutex);
        if (host.module != nullptr) {
            host.load_error = "a module is already loaded: " + host.module_name;
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror, instead of in
    // the middle of a later driver call. RTLD_LOCAL keeps the module's symbols from resolving
    // those of libraries loaded after it.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::lock_guard lock(host.mutex);
        host.load_error = "cannot load driver module " + module.string() + ": " +
                          (why != nullptr ? why : "unknown reason");
        return kStatusDllNotFound;
    }
    auto entry = reinterpret_cast<fxstub::FxDriverEntryUmFn>(dlsym(handle, fxstub::kEntrySymbol));
    if (entry == nullptr) {
        dlclose(handle);
        std::lock_guard lock(host.mutex);
        host.load_error =
            "driver module " + module.string() + " does not export " + fxstub::kEntrySymbol;
        return kStatusEntrypointNotFound;
    }
    // Taken after dlopen and before the entry call: what the module's static constructors leave
    // allocated counts as already there, while whatever the entry leaves behind is reported at
    // unload.
    host.heap_baseline = heap_serials();
    host.handle_baseline = handle_serials();
    host.threads_baseline = platform::threads::running_count();
    const std::string stem = module.stem().string();
    {
        std::lock_guard lock(host.mutex);
        // Must be set before the entry runs, because unload returns at once while module is null
        // and a failed entry would then never be cleaned up.
        host.module = handle;
        host.module_name = module.filename().string();
        host.module_version = read_module_version(handle);
        host.load_error.clear();
        // The name is the file name without its extension, cut if need be to fit the fixed array,
        // and always terminated.
        std::snprintf(host.globals.globals.DriverName, sizeof host.globals.globals.DriverName, "%s",
                      stem.c_str());
    }

    fxstub::BindInfo bind{};
    bind.Size = sizeof(bind);
    bind.ComponentName = host.options.component.c_str();
    bind.Major = host.options.major;
    bind.Minor = host.options.minor;
    // The bind structure lives on this stack frame, but the component name, table and globals it
    // points to belong to the host and outlast the call.
    bind.FunctionCount = static_cast<ULONG>(host.table.size());
    bind.FunctionTable = host.table.data();
    bind.DriverGlobals = &host.globals.globals;

    std::u16string registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    registry_path.append(stem.begin(), stem.end());
    UNICODE_STRING path{};
    path.Buffer = registry_path.data();
    // Lengths are in bytes and there is no terminator to count. The prefix is 52 characters, so a
    // stem of foo gives 55 characters and a Length of 110.
    path.Length = static_cast<USHORT>(registry_path.size() * sizeof(char16_t));
    path.MaximumLength = path.Length;

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    host.threads.run([&] { status = entry(&bind, nullptr, &g_driver_object, &path); });
    if (!NT_SUCCESS(status)) {
        const std::string why = "driver entry of " + module.filename().string() +
                                " failed with status " + status_text(status);
        // The lock comes after this call because unload takes the host mutex itself, and the
        // message is built before it from what the entry returned.
        unload();
        std::lock_guard lock(host.mutex);
        host.load_error = why;
    }
    return status;
}

namespace {

// The address range a loaded module's segments occupy, found from a handle
// returned by dlopen.
struct CodeRange {
    const char* begin = nullptr;
    const char* end = nullptr;
};

// Finds the module among all loaded objects by its load base, then takes the lowest start and
// highest end of its PT_LOAD segments, gaps included. Segments at offsets 0 (size 0x1000) and
// 0x3000 (size 0x500) give base to base + 0x3500, end exclusive. A null handle or a failed dlinfo
// gives an empty range, which the caller must check for.
CodeRange module_range(void* module) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    struct Search {
        ElfW(Addr) base;
        CodeRange range;
    } search{map->l_addr, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& wanted = *static_cast<Search*>(data);
            // Returning 0 moves dl_iterate_phdr on to the next object; the 1 after the segment
            // loop stops it once the module has been measured.
            if (info->dlpi_addr != wanted.base) {
                return 0;
            }
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) {
                    continue;
                }
                const char* first =
                    reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
                const char* last = first + segment.p_memsz;
                if (wanted.range.begin == nullptr || first < wanted.range.begin) {
                    wanted.range.begin = first;
                }
                if (last > wanted.range.end) {
                    wanted.range.end = last;
                }
            }
            return 1;
        },
        &search);
    return search.range;
}

} // namespace

// Undoes a load from the outside in: devices first, then the driver's unload callback, the
// driver's object tree and objects without a parent. The leak checks come after all that, so that
// they see what the driver failed to release and not what was still to be deleted. Without a
// module it does nothing, which makes a repeated call, such as the destructor's, harmless.
void Host::unload() {
    Impl& host = *impl_;
    {
        std::lock_guard lock(host.mutex);
        if (host.module == nullptr) {
            return;
        }
    }
    for (auto id : devices()) {
        remove_device(id);
    }
    std::uintptr_t driver = 0;
    PFN_WDF_DRIVER_UNLOAD unload_callback = nullptr;
    std::string where;
    {
        std::lock_guard lock(host.mutex);
        driver = host.driver.load();
        where = "unload of " + host.module_name;
        // The callback is copied out under the lock and run after the lock is released, so that
        // driver code does not run with the host mutex held. If no driver object is live, it stays
        // null and the call is skipped.
        if (auto found = host.handles.live(driver); found != nullptr) {
            unload_callback = static_cast<FxDriver&>(*found).config.EvtDriverUnload;
        }
    }
    if (unload_callback != nullptr) {
        host.threads.run([&] { unload_callback(reinterpret_cast<WDFDRIVER>(driver)); });
    }
    if (driver != 0) {
        std::vector<std::shared_ptr<FxObject>> alive;
        host.threads.run([&] { alive = host.delete_tree(driver); });
        std::lock_guard lock(host.mutex);
        for (const auto& object : alive) {
            // The driver object is deleted here by the framework itself, so it is no leak; the
            // other objects that delete_tree hands back are.
            if (object->handle != driver) {
                verifier::report(FindingKind::object_left_at_unload, host.describe(*object), where);
            }
        }
    }
    // Whatever is left has no parent (a memory object whose request went).
    const std::vector<std::shared_ptr<FxObject>> orphans = host.handles.live_objects();
    // Walks a snapshot that holds references, since each delete_tree changes the table. The host
    // lock covers the report and is released before the deletion.
    for (const auto& object : orphans) {
        {
            std::lock_guard lock(host.mutex);
            verifier::report(FindingKind::object_left_at_unload, host.describe(*object), where);
        }
        host.delete_tree(object->handle);
    }

    for (const auto& handle : platform::handles::open_handles()) {
        if (host.handle_baseline.count(handle.serial) == 0) {
            verifier::report(
                FindingKind::handle_left_at_unload,
                handle.kind + " handle #" + std::to_string(handle.serial) + " still open", where);
        }
    }
    for (const auto& block : platform::heap::outstanding()) {
        if (host.heap_baseline.count(block.serial) == 0) {
            verifier::report(FindingKind::heap_block_left_at_unload,
                             "heap block #" + std::to_string(block.serial) + " of " +
                                 std::to_string(block.size) + " bytes still allocated",
                             where);
        }
    }
    bool threads_left = false;
    // Threads are compared by number, not by serial: 2 at load and 3 now reports one thread. The
    // flag also decides below whether the module may be unmapped.
    if (const auto running = platform::threads::running_count(); running > host.threads_baseline) {
        threads_left = true;
        verifier::report(FindingKind::thread_left_at_unload,
                         std::to_string(running - host.threads_baseline) +
                             " thread(s) of the driver still running",
                         where);
    }

    void* module = nullptr;
    {
        std::lock_guard lock(host.mutex);
        // Clears the host's pointers to the driver before its code is unmapped. From here loaded()
        // is false and a new load is accepted.
        module = host.module;
        host.module = nullptr;
        host.driver.store(0);
        host.driver_record.store(nullptr, std::memory_order_release);
        host.globals.globals.Driver = nullptr;
    }
    // A thread of the driver still running would return into unmapped code;
    // the module stays mapped for the rest of the process instead.
    if (!threads_left) {
        // The driver never unregisters its trace provider; as when its process
        // ends, the tracing service drops the registration with the code, so a
        // logger that outlives the module never calls into unmapped memory.
        const CodeRange range = module_range(module);
        // The range has to be worked out before dlclose, while the handle still leads to the
        // module's link map, and the registrations dropped before the code they point into goes.
        if (range.begin != nullptr) {
            etw::forget_registrations(range.begin, range.end);
        }
        dlclose(module);
    }
}

// Checks the setup, seeds the registry, opens the lower device, publishes the record and then runs
// the driver's device-add callback. Until the record is published a failure just returns, as
// nothing is left open; after that, it must go through tear_down. A failed add returns device id
// 0.
AddResult Host::add_device(const DeviceSetup& setup) {
    Impl& host = *impl_;
    if (setup.lower == nullptr || setup.instance_id.empty()) {
        return AddResult{STATUS_INVALID_PARAMETER, 0};
    }
    PFN_WDF_DRIVER_DEVICE_ADD device_add = nullptr;
    std::uintptr_t driver = 0;
    auto record = std::make_shared<DeviceRecord>();
    {
        std::lock_guard lock(host.mutex);
        if (auto found = host.handles.live(host.driver.load()); found != nullptr) {
            device_add = static_cast<FxDriver&>(*found).config.EvtDriverDeviceAdd;
            driver = host.driver.load();
        }
        if (device_add == nullptr) {
            return AddResult{STATUS_INVALID_DEVICE_STATE, 0};
        }
        // A device stays in this map until the very end of tear_down, so the same instance can be
        // added again only once its removal is complete.
        for (const auto& [id, device] : host.devices) {
            if (names::equal(device->setup.instance_id, setup.instance_id)) {
                return AddResult{STATUS_INVALID_PARAMETER, 0};
            }
        }
        record->id = host.next_device++;
        // Ids are spread over ranges 1 to 63, leaving 0 to the driver: id 1 gets range 1, id 63
        // gets range 63, and id 64 shares range 1 with id 1.
        record->handle_range = HandleTable::range_of_device(record->id);
    }
    record->setup = setup;
    try {
        const std::string hardware = hardware_key_path(setup.instance_id);
        host.registry.create_key(hardware);
        for (const auto& seed : setup.registry) {
            // A seed without a subkey goes into the hardware key itself; one with subkey S goes
            // into S beneath it, created first.
            const std::string key = seed.subkey.empty() ? hardware : hardware + "\\" + seed.subkey;
            host.registry.create_key(key);
            host.registry.set(key, seed.name, seed.value);
        }
    } catch (const std::exception&) {
        return AddResult{STATUS_OBJECT_NAME_INVALID, 0};
    }
    record->stack_file = next_file_id();
    NTSTATUS status = setup.lower->open(record->stack_file);
    if (!NT_SUCCESS(status)) {
        return AddResult{status, 0};
    }
    // Tells tear_down that it has this open to close.
    record->stack_file_open = true;
    record->init = WDFDEVICE_INIT{kDeviceInitMagic, &host, record->id, false};
    {
        std::lock_guard lock(host.mutex);
        // Listed before the callback runs, so the device can be found by id during it. The send
        // history is shared with a second map that outlives the device's entry here.
        host.devices[record->id] = record;
        host.sends[record->id] = record->history;
        record->present.store(true);
    }

    host.threads.run(
        [&] { status = device_add(reinterpret_cast<WDFDRIVER>(driver), &record->init); });
    record->init.magic = 0; // a device-init is good for its device add only

    bool created = false;
    {
        std::lock_guard lock(*record->lock);
        created = record->object != 0;
    }
    // Success without a device object is turned into a failure, so that the teardown below also
    // removes this device.
    if (NT_SUCCESS(status) && !created) {
        verifier::report(FindingKind::misuse,
                         "device add succeeded without creating a device object",
                         host.describe_device(*record));
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) {
        host.tear_down(record);
        return AddResult{status, 0};
    }
    {
        std::lock_guard lock(*record->lock);
        // Until this is set open_interface passes the device over, so an interface registered
        // during device add cannot be opened before the add has succeeded.
        record->started = true;
    }
    return AddResult{status, record->id};
}

// The removing flag is tested and set under the device's lock, so of two callers one does the
// teardown and the other gets false, possibly before the teardown has finished. Locks are taken
// host first, then device, as in open_interface; both are released before tear_down, which takes
// them itself.
bool Host::remove_device(DeviceId id) {
    std::shared_ptr<DeviceRecord> record;
    {
        std::lock_guard lock(impl_->mutex);
        auto found = impl_->devices.find(id);
        if (found == impl_->devices.end()) {
            return false;
        }
        std::lock_guard device_lock(*found->second->lock);
        if (found->second->removing) {
            return false;
        }
        record = found->second;
        record->removing = true;
    }
    impl_->tear_down(record);
    return true;
}

// Stops new work, drains what is running, cancels what is queued, closes the opens, deletes the
// device's objects and reports what the driver left. Reached from remove_device and from a failed
// add_device, where the device may have no object or queue. Must be called with neither the host's
// nor the device's lock held.
void Host::Impl::tear_down(const std::shared_ptr<DeviceRecord>& device) {
    const std::string where = "removal of " + describe_device(*device);
    {
        std::lock_guard lock(*device->lock);
        // Already set when coming from remove_device; a failed add_device relies on it being set
        // here.
        device->removing = true;
    }
    // Queue callbacks already running finish first.
    {
        auto world = platform::lock_world();
        while (device->dispatching != 0) {
            platform::block(world, device->dispatch_done, std::nullopt);
        }
    }
    // Requests a sequential queue still holds back never reach the driver.
    std::vector<std::shared_ptr<AboveIo>> purged;
    {
        std::lock_guard lock(*device->lock);
        if (auto found = handles.live(device->default_queue); found != nullptr) {
            auto& queue = static_cast<FxQueue&>(*found);
            // Requests are taken out of owned_requests here so that the check at the end does not
            // report them as the driver's unfinished work or finish them twice. They are collected
            // first and finished after the device's lock is released.
            for (auto handle : queue.waiting) {
                if (auto owned = device->owned_requests.find(handle);
                    owned != device->owned_requests.end()) {
                    purged.push_back(owned->second);
                    device->owned_requests.erase(owned);
                    handles.retire(
                        handle, tombstone_saying(ObjectKind::request, false, "a queued request"));
                }
            }
            queue.waiting.clear();
        }
    }
    for (const auto& above : purged) {
        finish_above(*above, STATUS_CANCELLED, 0);
    }

    // Applications lose the device: their opens are closed below, which
    // completes whatever of theirs the lower device still holds.
    std::vector<FileId> app_files;
    {
        std::lock_guard lock(mutex);
        for (auto& [handle, open] : apps) {
            // The flag is set under the host lock and decides who closes the file: close_interface
            // skips its own close once it sees it. The application's handle stays in the map, so
            // later controls on it get STATUS_DELETE_PENDING until it is closed.
            if (open.device == device->id && !open.lower_closed) {
                open.lower_closed = true;
                app_files.push_back(open.file);
            }
        }
        interfaces.erase(
            std::remove_if(interfaces.begin(), interfaces.end(),
                           [&](const InterfaceRecord& i) { return i.device == device->id; }),
            interfaces.end());
    }
    for (auto file : app_files) {
        device->setup.lower->close(file);
    }

    std::uintptr_t object = 0;
    {
        std::lock_guard lock(*device->lock);
        object = device->object;
    }
    std::vector<std::shared_ptr<FxObject>> alive;
    // Zero when device add failed before creating an object; there is then no tree to delete.
    if (object != 0) {
        threads.run([&] { alive = delete_tree(object); });
    }
    // The stack's own open is kept until the driver's objects have been deleted, then closed
    // before the wait below, which counts on the opens being closed.
    if (device->stack_file_open) {
        device->stack_file_open = false;
        device->setup.lower->close(device->stack_file);
    }

    // Every request sent down this stack has come back by now (its opens
    // are closed); let the last completion routines run.
    {
        auto state = platform::lock_state(device->returns.mutex);
        while (device->returns.count != 0) {
            platform::block(state, device->returns.done, std::nullopt);
        }
    }

    // What the driver should have finished before its device went.
    std::map<std::uintptr_t, std::shared_ptr<AboveIo>> owned;
    {
        std::lock_guard lock(*device->lock);
        owned.swap(device->owned_requests);
        for (const auto& leftover : alive) {
            // Memory, keys and requests with no sender above are the driver's to delete. A request
            // that came from above is left to the loop over owned requests, so it is not reported
            // twice; queues and other kinds are not reported.
            const bool driver_owned = leftover->kind == ObjectKind::memory ||
                                      leftover->kind == ObjectKind::key ||
                                      (leftover->kind == ObjectKind::request &&
                                       !static_cast<FxRequest&>(*leftover).above);
            if (driver_owned) {
                verifier::report(FindingKind::object_left_at_removal, describe(*leftover), where);
            }
        }
    }
    for (const auto& [handle, above] : owned) {
        const auto found = handles.live(handle);
        // Described before retire, which replaces the object with a tombstone; the same words go
        // into the finding and the tombstone.
        const std::string what = found != nullptr ? describe(*found) : "a request";
        verifier::report(FindingKind::request_never_completed,
                         what + " presented by the queue was never completed", where);
        retire(handle, true, what);
        finish_above(*above, STATUS_CANCELLED, 0);
    }
    std::lock_guard lock(mutex);
    // Last, so that until now the instance id stays taken and a second remove_device finds the
    // removing flag.
    devices.erase(device->id);
    device->present.store(false);
}

// Sends on the stack's own open, as a driver layered above would, with an output buffer of the
// requested size filled with zeros. The shared pointer keeps the record alive after the host lock
// is dropped, even if the device is removed meanwhile.
IoResult Host::send_from_above(DeviceId id, const AboveRequest& request) {
    std::shared_ptr<DeviceRecord> device;
    {
        std::lock_guard lock(impl_->mutex);
        auto found = impl_->devices.find(id);
        if (found == impl_->devices.end()) {
            return IoResult{STATUS_NO_SUCH_DEVICE, 0, {}};
        }
        device = found->second;
    }
    auto above = std::make_shared<AboveIo>();
    above->type = request.type;
    above->ioctl_code = request.ioctl_code;
    above->input = request.input;
    above->output.assign(request.output_size, 0);
    above->file = device->stack_file;
    above->origin = "request from above on " + impl_->describe_device(*device);
    return impl_->send_above(device, std::move(above));
}

IoResult Host::send_from_above(DeviceId id, ULONG ioctl_code, std::span<const std::uint8_t> input,
                               std::size_t output_size) {
    AboveRequest request;
    request.ioctl_code = ioctl_code;
    request.input.assign(input.begin(), input.end());
    request.output_size = output_size;
    return send_from_above(id, request);
}

// The index counts just the interfaces that can be opened now: with three of the class, the first
// on a device being removed, index 0 opens the second. The lower device is opened with no lock
// held, so the device's state has to be checked again before the handle is recorded.
Host::OpenResult Host::open_interface(const GUID& interface_class, std::size_t index) {
    std::shared_ptr<DeviceRecord> device;
    {
        std::lock_guard lock(impl_->mutex);
        std::size_t seen = 0;
        for (const auto& entry : impl_->interfaces) {
            if (!IsEqualGUID(entry.guid, interface_class)) {
                continue;
            }
            auto found = impl_->devices.find(entry.device);
            if (found == impl_->devices.end()) {
                continue;
            }
            {
                std::lock_guard device_lock(*found->second->lock);
                if (!found->second->started || found->second->removing) {
                    continue;
                }
            }
            if (seen++ == index) {
                device = found->second;
                break;
            }
        }
    }
    if (device == nullptr) {
        return OpenResult{STATUS_OBJECT_NAME_NOT_FOUND, 0};
    }
    const FileId file = next_file_id();
    NTSTATUS status = device->setup.lower->open(file);
    if (!NT_SUCCESS(status)) {
        return OpenResult{status, 0};
    }
    {
        std::lock_guard lock(impl_->mutex);
        std::lock_guard device_lock(*device->lock);
        // tear_down sets removing before it sweeps the apps map, and this check and the insertion
        // share one hold of the host lock. So either the sweep finds the new entry and closes its
        // file, or removing is seen here and the file is closed below.
        if (!device->removing) {
            impl_->apps[impl_->next_app] = AppOpen{device->id, file, false};
            return OpenResult{STATUS_SUCCESS, impl_->next_app++};
        }
    }
    // The device left while it was being opened.
    device->setup.lower->close(file);
    return OpenResult{STATUS_DELETE_PENDING, 0};
}

// Counts by class alone, including devices not yet started or on their way out, so open_interface
// may find fewer than this.
std::size_t Host::interface_count(const GUID& interface_class) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(
        impl_->interfaces.begin(), impl_->interfaces.end(),
        [&](const InterfaceRecord& entry) { return IsEqualGUID(entry.guid, interface_class); }));
}

IoResult Host::device_control(AppHandle handle, ULONG ioctl_code,
                              std::span<const std::uint8_t> input, std::size_t output_size) {
    const std::vector<std::uint8_t> output(output_size, 0);
    return device_control(handle, ioctl_code, input, output);
}

// The output span is copied in as the buffer's starting contents and is not written to; results
// come back in the IoResult. An unknown handle gives STATUS_INVALID_HANDLE, while a handle whose
// device has left gives STATUS_DELETE_PENDING. The request carries the application's own file, not
// the stack's.
IoResult Host::device_control(AppHandle handle, ULONG ioctl_code,
                              std::span<const std::uint8_t> input,
                              std::span<const std::uint8_t> output) {
    std::shared_ptr<DeviceRecord> device;
    FileId file = 0;
    {
        std::lock_guard lock(impl_->mutex);
        auto open = impl_->apps.find(handle);
        if (open == impl_->apps.end()) {
            return IoResult{STATUS_INVALID_HANDLE, 0, {}};
        }
        if (open->second.lower_closed) {
            return IoResult{STATUS_DELETE_PENDING, 0, {}};
        }
        auto found = impl_->devices.find(open->second.device);
        if (found == impl_->devices.end()) {
            return IoResult{STATUS_DELETE_PENDING, 0, {}};
        }
        device = found->second;
        file = open->second.file;
    }
    auto above = std::make_shared<AboveIo>();
    above->type = IoType::device_control;
    above->ioctl_code = ioctl_code;
    above->input.assign(input.begin(), input.end());
    above->output.assign(output.begin(), output.end());
    above->file = file;
    above->origin = "application device control on " + impl_->describe_device(*device);
    return impl_->send_above(device, std::move(above));
}

bool Host::close_interface(AppHandle handle) {
    std::shared_ptr<DeviceRecord> device;
    AppOpen open{};
    {
        std::lock_guard lock(impl_->mutex);
        auto found = impl_->apps.find(handle);
        if (found == impl_->apps.end()) {
            return false;
        }
        // Copied before the erase, which invalidates the iterator. With the entry gone, a second
        // close of the same handle returns false.
        open = found->second;
        impl_->apps.erase(found);
        if (!open.lower_closed) {
            if (auto d = impl_->devices.find(open.device); d != impl_->devices.end()) {
                device = d->second;
            }
        }
    }
    // Null when tear_down has already claimed the close or the device is gone; the handle still
    // counts as closed. The lower device is called outside the host lock.
    if (device != nullptr) {
        device->setup.lower->close(open.file);
    }
    return true;
}

} // namespace hidcfu::wdf
