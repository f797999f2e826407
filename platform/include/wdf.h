// Stand-in for the UMDF 2 framework header: the handle types, records, callback
// roles and operations the driver uses. Every operation is an inline call
// through the framework's function table with the driver globals first, as the
// real framework binds a driver; the table and the globals live in the entry
// stub linked into the module and are set when the host binds it.
#pragma once

#include "evntrace.h"
#include "guiddef.h"
#include "windows.h"

// ---- handles -------------------------------------------------------------
#define WDF_DECLARE_HANDLE(name) typedef struct name##__* name
// Each handle is a pointer to its own incomplete struct, so the compiler rejects a queue passed
// where a device is expected. The same strictness means that a WDFDEVICE needs a cast to WDFOBJECT
// before it can go to WdfObjectDelete or to a context accessor.
WDF_DECLARE_HANDLE(WDFOBJECT);
WDF_DECLARE_HANDLE(WDFDRIVER);
WDF_DECLARE_HANDLE(WDFDEVICE);
WDF_DECLARE_HANDLE(WDFQUEUE);
WDF_DECLARE_HANDLE(WDFREQUEST);
WDF_DECLARE_HANDLE(WDFIOTARGET);
WDF_DECLARE_HANDLE(WDFMEMORY);
WDF_DECLARE_HANDLE(WDFKEY);
typedef WDFMEMORY* PWDFMEMORY;
typedef PVOID WDFCONTEXT;
// Opaque here: the driver receives the pointer in its device-add callback and can do no more than
// hand it on to WdfFdoInitSetFilter and WdfDeviceCreate.
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _MDL* PMDL;

// These are plain NULL under names that say which optional argument is being left out at a call.
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_HANDLE NULL
#define WDF_NO_SEND_OPTIONS NULL
#define WDF_NO_CONTEXT NULL

// ---- driver globals and binding -------------------------------------------
typedef struct _WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[32];
    BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

// The common type under which the table holds functions of different signatures. An entry has to
// be cast back to its real signature before it is called, which WDF_CALL does; calling it as a
// WDFFUNC would be undefined behaviour.
typedef void (*WDFFUNC)(void);

#ifdef __cplusplus
extern "C" {
#endif
// Defined by the entry stub inside the module; never exported from it.
extern __attribute__((visibility("hidden"))) const WDFFUNC* WdfFunctions;
// Hidden visibility makes references bind inside the module, so two driver modules loaded in one
// process do not end up sharing one pointer. It must be set, along with WdfFunctions, before the
// first wrapper runs, since the wrappers use both without a check.
extern __attribute__((visibility("hidden"))) PWDF_DRIVER_GLOBALS WdfDriverGlobals;
// The driver's own entry routine, called by the stub once the module is bound.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
#ifdef __cplusplus
}
#endif

// ---- common enumerations ---------------------------------------------------
typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

typedef enum _WDF_EXECUTION_LEVEL {
    // Zero is the invalid value, so an attributes record that was merely zeroed asks for no usable
    // level; WDF_OBJECT_ATTRIBUTES_INIT therefore writes the inherit value explicitly.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    // As with the execution level, zero is invalid and the inherit value has to be written by the
    // initialiser.
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
} WDF_SYNCHRONIZATION_SCOPE;

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

// ---- object attributes and typed contexts ---------------------------------
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO WDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO (*PFN_GET_UNIQUE_CONTEXT_TYPE)(void);

// Describes one context type. UniqueType points at the record that stands for the type: attributes
// carry that pointer and the accessor passes the address of the same record, so both sides name
// the type by one address. The declaring macro makes the record an inline variable, which keeps
// that address the same in the translation units of a module.
struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
};

// Cleanup runs when deletion of the object begins, destroy once its last reference is gone. The
// context memory is still there in both, so what other references may still use is released in
// destroy.
typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    // Null leaves the choice of parent to the framework. The parent decides the lifetime: deleting
    // it deletes its children too.
    WDFOBJECT ParentObject;
    // Zero means the size recorded in ContextTypeInfo; a larger value gives this one object extra
    // room after its context.
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

// Has to come before any other field is set, as it overwrites the whole record. What remains null
// afterwards is the callbacks, the parent and the context type, so an object created from it has
// no typed context until one is set.
inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    *Attributes = WDF_OBJECT_ATTRIBUTES{};
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Builds the record's name by token pasting: DEVICE_CONTEXT becomes WDF_DEVICE_CONTEXT_TYPE_INFO.
// The argument must thus be a single identifier, not a qualified name or a pointer type.
#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) WDF_##_contexttype##_TYPE_INFO
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype))

// Use it after WDF_OBJECT_ATTRIBUTES_INIT, which would otherwise clear the pointer again. The type
// must have been declared with WDF_DECLARE_CONTEXT_TYPE_WITH_NAME, or the record's name does not
// exist.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)                          \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType

// Expands to two statements, so it needs braces when it is the body of an if or a loop.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype)                         \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                                                      \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// Declares the type record of a context and its one-line accessor. The record
// is named by the context's own name, which the framework keeps with it.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                         \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = {        \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), NULL};                                          \
    inline _contexttype* _castingfunction(WDFOBJECT Handle) {                                     \
        return (_contexttype*)WdfObjectGetTypedContextWorker(                                     \
            Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype));                                      \
    }

// ---- driver ----------------------------------------------------------------
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
// The framework calls this for a device the driver is to join. The usual path through it is to
// adjust DeviceInit, create the device, and then create its queues and targets on the returned
// handle.
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

// Clears the record first, so EvtDriverUnload, the flags and the pool tag are zero unless the
// caller sets them after this call and before WdfDriverCreate.
inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config,
                                   PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    *Config = WDF_DRIVER_CONFIG{};
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// ---- queues and requests ---------------------------------------------------
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    // Zero is invalid, so a queue record has to be given a dispatch type. Sequential presents one
    // request at a time and waits for its completion, parallel presents them as they come, and
    // manual leaves it to the driver to fetch them.
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef enum _WDF_REQUEST_TYPE {
    // The named operations carry the numbers of the Windows IRP major function codes, which is why
    // the sequence has gaps.
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeOther = 0x1B
} WDF_REQUEST_TYPE;

// The output length comes before the input length. Both are size_t, so swapping them in a handler
// compiles without a word.
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                               size_t OutputBufferLength,
                                               size_t InputBufferLength, ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
// Takes the requests for which the queue has no more specific callback. It gets no length or
// control code, so the handler has to ask the request itself.
typedef VOID EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef VOID EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoInternalDeviceControl;
    // Read for parallel dispatch; the other dispatch types have no settings in this union.
    union {
        struct {
            ULONG NumberOfPresentedRequests; // 0 or (ULONG)-1: no limit
        } Parallel;
    } Settings;
    WDFDRIVER Driver;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

// Sets up the queue that gets the device's requests not routed to another queue. The callbacks
// stay null and AllowZeroLengthRequests stays FALSE, so the caller adds its handlers after this
// call and before WdfIoQueueCreate.
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    *Config = WDF_IO_QUEUE_CONFIG{};
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    // Must be written out, because the zero left by clearing the record is WdfFalse, a definite
    // no, and not the framework's default.
    Config->PowerManaged = WdfUseDefault;
    Config->DefaultQueue = TRUE;
    Config->DispatchType = DispatchType;
    if (DispatchType == WdfIoQueueDispatchParallel) {
        Config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    }
}

// Status shares its storage with a pointer, so on a 64-bit build the union is eight bytes wide and
// Information starts at byte 8. Read Status first; for a transfer that succeeded, Information is
// the byte count.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Selects a part of a memory object, in bytes from its start. Where a call takes a pointer to this
// record, null stands for the whole buffer.
typedef struct _WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle
} WDF_MEMORY_DESCRIPTOR_TYPE;

// Type says which member of the union is valid: a raw pointer with a length, an MDL, or a memory
// handle with an optional offset. Reading another member would reinterpret its bytes, so the two
// must be set together.
typedef struct _WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            PMDL Mdl;
            ULONG BufferLength;
        } MdlType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

// Stores the pointer and copies nothing, so the buffer must outlive the call that the descriptor
// is passed to. BufferLength is a ULONG; a size_t above 4 GB would lose its upper bits on the way
// in.
inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer,
                                              ULONG BufferLength) {
    *Descriptor = WDF_MEMORY_DESCRIPTOR{};
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = BufferLength;
}

// Single bits, to be combined with OR. The timeout bit is what makes the Timeout field count, so
// set it through WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT, which writes both.
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001u
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002u
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004u
// The sender gets no notice of completion with this option, so it does not go together with a
// completion routine or a later look at the result.
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008u

typedef struct _WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout; // 100 ns units; negative: relative
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;

inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags) {
    *Options = WDF_REQUEST_SEND_OPTIONS{};
    Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    Options->Flags = Flags;
}

// Call it after WDF_REQUEST_SEND_OPTIONS_INIT, which would wipe the timeout. It adds its bit to
// the flags already there: synchronous 0x2 becomes 0x3. A limit of one second from now is a
// Timeout of -10000000; the same number without the sign would be an absolute time.
inline VOID WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options,
                                                 LONGLONG Timeout) {
    Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    Options->Timeout = Timeout;
}

// Handed to the completion routine. Type tells which member of Parameters applies, and
// IoStatus.Status has to be checked before the lengths and buffers are used, since a failed or
// cancelled request need not have delivered data.
typedef struct _WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Write;
        struct {
            WDFMEMORY Buffer;
            size_t Length; // bytes read
            size_t Offset;
        } Read;
        struct {
            ULONG IoControlCode;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
            } Input;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
                size_t Length;
            } Output;
        } Ioctl;
    } Parameters;
} WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;

// Runs when a sent request finishes, whether it succeeded, failed or was cancelled, and possibly
// on another thread than the one that sent it. Context is the pointer given to
// WdfRequestSetCompletionRoutine, so what it points to must still exist then.
typedef VOID EVT_WDF_REQUEST_COMPLETION_ROUTINE(WDFREQUEST Request, WDFIOTARGET Target,
                                               PWDF_REQUEST_COMPLETION_PARAMS Params,
                                               WDFCONTEXT Context);
typedef EVT_WDF_REQUEST_COMPLETION_ROUTINE* PFN_WDF_REQUEST_COMPLETION_ROUTINE;

// ---- I/O targets -----------------------------------------------------------
typedef enum _WDF_IO_TARGET_OPEN_TYPE {
    // The type decides which fields of the open parameters matter: opening by name uses FileName
    // and the access and create fields, while reopening relies on what an earlier open left in the
    // target.
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice = 1,
    WdfIoTargetOpenByName = 2,
    WdfIoTargetOpenReopen = 3,
    WdfIoTargetOpenLocalTargetByFile = 4
} WDF_IO_TARGET_OPEN_TYPE;

// The three callbacks are held as PVOID, so a function needs an explicit cast and the compiler
// does not check its signature. FileName holds a pointer to its text, which must stay valid during
// the open.
typedef struct _WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    PVOID EvtIoTargetQueryRemove;
    PVOID EvtIoTargetRemoveCanceled;
    PVOID EvtIoTargetRemoveComplete;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG FileAttributes;
    ULONG CreateDisposition;
    ULONG CreateOptions;
    PVOID EaBuffer;
    ULONG EaBufferLength;
    PLONGLONG AllocationSize;
    ULONG FileInformation;
    UNICODE_STRING FileName;
} WDF_IO_TARGET_OPEN_PARAMS, *PWDF_IO_TARGET_OPEN_PARAMS;

// ---- registry --------------------------------------------------------------
#define PLUGPLAY_REGKEY_DEVICE 1u
#define PLUGPLAY_REGKEY_DRIVER 2u
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4u
// The subkey bits lie clear of the PLUGPLAY bits, so one of each can be combined: 0x1 with 0x100
// gives 0x101.
#define WDF_REGKEY_DEVICE_SUBKEY 0x100u
#define WDF_REGKEY_DRIVER_SUBKEY 0x200u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
// Made of the standard read-control right 0x20000 with query 0x1, enumerate 0x8 and notify 0x10,
// together 0x20019. It grants no right to set a value.
#define KEY_READ 0x20019u
// The same 0x20000 with set value 0x2 and create subkey 0x4, together 0x20006. It does not include
// querying, so a key that is both read and written needs both masks.
#define KEY_WRITE 0x20006u

// ---- the function table ----------------------------------------------------
// The host fills a table of exactly these entries, in this order.
typedef enum _WDFFUNCENUM {
    // The values are positions in the table, counted from zero, so inserting, removing or
    // reordering a name shifts the entries after it. Host and driver must then be rebuilt
    // together, or a call lands in a different function.
    WdfDriverCreateTableIndex = 0,
    WdfFdoInitSetFilterTableIndex,
    WdfDeviceCreateTableIndex,
    WdfObjectGetTypedContextWorkerTableIndex,
    WdfObjectDeleteTableIndex,
    WdfIoQueueCreateTableIndex,
    WdfIoQueueGetDeviceTableIndex,
    WdfDeviceGetIoTargetTableIndex,
    WdfDeviceCreateDeviceInterfaceTableIndex,
    WdfDeviceOpenRegistryKeyTableIndex,
    WdfRegistryOpenKeyTableIndex,
    WdfRegistryCloseTableIndex,
    WdfRegistryQueryUnicodeStringTableIndex,
    WdfRegistryAssignULongTableIndex,
    WdfIoTargetCreateTableIndex,
    WdfIoTargetOpenTableIndex,
    WdfIoTargetSendIoctlSynchronouslyTableIndex,
    WdfIoTargetFormatRequestForReadTableIndex,
    WdfMemoryCreateTableIndex,
    WdfMemoryGetBufferTableIndex,
    WdfRequestCreateTableIndex,
    WdfRequestSetCompletionRoutineTableIndex,
    WdfRequestSendTableIndex,
    WdfRequestCancelSentRequestTableIndex,
    WdfRequestGetStatusTableIndex,
    WdfRequestCompleteTableIndex,
    WdfRequestCompleteWithInformationTableIndex,
    WdfRequestRetrieveInputBufferTableIndex,
    WdfRequestRetrieveOutputBufferTableIndex,
    // Follows the last function, so it equals the number of entries, 29; a new function goes in
    // front of it.
    WdfFunctionTableNumEntries
} WDFFUNCENUM;

// Ties three names together: WDF_CALL(WdfObjectDelete) casts entry WdfObjectDeleteTableIndex,
// which is 4, to PFN_WdfObjectDelete. The cast silences the compiler, so the PFN type must match
// the host's function exactly, the leading globals argument included.
#define WDF_CALL(name) ((PFN_##name)WdfFunctions[name##TableIndex])

typedef NTSTATUS (*PFN_WdfDriverCreate)(PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING,
                                        PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG, WDFDRIVER*);
// Belongs in DriverEntry, ahead of the calls that create other framework objects. The driver
// object carries the device-add callback from DriverConfig, and a failure should be returned from
// DriverEntry.
inline NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
    return WDF_CALL(WdfDriverCreate)(WdfDriverGlobals, DriverObject, RegistryPath,
                                     DriverAttributes, DriverConfig, Driver);
}

typedef VOID (*PFN_WdfFdoInitSetFilter)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT);
// Marks the device as a filter, and so must come before WdfDeviceCreate, which uses up DeviceInit.
inline VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit) {
    WDF_CALL(WdfFdoInitSetFilter)(WdfDriverGlobals, DeviceInit);
}

typedef NTSTATUS (*PFN_WdfDeviceCreate)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT*,
                                        PWDF_OBJECT_ATTRIBUTES, WDFDEVICE*);
// Takes the address of the DeviceInit pointer because the framework clears it once the device
// exists; from then on the init record belongs to the framework and must not be used.
inline NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit,
                                PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    return WDF_CALL(WdfDeviceCreate)(WdfDriverGlobals, DeviceInit, DeviceAttributes, Device);
}

typedef PVOID (*PFN_WdfObjectGetTypedContextWorker)(PWDF_DRIVER_GLOBALS, WDFOBJECT,
                                                    PCWDF_OBJECT_CONTEXT_TYPE_INFO);
// The generated context accessors end here and cast the result to their type. The macro that
// generates them stands above this declaration, which works because its text is compiled where a
// driver uses it, after this header.
inline PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle,
                                            PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    return WDF_CALL(WdfObjectGetTypedContextWorker)(WdfDriverGlobals, Handle, TypeInfo);
}

typedef VOID (*PFN_WdfObjectDelete)(PWDF_DRIVER_GLOBALS, WDFOBJECT);
// Also deletes the object's children. The object's own handle should be treated as gone
// afterwards, even if a reference keeps the memory for a while.
inline VOID WdfObjectDelete(WDFOBJECT Object) {
    WDF_CALL(WdfObjectDelete)(WdfDriverGlobals, Object);
}

typedef NTSTATUS (*PFN_WdfIoQueueCreate)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_IO_QUEUE_CONFIG,
                                         PWDF_OBJECT_ATTRIBUTES, WDFQUEUE*);
// Requests may reach the callbacks as soon as the queue exists, so the device context they use
// should be ready before this call.
inline NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                 PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    return WDF_CALL(WdfIoQueueCreate)(WdfDriverGlobals, Device, Config, QueueAttributes, Queue);
}

typedef WDFDEVICE (*PFN_WdfIoQueueGetDevice)(PWDF_DRIVER_GLOBALS, WDFQUEUE);
// Queue callbacks receive no device, so this is their way to the driver's state: from queue to
// device, and from there through the context accessor.
inline WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    return WDF_CALL(WdfIoQueueGetDevice)(WdfDriverGlobals, Queue);
}

typedef WDFIOTARGET (*PFN_WdfDeviceGetIoTarget)(PWDF_DRIVER_GLOBALS, WDFDEVICE);
// Returns the target for the next lower driver. It belongs to the device, so the driver does not
// delete it, unlike a target it made with WdfIoTargetCreate.
inline WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    return WDF_CALL(WdfDeviceGetIoTarget)(WdfDriverGlobals, Device);
}

typedef NTSTATUS (*PFN_WdfDeviceCreateDeviceInterface)(PWDF_DRIVER_GLOBALS, WDFDEVICE,
                                                       const GUID*, PCUNICODE_STRING);
inline NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                               PCUNICODE_STRING ReferenceString) {
    return WDF_CALL(WdfDeviceCreateDeviceInterface)(WdfDriverGlobals, Device, InterfaceClassGUID,
                                                    ReferenceString);
}

typedef NTSTATUS (*PFN_WdfDeviceOpenRegistryKey)(PWDF_DRIVER_GLOBALS, WDFDEVICE, ULONG,
                                                 ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES, WDFKEY*);
// On success the key is the caller's to close with WdfRegistryClose. DesiredAccess has to cover
// the later use, for instance KEY_SET_VALUE for WdfRegistryAssignULong.
inline NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType,
                                         ACCESS_MASK DesiredAccess,
                                         PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    return WDF_CALL(WdfDeviceOpenRegistryKey)(WdfDriverGlobals, Device, DeviceInstanceKeyType,
                                              DesiredAccess, KeyAttributes, Key);
}

typedef NTSTATUS (*PFN_WdfRegistryOpenKey)(PWDF_DRIVER_GLOBALS, WDFKEY, PCUNICODE_STRING,
                                           ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES, WDFKEY*);
// With a parent key, KeyName is relative to it; with a null parent it is a full registry path. The
// opened key is closed on its own, separately from its parent.
inline NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName,
                                   ACCESS_MASK DesiredAccess, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                   WDFKEY* Key) {
    return WDF_CALL(WdfRegistryOpenKey)(WdfDriverGlobals, ParentKey, KeyName, DesiredAccess,
                                        KeyAttributes, Key);
}

typedef VOID (*PFN_WdfRegistryClose)(PWDF_DRIVER_GLOBALS, WDFKEY);
inline VOID WdfRegistryClose(WDFKEY Key) {
    WDF_CALL(WdfRegistryClose)(WdfDriverGlobals, Key);
}

// Fails with STATUS_OBJECT_NAME_NOT_FOUND when the value does not exist and
// with STATUS_BUFFER_OVERFLOW when the text does not fit the string's buffer.
typedef NTSTATUS (*PFN_WdfRegistryQueryUnicodeString)(PWDF_DRIVER_GLOBALS, WDFKEY,
                                                      PCUNICODE_STRING, PUSHORT,
                                                      PUNICODE_STRING);
// Lengths are in bytes, not characters. The caller supplies the storage: Value's Buffer and
// MaximumLength must be set beforehand, and the text is bounded by the resulting Length, not by a
// terminator. ValueByteLength tells how much room the value needs.
inline NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName,
                                              PUSHORT ValueByteLength, PUNICODE_STRING Value) {
    return WDF_CALL(WdfRegistryQueryUnicodeString)(WdfDriverGlobals, Key, ValueName,
                                                   ValueByteLength, Value);
}

typedef NTSTATUS (*PFN_WdfRegistryAssignULong)(PWDF_DRIVER_GLOBALS, WDFKEY, PCUNICODE_STRING,
                                               ULONG);
inline NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value) {
    return WDF_CALL(WdfRegistryAssignULong)(WdfDriverGlobals, Key, ValueName, Value);
}

typedef NTSTATUS (*PFN_WdfIoTargetCreate)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_OBJECT_ATTRIBUTES,
                                          WDFIOTARGET*);
// Creates a target that is not yet connected to anything; WdfIoTargetOpen has to succeed before
// requests can be sent to it.
inline NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                                  WDFIOTARGET* IoTarget) {
    return WDF_CALL(WdfIoTargetCreate)(WdfDriverGlobals, Device, IoTargetAttributes, IoTarget);
}

typedef NTSTATUS (*PFN_WdfIoTargetOpen)(PWDF_DRIVER_GLOBALS, WDFIOTARGET,
                                        PWDF_IO_TARGET_OPEN_PARAMS);
inline NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
    return WDF_CALL(WdfIoTargetOpen)(WdfDriverGlobals, IoTarget, OpenParams);
}

typedef NTSTATUS (*PFN_WdfIoTargetSendIoctlSynchronously)(
    PWDF_DRIVER_GLOBALS, WDFIOTARGET, WDFREQUEST, ULONG, PWDF_MEMORY_DESCRIPTOR,
    PWDF_MEMORY_DESCRIPTOR, PWDF_REQUEST_SEND_OPTIONS, PULONG_PTR);
// Blocks until the control request ends, so without a timeout in RequestOptions it waits as long
// as the target takes. With a null Request the framework uses one of its own. BytesReturned can be
// smaller than the output buffer, and the bytes past it are not part of the answer.
inline NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                  ULONG IoctlCode,
                                                  PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                  PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                  PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                  PULONG_PTR BytesReturned) {
    return WDF_CALL(WdfIoTargetSendIoctlSynchronously)(WdfDriverGlobals, IoTarget, Request,
                                                       IoctlCode, InputBuffer, OutputBuffer,
                                                       RequestOptions, BytesReturned);
}

typedef NTSTATUS (*PFN_WdfIoTargetFormatRequestForRead)(PWDF_DRIVER_GLOBALS, WDFIOTARGET,
                                                        WDFREQUEST, WDFMEMORY,
                                                        PWDFMEMORY_OFFSET, PLONGLONG);
// Prepares the request and sends nothing; WdfRequestSend does that. The memory must stay valid
// until the request completes. A request that is used again for another read has to be formatted
// again.
inline NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                WDFMEMORY OutputBuffer,
                                                PWDFMEMORY_OFFSET OutputBufferOffset,
                                                PLONGLONG DeviceOffset) {
    return WDF_CALL(WdfIoTargetFormatRequestForRead)(WdfDriverGlobals, IoTarget, Request,
                                                     OutputBuffer, OutputBufferOffset,
                                                     DeviceOffset);
}

typedef NTSTATUS (*PFN_WdfMemoryCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, POOL_TYPE,
                                        ULONG, size_t, WDFMEMORY*, PVOID*);
// Yields both the handle and, if Buffer is not null, the address of the bytes. The memory lives as
// long as the handle, so it goes with its parent object or with WdfObjectDelete, and the address
// must not be freed by itself.
inline NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType,
                                ULONG PoolTag, size_t BufferSize, WDFMEMORY* Memory,
                                PVOID* Buffer) {
    return WDF_CALL(WdfMemoryCreate)(WdfDriverGlobals, Attributes, PoolType, PoolTag, BufferSize,
                                     Memory, Buffer);
}

typedef PVOID (*PFN_WdfMemoryGetBuffer)(PWDF_DRIVER_GLOBALS, WDFMEMORY, size_t*);
inline PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    return WDF_CALL(WdfMemoryGetBuffer)(WdfDriverGlobals, Memory, BufferSize);
}

typedef NTSTATUS (*PFN_WdfRequestCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET,
                                         WDFREQUEST*);
inline NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                 WDFREQUEST* Request) {
    return WDF_CALL(WdfRequestCreate)(WdfDriverGlobals, RequestAttributes, IoTarget, Request);
}

typedef VOID (*PFN_WdfRequestSetCompletionRoutine)(PWDF_DRIVER_GLOBALS, WDFREQUEST,
                                                   PFN_WDF_REQUEST_COMPLETION_ROUTINE,
                                                   WDFCONTEXT);
// Must come before WdfRequestSend, as the request may finish, and its routine run, before the send
// returns.
inline VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request,
                                           PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                           WDFCONTEXT CompletionContext) {
    WDF_CALL(WdfRequestSetCompletionRoutine)(WdfDriverGlobals, Request, CompletionRoutine,
                                             CompletionContext);
}

typedef BOOLEAN (*PFN_WdfRequestSend)(PWDF_DRIVER_GLOBALS, WDFREQUEST, WDFIOTARGET,
                                      PWDF_REQUEST_SEND_OPTIONS);
// FALSE means that the request was not sent: no completion routine will run, and
// WdfRequestGetStatus gives the reason. On TRUE an asynchronous request belongs to the target
// until it completes.
inline BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target,
                              PWDF_REQUEST_SEND_OPTIONS Options) {
    return WDF_CALL(WdfRequestSend)(WdfDriverGlobals, Request, Target, Options);
}

typedef BOOLEAN (*PFN_WdfRequestCancelSentRequest)(PWDF_DRIVER_GLOBALS, WDFREQUEST);
// Asks for cancellation and does not wait for it. The completion routine still runs, so buffers
// and context have to stay until then; the request may even finish normally in the meantime.
inline BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
    return WDF_CALL(WdfRequestCancelSentRequest)(WdfDriverGlobals, Request);
}

typedef NTSTATUS (*PFN_WdfRequestGetStatus)(PWDF_DRIVER_GLOBALS, WDFREQUEST);
inline NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
    return WDF_CALL(WdfRequestGetStatus)(WdfDriverGlobals, Request);
}

typedef VOID (*PFN_WdfRequestComplete)(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS);
// Gives a received request back to its sender. It must be done once per request, and neither the
// request nor its buffers may be touched afterwards.
inline VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    WDF_CALL(WdfRequestComplete)(WdfDriverGlobals, Request, Status);
}

typedef VOID (*PFN_WdfRequestCompleteWithInformation)(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS,
                                                      ULONG_PTR);
// As WdfRequestComplete, but also reports a byte count. It must not exceed the output buffer,
// since the sender takes that many bytes as valid.
inline VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                              ULONG_PTR Information) {
    WDF_CALL(WdfRequestCompleteWithInformation)(WdfDriverGlobals, Request, Status, Information);
}

// Fails with STATUS_BUFFER_TOO_SMALL when the buffer is shorter than the minimum.
typedef NTSTATUS (*PFN_WdfRequestRetrieveInputBuffer)(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t,
                                                      PVOID*, size_t*);
// The buffer belongs to the request and is valid until that is completed, so anything needed later
// has to be copied. Length may be larger than the minimum asked for, and may be null if it is not
// wanted.
inline NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                              PVOID* Buffer, size_t* Length) {
    return WDF_CALL(WdfRequestRetrieveInputBuffer)(WdfDriverGlobals, Request, MinimumRequiredSize,
                                                   Buffer, Length);
}

typedef NTSTATUS (*PFN_WdfRequestRetrieveOutputBuffer)(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t,
                                                       PVOID*, size_t*);
// Same rules as for the input buffer. Filling it does not tell the sender how much was written;
// that number goes to WdfRequestCompleteWithInformation.
inline NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                               PVOID* Buffer, size_t* Length) {
    return WDF_CALL(WdfRequestRetrieveOutputBuffer)(WdfDriverGlobals, Request,
                                                    MinimumRequiredSize, Buffer, Length);
}

#undef WDF_CALL
