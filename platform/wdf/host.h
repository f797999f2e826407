// The framework host: what sim/, tools/ and tests use to play the operating
// system and the framework around one driver module.
//
// One Host per run. It owns the function table the module binds to, the
// driver globals, the registry tree, the framework threads and every
// framework object the driver creates. It loads the module by path, brings
// devices up (one stack each: the filter on top of a LowerDevice), lets
// applications and the stack above send requests, removes devices and
// unloads the module, keeping the verifier's books on the way (findings go to
// platform/wdf/verifier.h; a run checks them there).
//
// Every call below is made from a thread outside the framework's pool (a
// test's main thread, a session thread), never from a driver callback, and
// blocks in platform time until the framework is done with it. Calls on one
// Host may come from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <guiddef.h>
#include <windows.h>

#include "platform/wdf/lower_device.h"
#include "platform/wdf/registry.h"

namespace hidcfu::wdf {

// Load failures of a module, with the values the system gives them.
inline constexpr NTSTATUS kStatusDllNotFound = static_cast<NTSTATUS>(0xC0000135u);
inline constexpr NTSTATUS kStatusEntrypointNotFound = static_cast<NTSTATUS>(0xC0000139u);

// Names a device of this host; 0 is never handed out.
using DeviceId = std::uint64_t;
// Names an application's open of a device interface; 0 is never handed out.
using AppHandle = std::uint64_t;

struct HostOptions {
    // The binding offered to the module's entry stub. Only tests change these,
    // to see a module refuse a framework it was not built for.
    std::string component = "WUDFx02000";
    ULONG major = 2;
    ULONG minor = 0;
    // Most framework threads running driver callbacks at once. Callbacks may
    // block (a cleanup joins a worker that waits for a completion routine),
    // so this is well above what blocks at once: two per device present.
    std::size_t max_framework_threads = 64;
};

// One value put into the registry before the device arrives, relative to the
// device's hardware key: subkey "" is the hardware key itself, "CFU" its
// subkey.
struct RegistrySeed {
    std::string subkey;
    std::string name;
    Registry::Value value;
};

struct DeviceSetup {
    // The device instance id ("HID\\VID_1209&PID_0006&MI_03\\7&1f2e3d&0&0000");
    // names the device's registry keys and its verifier findings. Must be
    // unique among the devices present.
    std::string instance_id;
    // The hardware id the device reports ("HID\\VID_1209&PID_0006").
    std::string hardware_id;
    // The next-lower driver of the stack; required.
    std::shared_ptr<LowerDevice> lower;
    // Written under the hardware key before device add runs.
    std::vector<RegistrySeed> registry;
};

struct AddResult {
    // The status the driver's device add returned, or the host's refusal:
    // STATUS_INVALID_PARAMETER for a DeviceSetup without a lower device or
    // instance id, or with an instance id already present;
    // STATUS_OBJECT_NAME_INVALID for registry seeds the tree refuses;
    // STATUS_INVALID_DEVICE_STATE without a loaded module and driver; the
    // lower device's status when it refuses the stack's open.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The new device on success; 0 when the add failed (the framework has
    // then already deleted the device and run its cleanup).
    DeviceId device = 0;
};

// How a request sent into a device stack from above ended.
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // The first `information` bytes of the output (read) buffer.
    std::vector<std::uint8_t> bytes;
    // The whole output buffer as the request left it, so a test can see that
    // the driver wrote nothing past what it reported.
    std::vector<std::uint8_t> output;
};

// A request from the stack above the filter, as the layer over it sends one.
struct AboveRequest {
    IoType type = IoType::device_control;
    ULONG ioctl_code = 0;
    std::vector<std::uint8_t> input;
    std::size_t output_size = 0; // device-control output or read length
};

// A memory object the driver created, as the framework recorded it.
struct MemoryRecord {
    ULONG pool_type = 0; // POOL_TYPE value
    ULONG tag = 0;
    std::size_t size = 0;
};

// One send of the driver's down a device's stack, with the options exactly as
// the driver gave them, so a test can check what a send asked for rather than
// guess it from how long the send took.
struct SendRecord {
    // "WdfIoTargetSendIoctlSynchronously" or "WdfRequestSend".
    std::string operation;
    IoType type = IoType::device_control;
    ULONG ioctl_code = 0; // 0 for a read or write
    // False when the driver passed no options record at all; flags and
    // time-out are then 0.
    bool options_given = false;
    ULONG flags = 0;      // WDF_REQUEST_SEND_OPTION_* bits
    LONGLONG timeout = 0; // as given: 100 ns units, negative relative

    bool operator==(const SendRecord&) const = default;
};

// How many sends a device keeps; older ones are dropped first.
inline constexpr std::size_t kSendHistory = 64;
// How many memory objects the host remembers for the driver and for each
// device (Host::memory_created).
inline constexpr std::size_t kMemoryHistory = 64;

class Host {
public:
    explicit Host(HostOptions options = {});
    // Removes every device still present, unloads the module if loaded and
    // stops the framework threads.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- the module --------------------------------------------------------
    // Loads a driver module (dlopen), checks it exports FxDriverEntryUm and
    // calls it on a framework thread with the binding of HostOptions, the
    // function table and the driver globals. Returns the entry's status, or:
    //   kStatusDllNotFound            the file cannot be loaded
    //   kStatusEntrypointNotFound     no FxDriverEntryUm in it
    //   STATUS_INVALID_DEVICE_STATE   a module is already loaded
    // load_error() then says why in words. A module whose entry fails is
    // unloaded again at once (with the books checked as at unload()).
    NTSTATUS load(const std::filesystem::path& module);
    std::string load_error() const;
    bool loaded() const;
    // The version the module carries (platform/wdf/module_version.h), read at
    // load; empty when it carries none.
    std::string module_version() const;
    // The framework binding offered to every module, "WUDFx02000 2.0"; a
    // module that loaded took it.
    std::string binding() const;
    // Removes every device still present, calls the driver's unload callback
    // if it set one, deletes the driver object, reports what the driver left
    // behind (framework objects, handles, heap blocks, threads) and closes the
    // module. Nothing happens without a loaded module.
    void unload();

    // ---- devices -----------------------------------------------------------
    // A device arrives: seeds its registry values, opens its stack's own file
    // on the lower device, and calls the driver's device add on a framework
    // thread with a fresh device-init.
    AddResult add_device(const DeviceSetup& setup);
    // The device leaves, in this order: new requests from above fail with
    // STATUS_DELETE_PENDING; queue callbacks already running finish; requests
    // a sequential queue still holds back fail with STATUS_CANCELLED;
    // application opens are closed on the lower device; the device object
    // and its children are deleted (cleanup callbacks children first, on a
    // framework thread; local targets close with them); the stack's own open
    // is closed; completion routines of requests that came back run. Then
    // the books: every request the driver still holds is a finding and fails
    // with STATUS_CANCELLED, and every memory object, key or request of the
    // driver's still under the device is a finding. Returns false for an
    // unknown device or one already leaving.
    bool remove_device(DeviceId device);
    std::vector<DeviceId> devices() const;
    // The registry paths of a device's keys, "HKEY_LOCAL_MACHINE\..." (valid
    // from add_device on, also after a failed add or removal):
    //   hardware key: what WdfDeviceOpenRegistryKey opens for
    //                 PLUGPLAY_REGKEY_DEVICE;
    //   writable key: its subkey for PLUGPLAY_REGKEY_DEVICE |
    //                 WDF_REGKEY_DEVICE_SUBKEY, where the driver writes.
    static std::string hardware_key_path(const std::string& instance_id);
    static std::string writable_key_path(const std::string& instance_id);

    // ---- the stack above -----------------------------------------------------
    // Sends a request into the device's stack from above and waits until it
    // completes. It enters the filter's default queue (device-control to the
    // driver's handler; a type the driver has no handler for goes on to the
    // lower device unchanged), on the stack's own file.
    IoResult send_from_above(DeviceId device, const AboveRequest& request);
    IoResult send_from_above(DeviceId device, ULONG ioctl_code, std::span<const std::uint8_t> input,
                             std::size_t output_size);

    // ---- applications ------------------------------------------------------
    // Opens the index-th enabled interface of a class (in registration order
    // over all devices), as an application opens a device path. The open is a
    // new open of that device's lower device (its own FileId). Fails with
    // STATUS_OBJECT_NAME_NOT_FOUND when there is no such interface, or with
    // the lower device's refusal.
    struct OpenResult {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        AppHandle handle = 0;
    };
    OpenResult open_interface(const GUID& interface_class, std::size_t index = 0);
    // How many interfaces of a class are registered by devices present.
    std::size_t interface_count(const GUID& interface_class) const;
    // Sends a device-control request on an open handle, as DeviceIoControl
    // does, and waits until it completes; it enters the filter's default queue
    // like a request from above. STATUS_INVALID_HANDLE for an unknown or
    // closed handle, STATUS_DELETE_PENDING once the device has left.
    IoResult device_control(AppHandle handle, ULONG ioctl_code, std::span<const std::uint8_t> input,
                            std::size_t output_size);
    // The same, with an output buffer that starts with these bytes instead of
    // zeros, as an application's buffer holds whatever it held before.
    IoResult device_control(AppHandle handle, ULONG ioctl_code, std::span<const std::uint8_t> input,
                            std::span<const std::uint8_t> output);
    // Closes an application's open; false for an unknown or closed handle.
    bool close_interface(AppHandle handle);

    // ---- what the framework keeps --------------------------------------------
    Registry& registry();
    const Registry& registry() const;
    // Framework objects the driver holds right now (all kinds, devices
    // included), for tests that watch for leaks while a device is present.
    std::size_t live_object_count() const;
    // The last kMemoryHistory WdfMemoryCreate calls that succeeded for the
    // driver itself and as many for each device, oldest first, the driver's
    // own before the devices'.
    std::vector<MemoryRecord> memory_created() const;
    // The last kSendHistory sends the driver made on a device's targets,
    // oldest first: each synchronous device-control and each request send
    // the framework accepted and passed to the lower device (a send it
    // refused for bad input, a closed target or an injected fault is not
    // here). Empty for an unknown device; kept after the device has left.
    std::vector<SendRecord> sends(DeviceId device) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace hidcfu::wdf
