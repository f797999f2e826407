// Inside the framework host: the objects the driver holds handles to, the
// devices and their stacks, and the host record the function table reaches
// through the driver globals. Private to platform/wdf.
//
// Locking, outermost first; none is held while driver code or a lower device
// is called:
//   1. Host::Impl::mutex: the devices, the interfaces, the application opens
//      and the module. No framework call of an exchange takes it.
//   2. The driver's object lock: the driver object and what hangs off it that
//      belongs to no device (its own keys and memory), and the driver's list
//      of children.
//   3. A device's object lock (DeviceRecord::lock): the device's record and
//      every object of that device, requests the driver creates for its
//      targets included. Only a deletion of a driver's object holds several
//      device locks at once (the driver's lock first, then each device's it
//      meets); nothing else holds two.
//   4. Leaves, never held while taking another: the handle table's slot
//      locks, the stripes of the driver's children, a request's state (IoRequest), a device's send
//      history, the memory books, the world lock and the wait locks.
// An object's `lock` is one of 2 or 3 and guards its fields and its list of
// children; a child takes its parent's lock, except that what hangs straight
// off the driver may take its device's. An edit that crosses from such an
// object to the driver's list takes the two locks one after the other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <wdf.h>

#include "platform/wdf/framework_threads.h"
#include "platform/wdf/handle_table.h"
#include "platform/wdf/host.h"
#include "platform/wdf/lower_device.h"
#include "platform/wdf/object_lock.h"
#include "platform/wdf/registry.h"
#include "platform/win32/clock.h"

inline constexpr std::uint64_t kDeviceInitMagic = 0x494e4954'44455649ull;

// The record behind a PWDFDEVICE_INIT; the driver sees only the pointer.
struct WDFDEVICE_INIT {
    std::uint64_t magic;
    hidcfu::wdf::Host::Impl* host;
    hidcfu::wdf::DeviceId device;
    bool filter;
};

namespace hidcfu::wdf {

struct DeviceRecord;

struct FxObject {
    ObjectKind kind;
    // The lock over this object's fields and children: its device's, or the
    // driver's. Fixed when the object is made.
    std::shared_ptr<ObjectLock> lock;
    std::uintptr_t handle = 0;
    std::uint64_t serial = 0;
    // The handle table's own reference while the handle is live; the table
    // sets and clears it under its slot's lock.
    std::shared_ptr<FxObject> self;
    std::uintptr_t parent = 0; // 0 for the driver
    std::vector<std::uintptr_t> children;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    // One typed context at most, as the driver asks for them.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO context_type = nullptr;
    std::unique_ptr<std::uint64_t[]> context; // zero-filled, 8-byte aligned
    bool deleting = false;                    // a deletion has taken it over
    bool released = false;                    // the driver deleted it (during that deletion)

    explicit FxObject(ObjectKind k) : kind(k) {}
    virtual ~FxObject() = default;
};

struct FxDriver : FxObject {
    FxDriver() : FxObject(ObjectKind::driver) {}
    WDF_DRIVER_CONFIG config{};
    // What hangs straight off the driver (every device's requests among it)
    // comes and goes on every exchange of every device, so the driver's list
    // of children is split into a stripe per range of handles, each with a
    // leaf lock of its own, instead of its `children` under its lock: a
    // device's requests then touch only its own stripe. A stripe is closed
    // once the driver's deletion has taken it.
    struct alignas(64) ChildStripe {
        ObjectLock mutex;
        std::vector<std::uintptr_t> handles;
        bool closed = false;
    };
    std::array<ChildStripe, HandleTable::kRanges> child_stripes;
    ChildStripe& stripe_of(std::uintptr_t child) {
        return child_stripes[HandleTable::range_of(child)];
    }
};

// A device object knows its record directly, and so does whatever works on
// its stack (its queues and targets): no search over the devices.
struct FxDevice : FxObject {
    FxDevice() : FxObject(ObjectKind::device) {}
    std::weak_ptr<DeviceRecord> record;
};

struct FxQueue : FxObject {
    FxQueue() : FxObject(ObjectKind::queue) {}
    WDF_IO_QUEUE_CONFIG config{};
    std::uintptr_t device = 0;
    std::weak_ptr<DeviceRecord> record;
    // Sequential dispatch: one request with the driver at a time, the rest
    // waiting in arrival order.
    bool busy = false;
    std::deque<std::uintptr_t> waiting;
};

struct FxMemory : FxObject {
    FxMemory() : FxObject(ObjectKind::memory) {}
    // Shared with every request that carries it down, so a lower device never
    // writes into freed memory even when the driver deletes it too early.
    std::shared_ptr<std::vector<std::uint8_t>> buffer;
    POOL_TYPE pool = NonPagedPoolNx;
    ULONG tag = 0;
};

struct FxKey : FxObject {
    FxKey() : FxObject(ObjectKind::key) {}
    std::string path;
    ACCESS_MASK access = 0;
};

struct FxIoTarget : FxObject {
    FxIoTarget() : FxObject(ObjectKind::io_target) {}
    std::uintptr_t device = 0;
    std::weak_ptr<DeviceRecord> record;
    bool is_default = false;
    bool open = false;
    FileId file = 0;
};

// A request from above: the buffers of the sender and how it ended. The
// sender waits on `done` under the world lock.
struct AboveIo {
    IoType type = IoType::device_control;
    ULONG ioctl_code = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    FileId file = 0;
    std::string origin;
    // Guarded by the world lock.
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    platform::WaitList waiters;
};

struct FxRequest : FxObject {
    FxRequest() : FxObject(ObjectKind::request) {}
    // Presented by a queue (from above) or created by the driver.
    std::shared_ptr<AboveIo> above;
    std::uintptr_t device = 0;          // the device whose queue presented it
    std::uintptr_t queue = 0;           // the queue that presented it
    std::weak_ptr<DeviceRecord> record; // that device's record
    // A driver-created request as formatted for a read.
    bool formatted = false;
    std::uintptr_t format_target = 0;
    std::shared_ptr<FxMemory> read_memory;
    std::size_t read_offset = 0;
    std::size_t read_length = 0;
    std::uintptr_t read_memory_handle = 0;
    // Sending.
    std::shared_ptr<IoRequest> in_flight;
    std::uintptr_t sent_target = 0;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT routine_context = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

struct InterfaceRecord {
    DeviceId device;
    GUID guid;
    std::u16string reference;
};

struct AppOpen {
    DeviceId device;
    FileId file;
    bool lower_closed = false; // the device left and closed it below
};

// A device's last sends (Host::sends): outlives the device record.
struct SendHistory {
    ObjectLock mutex;
    std::deque<SendRecord> sends;
};

struct DeviceRecord {
    DeviceId id = 0;
    DeviceSetup setup;
    // Guards what follows and every object of the device.
    std::shared_ptr<ObjectLock> lock = std::make_shared<ObjectLock>();
    // Whether the host still lists the device (between its arrival and the
    // end of its removal); set under Host::Impl::mutex.
    std::atomic<bool> present{false};
    std::shared_ptr<SendHistory> history = std::make_shared<SendHistory>();
    // Requests sent down its stack so far, numbering each for findings; a
    // count of its own, as one for the process was written by every device.
    std::atomic<std::uint64_t> requests_sent{0};
    // The range of the handle table its objects are issued from.
    std::uint32_t handle_range = 0;
    std::uintptr_t object = 0; // the WDFDEVICE, once created
    std::uintptr_t default_queue = 0;
    std::uintptr_t default_target = 0;
    bool filter = false;
    bool started = false;  // device add succeeded
    bool removing = false; // no new requests from above
    FileId stack_file = 0;
    bool stack_file_open = false;
    // Requests presented to the driver and not yet completed or handed down.
    std::map<std::uintptr_t, std::shared_ptr<AboveIo>> owned_requests;
    // Queue callbacks running right now; guarded by the world lock.
    int dispatching = 0;
    platform::WaitList dispatch_done;
    // Requests sent down this stack whose return (completion routine) has not
    // run yet; under a lock of the device's own, on a line of its own, since
    // every read of every device counts itself in and out.
    struct alignas(64) PendingReturns {
        std::mutex mutex;
        int count = 0;
        platform::WaitList done;
    };
    PendingReturns returns;
    // The device-init of its device add; valid only while device add runs.
    WDFDEVICE_INIT init{};
};

// Where a device's object that the driver hangs elsewhere lives: its
// device's lock and range of handles.
struct ObjectHome {
    std::shared_ptr<ObjectLock> lock;
    std::uint32_t handle_range = 0;
};

struct Host::Impl {
    explicit Impl(HostOptions opts);

    HostOptions options;
    Registry registry;
    FrameworkThreads threads;
    // The driver globals handed to the module; the host is found from them.
    struct Globals {
        WDF_DRIVER_GLOBALS globals;
        Impl* host;
    } globals{};
    std::vector<WDFFUNC> table;

    // Module.
    void* module = nullptr;
    std::string load_error;
    std::string module_name;
    std::string module_version;
    // The driver object (0 before the driver creates it and after unload).
    std::atomic<std::uintptr_t> driver{0};
    // The object behind `driver` while it is set; the records stay owned here
    // until the host goes, so a device that read the pointer never outlives it.
    std::atomic<FxDriver*> driver_record{nullptr};
    std::vector<std::shared_ptr<FxDriver>> driver_records; // written by driver entry only
    // The lock of the driver's objects.
    std::shared_ptr<ObjectLock> driver_lock = std::make_shared<ObjectLock>();
    // What the process held when the module was loaded, so that unload
    // reports only what this load left behind.
    std::set<std::uint64_t> heap_baseline;
    std::set<std::uint64_t> handle_baseline;
    std::size_t threads_baseline = 0;

    // Every handle the driver was given, live or deleted.
    HandleTable handles;
    // The tombstone of an object as it is when it goes.
    static Tombstone tombstone_of(const FxObject& object, bool completed_request);
    static Tombstone tombstone_saying(ObjectKind kind, bool completed_request, std::string words);
    // What a tombstone stood for, as describe() said it while it lived.
    static std::string describe(std::uintptr_t handle, const Tombstone& tombstone);

    mutable std::mutex mutex;
    // Everything below is guarded by mutex.
    std::map<DeviceId, std::shared_ptr<DeviceRecord>> devices;
    std::vector<InterfaceRecord> interfaces;
    std::map<AppHandle, AppOpen> apps;
    DeviceId next_device = 1;
    AppHandle next_app = 1;
    // The last memory objects the driver created (Host::memory_created), a
    // book for each range of handles under a leaf lock of its own: every
    // exchange of every device adds to it.
    struct alignas(64) MemoryBook {
        mutable ObjectLock mutex;
        std::deque<MemoryRecord> records;
    };
    std::array<MemoryBook, HandleTable::kRanges> memory_books;
    // Per device, its last sends (Host::sends); outlives the device record.
    std::map<DeviceId, std::shared_ptr<SendHistory>> sends;
    // Notes a send the framework passes down, in the device's history.
    void note_send(const DeviceRecord& device, const char* op, IoType type, ULONG ioctl_code,
                   const WDF_REQUEST_SEND_OPTIONS* given);

    // ---- objects (object.cpp) ----
    // Adds an object under a parent (0: none) with the attributes' callbacks
    // and context. Fails with STATUS_INVALID_PARAMETER on bad attributes.
    // The object takes the home's lock and range if given, else its parent's,
    // else the driver's.
    NTSTATUS insert(std::shared_ptr<FxObject> object, std::uintptr_t parent,
                    PWDF_OBJECT_ATTRIBUTES attributes, ObjectHome home = {});
    // The live object behind a handle, of the wanted kind; reports to the
    // verifier (as operation `op`) and gives null when there is none.
    std::shared_ptr<FxObject> find(WDFOBJECT handle, std::optional<ObjectKind> kind,
                                   const char* op);
    template <class T> std::shared_ptr<T> find_as(void* handle, ObjectKind kind, const char* op) {
        return std::static_pointer_cast<T>(find(static_cast<WDFOBJECT>(handle), kind, op));
    }
    // Deletes an object and its children: cleanup callbacks children first
    // (on the calling thread), then every object leaves the table, then
    // destroy callbacks. Returns the objects of the subtree that were alive
    // when deletion began, for leak books. `by_driver`: the driver itself
    // deletes or closes the object; if a deletion of its parent has taken it
    // over meanwhile, that deletion finishes it and the driver has let go.
    std::vector<std::shared_ptr<FxObject>> delete_tree(std::uintptr_t handle,
                                                       bool by_driver = false);
    // Turns a handle into a tombstone without touching its children (a
    // completed request, a request handed down for good). Without words of
    // its own, it is described as the object was.
    void retire(std::uintptr_t handle, bool completed_request,
                std::optional<std::string> words = std::nullopt);
    std::string describe(const FxObject& object) const; // caller holds the object's lock
    std::string describe_device(const DeviceRecord& device) const;

    // ---- requests (request.cpp) ----
    // Completes a request from above for the sender.
    static void finish_above(AboveIo& above, NTSTATUS status, ULONG_PTR information);
    // Hands a request to the driver's queue callback on a framework thread.
    // Caller holds the device's lock.
    void present_locked(const std::shared_ptr<DeviceRecord>& device, const FxQueue& queue,
                        std::uintptr_t request, const std::shared_ptr<AboveIo>& above);
    // A presented request has left the driver (completed or handed down for
    // good): a sequential queue presents its next one.
    void release_queue(std::uintptr_t request);
    // Sends a request from above into a device's stack and waits.
    IoResult send_above(const std::shared_ptr<DeviceRecord>& device,
                        std::shared_ptr<AboveIo> above);
    // Deletes a device object and everything under it on a framework thread,
    // closes its stack below and keeps the removal books.
    void tear_down(const std::shared_ptr<DeviceRecord>& device);
    // The device record of a device object, or of the device a queue or
    // target works on, while the device is present.
    static std::shared_ptr<DeviceRecord> device_of(const FxObject& object);
    // The driver object (0 before the driver creates it): the parent of what
    // the driver creates without a parent of its own.
    std::uintptr_t driver_object() const { return driver.load(); }
    // The driver object when `handle` names it, found without the handle
    // table: every device parents its requests to it, and looking it up there
    // made every device write the same lock word and reference count on
    // each request it made and deleted.
    FxDriver* driver_named(std::uintptr_t handle) const {
        FxDriver* const record = driver_record.load(std::memory_order_acquire);
        return record != nullptr && record->handle == handle ? record : nullptr;
    }
};

// A new open's id, unique in the process.
FileId next_file_id();

// The platform deadline of send options, or nullopt for none. Negative
// time-outs are relative, positive ones absolute, both in 100 ns units; 0
// means none.
std::optional<platform::Nanos> deadline_of(const WDF_REQUEST_SEND_OPTIONS* options);

// What a synchronous sender waits on; its completion handler sets `done`.
// A lock of its own rather than the world's: every device's every send
// waits, and on one lock they all wrote the same line.
struct SyncWait {
    std::mutex mutex;
    platform::WaitList waiters; // guarded by mutex
    bool done = false;          // guarded by mutex
};
// Waits for a request sent down; at the deadline cancels it and waits for the
// lower device to give it back. True when the deadline ended it.
bool wait_sent(const std::shared_ptr<IoRequest>& io, SyncWait& wait,
               std::optional<platform::Nanos> deadline);

// The function table entries, in WDFFUNCENUM order (functions.cpp).
std::vector<WDFFUNC> make_function_table();
// The host behind driver globals; null (and a verifier finding) for globals
// no live host handed out.
Host::Impl* host_of(PWDF_DRIVER_GLOBALS globals, const char* op);

// What most framework operations look up first: the host behind the globals
// and the object a handle names. `status` is STATUS_INVALID_PARAMETER without
// a host and STATUS_INVALID_HANDLE without the object (each after its
// verifier finding), so an operation returns it as it stands.
template <class T> struct HostAndObject {
    Host::Impl* host = nullptr;
    std::shared_ptr<T> object;
    NTSTATUS status = STATUS_SUCCESS;
};
template <class T>
HostAndObject<T> host_and_object(PWDF_DRIVER_GLOBALS globals, void* handle,
                                 std::optional<ObjectKind> kind, const char* op) {
    HostAndObject<T> found;
    found.host = host_of(globals, op);
    if (found.host == nullptr) {
        found.status = STATUS_INVALID_PARAMETER;
        return found;
    }
    found.object =
        std::static_pointer_cast<T>(found.host->find(static_cast<WDFOBJECT>(handle), kind, op));
    if (found.object == nullptr) {
        found.status = STATUS_INVALID_HANDLE;
    }
    return found;
}
void register_live_globals(const void* globals);
void unregister_live_globals(const void* globals);

} // namespace hidcfu::wdf
