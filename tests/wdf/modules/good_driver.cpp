// A small, well-behaved driver module for the framework host's tests: it
// binds, creates its driver, and for each device creates a filter device with
// a context, a default queue, an interface, reads and writes the registry and
// opens a local target. Its queue answers the test codes and passes every
// other code down unchanged. Nothing it creates outlives its device.
#include <wdf.h>
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>

#include "tests/wdf/modules/test_codes.h"

// DriverEntry registers TestDeviceAdd, which sets up each device in a fixed order: context,
// default queue, interface, registry work, local target and finally two held keys. After that,
// control enters through TestIoDeviceControl, which hands a request to one helper per test code.
// Every helper but StartRead completes its request before returning; StartRead leaves it open
// until TestReadDone finishes it from the result of a second request. The device context is the
// shared state: device add fills it, the helpers report from it or send through its target, and
// the cleanup callback lets go of its keys.
static const GUID TestInterfaceGuid = TEST_INTERFACE_GUID_INIT;

typedef struct _TEST_DEVICE_CONTEXT {
    WDFDEVICE Device;
    // Outcome of the byte scan in TestDeviceAdd, stored only after the scan because storing it
    // changes the context.
    ULONG ContextWasZero;
    NTSTATUS GreetingStatus;
    USHORT GreetingBytes;
    USHORT GreetingCopied;
    // Eight UTF-16 units. A greeting that fills them leaves no room for a NUL, so go by the
    // recorded lengths and not by a terminator.
    WCHAR Greeting[TEST_GREETING_BYTES / 2];
    // Set to NULL when creation fails. When only the open fails the handle stays here, and the
    // target goes away with the device, its parent.
    WDFIOTARGET LocalTarget;
    // One slot for the whole device: StartRead overwrites it, and the end of a read sets it to
    // NULL.
    WDFREQUEST PendingRead; // read and written atomically: reads run in parallel
    WDFKEY HeldKeys[2];     // let go of in the device's cleanup
    // Read only as part of the whole-context zero scan, which it makes longer.
    UCHAR Reserved[64];
} TEST_DEVICE_CONTEXT, *PTEST_DEVICE_CONTEXT;

// Generates TestGetContext and the type information that WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE
// refers to, so it has to stand before both uses.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, TestGetContext)

typedef struct _TEST_READ_CONTEXT {
    // The caller's request from the queue, still uncompleted while the driver's own read is under
    // way.
    WDFREQUEST Above;
    PTEST_DEVICE_CONTEXT Device;
} TEST_READ_CONTEXT;

EVT_WDF_DRIVER_DEVICE_ADD TestDeviceAdd;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TestIoDeviceControl;
EVT_WDF_REQUEST_COMPLETION_ROUTINE TestReadDone;

// The result points at Text and copies nothing, so Text must outlive it; the callers pass string
// literals. Lengths are in bytes: "Test" gives Length 8 and MaximumLength 10, the NUL counted only
// in the latter.
static UNICODE_STRING CountedString(const WCHAR* Text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

// Reads the text value `Name` of the device key's "Test" subkey into `Value`;
// `Bytes` (when given) gets the value's length. Both keys are closed again.
static NTSTATUS QueryTestText(WDFDEVICE Device, const WCHAR* Name, PUSHORT Bytes,
                              PUNICODE_STRING Value) {
    // Both handles start as NULL so that the shared exit below can tell which opens succeeded,
    // whichever step failed.
    WDFKEY deviceKey = NULL;
    WDFKEY testKey = NULL;
    NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                               WDF_NO_OBJECT_ATTRIBUTES, &deviceKey);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = CountedString(u"Test");
        status = WdfRegistryOpenKey(deviceKey, &name, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &testKey);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = CountedString(Name);
        // Value must arrive with Buffer and MaximumLength set, since the text is written into the
        // caller's storage. Bytes may be NULL, as it is for the dispatch setting.
        status = WdfRegistryQueryUnicodeString(testKey, &name, Bytes, Value);
    }
    // The subkey is closed before the key it was opened from. The closes return nothing, so status
    // still holds the first failure or the query's result.
    if (testKey != NULL) {
        WdfRegistryClose(testKey);
    }
    if (deviceKey != NULL) {
        WdfRegistryClose(deviceKey);
    }
    return status;
}

// "Test\\Dispatch" = "sequential" asks for a sequential queue.
static BOOLEAN WantsSequentialQueue(WDFDEVICE Device) {
    // 16 units are 32 bytes, enough for the 20 bytes of "sequential". A longer value makes the
    // query fail and so counts as not sequential.
    WCHAR text[16];
    UNICODE_STRING value;
    value.Buffer = text;
    value.Length = 0;
    value.MaximumLength = sizeof(text);
    NTSTATUS status = QueryTestText(Device, u"Dispatch", NULL, &value);
    UNICODE_STRING sequential = CountedString(u"sequential");
    // The status is tested first because value holds no usable text after a failed query. The
    // comparison ignores case, so "Sequential" matches too; a missing key or value means a
    // parallel queue.
    return NT_SUCCESS(status) && RtlEqualUnicodeString(&value, &sequential, TRUE);
}

// A failure is recorded and not returned, so a device without a greeting still starts and
// TEST_IOCTL_STATE can report why there is none.
static VOID ReadGreeting(WDFDEVICE Device, PTEST_DEVICE_CONTEXT Context) {
    UNICODE_STRING text;
    text.Buffer = Context->Greeting;
    text.Length = 0;
    text.MaximumLength = TEST_GREETING_BYTES;
    Context->GreetingStatus = QueryTestText(Device, u"Greeting", &Context->GreetingBytes, &text);
    // Taken from the counted string itself, apart from the length the query reports, so a test can
    // compare the two.
    Context->GreetingCopied = text.Length;
}

// Stores a ULONG in the driver's own subkey of the device's hardware key. The key is opened and
// closed on each call, so it also works from the cleanup callbacks, which ignore its status.
static NTSTATUS WriteValue(WDFDEVICE Device, const WCHAR* Name, ULONG Value) {
    WDFKEY key;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY,
                                 KEY_READ | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name = CountedString(Name);
    status = WdfRegistryAssignULong(key, &name, Value);
    WdfRegistryClose(key);
    return status;
}

// Each cleanup leaves a mark in the registry, so a test sees their order and
// that the device still serves its children while they are cleaned up.
static VOID TestQueueCleanup(WDFOBJECT Queue) {
    (void)WriteValue(WdfIoQueueGetDevice((WDFQUEUE)Queue), u"QueueCleanup", 1);
}

static VOID TestDeviceCleanup(WDFOBJECT Device) {
    (void)WriteValue((WDFDEVICE)Device, u"DeviceCleanup", 2);
    // The device's deletion is under way and holds both keys: it finishes
    // the job for a close and for a delete alike, and counts neither as left.
    PTEST_DEVICE_CONTEXT context = TestGetContext(Device);
    if (context->HeldKeys[0] != NULL) {
        WdfRegistryClose(context->HeldKeys[0]);
    }
    // The second key goes through the general object deletion on purpose, so that both ways of
    // letting go of a key are exercised.
    if (context->HeldKeys[1] != NULL) {
        WdfObjectDelete((WDFOBJECT)context->HeldKeys[1]);
    }
}

static NTSTATUS OpenLocalTarget(WDFDEVICE Device, PTEST_DEVICE_CONTEXT Context) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the device as parent, the target is deleted along with it, and no cleanup code here has
    // to do so.
    attributes.ParentObject = (WDFOBJECT)Device;
    NTSTATUS status = WdfIoTargetCreate(Device, &attributes, &Context->LocalTarget);
    if (!NT_SUCCESS(status)) {
        Context->LocalTarget = NULL;
        return status;
    }
    WDF_IO_TARGET_OPEN_PARAMS params;
    // Zeroing first leaves every member not set below, the file name among them, empty. Size and
    // Type must follow it.
    memset(&params, 0, sizeof(params));
    params.Size = sizeof(params);
    params.Type = WdfIoTargetOpenLocalTargetByFile;
    return WdfIoTargetOpen(Context->LocalTarget, &params);
}

NTSTATUS TestDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    // Has to come before WdfDeviceCreate, which takes over DeviceInit.
    WdfFdoInitSetFilter(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = TestDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The scan must run before anything is written to the context. It goes byte by byte, so it
    // covers the handles, the reserved bytes and any padding alike.
    PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)device);
    const UCHAR* bytes = (const UCHAR*)context;
    ULONG wasZero = 1;
    for (size_t i = 0; i < sizeof(*context); ++i) {
        if (bytes[i] != 0) {
            wasZero = 0;
        }
    }
    context->ContextWasZero = wasZero;
    context->Device = device;

    WDF_IO_QUEUE_CONFIG queueConfig;
    // The choice is read from the registry through the new device, so the queue can only be
    // configured after it exists. With sequential dispatch a pending TEST_IOCTL_READ holds back
    // the requests behind it, so TEST_IOCTL_CANCEL_READ can reach a read in flight only on a
    // parallel queue.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WantsSequentialQueue(device)
                                                             ? WdfIoQueueDispatchSequential
                                                             : WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = TestIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.EvtCleanupCallback = TestQueueCleanup;
    status = WdfIoQueueCreate(device, &queueConfig, &queueAttributes, WDF_NO_HANDLE);
    // From here on a failure only returns its status: the framework then deletes the device, which
    // runs the cleanup callbacks and removes what hangs below it.
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = WdfDeviceCreateDeviceInterface(device, &TestInterfaceGuid, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ReadGreeting(device, context);

    status = WriteValue(device, u"Answer", 42);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = OpenLocalTarget(device, context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // These keys are left open deliberately, so that TestDeviceCleanup has something to release
    // while the deletion is under way.
    for (ULONG i = 0; i < 2; ++i) {
        status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                          WDF_NO_OBJECT_ATTRIBUTES, &context->HeldKeys[i]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The minimum of 1 refuses an empty input. The output must hold the whole input: 5 bytes in with
// room for 3 fails at the second retrieval, and the request completes with that status and nothing
// copied.
static VOID CompleteEcho(WDFREQUEST Request, size_t InputLength) {
    PVOID input;
    PVOID output;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &input, NULL);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(Request, InputLength, &output, NULL);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    memcpy(output, input, InputLength);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, InputLength);
}

static VOID CompleteState(WDFQUEUE Queue, WDFREQUEST Request) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)device);
    TEST_STATE* state;
    NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(Request, sizeof(TEST_STATE), (PVOID*)&state, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    memset(state, 0, sizeof(*state));
    state->ContextWasZero = context->ContextWasZero;
    // Checks that the device reached through the queue is the one whose handle was stored at
    // device add.
    state->QueueDeviceMatches = (context->Device == device) ? 1 : 0;
    state->GreetingStatus = context->GreetingStatus;
    state->GreetingBytes = context->GreetingBytes;
    state->GreetingCopied = context->GreetingCopied;
    memcpy(state->Greeting, context->Greeting, sizeof(state->Greeting));
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(TEST_STATE));
}

// The outer request succeeds whenever the call could be attempted; the inner call's own status
// travels in result->Status, so a test can tell the two apart.
static VOID CompleteSync(WDFQUEUE Queue, WDFREQUEST Request) {
    PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
    TEST_SYNC_ARGS* args;
    TEST_SYNC_RESULT* result;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(*args), (PVOID*)&args, NULL);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(Request, sizeof(*result), (PVOID*)&result, NULL);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // The answer lands in a memory object, named by handle and offset.
    WDFMEMORY memory;
    PVOID buffer;
    // No parent is named, so the object would otherwise live as long as the driver; it is deleted
    // below once its bytes have been copied out.
    status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u, 16, &memory,
                             &buffer);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    WDFMEMORY_OFFSET offset;
    // Offset 8 plus the 8 bytes of result->Bytes ends exactly at the object's 16 bytes. The copy
    // after the call must use the same offset.
    offset.BufferOffset = 8;
    offset.BufferLength = sizeof(result->Bytes);
    WDF_MEMORY_DESCRIPTOR output;
    output.Type = WdfMemoryDescriptorTypeHandle;
    output.u.HandleType.Memory = memory;
    output.u.HandleType.Offsets = &offset;

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (args->TimeoutMs != 0) {
        // A negative value is a relative time in units of 100 ns: 250 ms becomes -2500000. The
        // cast comes before the multiplication because 300000 ms would already overflow 32 bits.
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -(LONGLONG)args->TimeoutMs * 10000);
    }
    ULONG_PTR bytesReturned = 0;
    // args->Code is read before result is written. Keep that order: if a buffered request presents
    // one buffer as input and output, Status lies over Code and BytesReturned over TimeoutMs.
    result->Status = WdfIoTargetSendIoctlSynchronously(context->LocalTarget, NULL, args->Code, NULL,
                                                       &output, &options, &bytesReturned);
    result->BytesReturned = (ULONG)bytesReturned;
    memcpy(result->Bytes, (UCHAR*)buffer + 8, sizeof(result->Bytes));
    WdfObjectDelete((WDFOBJECT)memory);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(*result));
}

// Finishes what StartRead began: copies the data up, completes the caller's request, then frees
// the context and the driver's own request.
VOID TestReadDone(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                  WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    TEST_READ_CONTEXT* read = (TEST_READ_CONTEXT*)Context;
    // Emptied before the request is deleted below, so a cancel that loads the slot afterwards
    // finds NULL and not a dead handle.
    __atomic_store_n(&read->Device->PendingRead, (WDFREQUEST)NULL, __ATOMIC_SEQ_CST);

    NTSTATUS status = Params->IoStatus.Status;
    size_t length = 0;
    if (NT_SUCCESS(status) && Params->Type == WdfRequestTypeRead) {
        size_t capacity = 0;
        PVOID source = WdfMemoryGetBuffer(Params->Parameters.Read.Buffer, &capacity);
        PVOID destination;
        length = Params->Parameters.Read.Length;
        // Keeps the copy within the memory object, whatever length the target reports.
        if (length > capacity) {
            length = capacity;
        }
        // The reported length is the required minimum, so a caller's buffer that is too small
        // turns the read into a failure instead of a shortened copy.
        status = WdfRequestRetrieveOutputBuffer(read->Above, length, &destination, NULL);
        if (NT_SUCCESS(status) && length != 0) {
            memcpy(destination, source, length);
        }
    }
    // A failure reports 0 bytes even if length was already set. This line still needs the read
    // context, so the free comes after it.
    WdfRequestCompleteWithInformation(read->Above, status, NT_SUCCESS(status) ? length : 0);
    free(read);
    // Also deletes the memory object, a child of this request. It has to follow the copy, whose
    // source is that memory.
    WdfObjectDelete((WDFOBJECT)Request);
}

// Success leaves Request pending for TestReadDone; each failure path completes it here, so it is
// completed once either way.
static VOID StartRead(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength) {
    PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
    WDFREQUEST read;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, context->LocalTarget, &read);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Makes the buffer a child of the read request, so deleting the request is enough on every
    // path.
    attributes.ParentObject = (WDFOBJECT)read;
    WDFMEMORY memory;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x74736574u,
                             OutputLength == 0 ? 1 : OutputLength, &memory, NULL);
    if (NT_SUCCESS(status)) {
        status = WdfIoTargetFormatRequestForRead(context->LocalTarget, read, memory, NULL, NULL);
    }
    TEST_READ_CONTEXT* readContext = NULL;
    if (NT_SUCCESS(status)) {
        readContext = (TEST_READ_CONTEXT*)malloc(sizeof(TEST_READ_CONTEXT));
        if (readContext == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete((WDFOBJECT)read);
        WdfRequestComplete(Request, status);
        return;
    }
    readContext->Above = Request;
    readContext->Device = context;
    // The read context, the slot and the completion routine must all be in place before the send,
    // because the routine can run before WdfRequestSend returns.
    __atomic_store_n(&context->PendingRead, read, __ATOMIC_SEQ_CST);
    WdfRequestSetCompletionRoutine(read, TestReadDone, readContext);
    // An input of one LONG asks for a time-out, in milliseconds.
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    LONG* timeoutMs;
    // A failed retrieval just means that no time-out was asked for and is not an error. Unlike in
    // CompleteSync, a value of 0 is passed on as a time-out too.
    if (NT_SUCCESS(
            WdfRequestRetrieveInputBuffer(Request, sizeof(LONG), (PVOID*)&timeoutMs, NULL))) {
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -(LONGLONG)*timeoutMs * 10000);
    }
    // After a successful send, read and readContext belong to TestReadDone and must not be touched
    // here. A refused send does not call the routine, so this branch undoes everything itself,
    // fetching the status before it deletes the request.
    if (!WdfRequestSend(read, context->LocalTarget, &options)) {
        __atomic_store_n(&context->PendingRead, (WDFREQUEST)NULL, __ATOMIC_SEQ_CST);
        status = WdfRequestGetStatus(read);
        free(readContext);
        WdfObjectDelete((WDFOBJECT)read);
        WdfRequestComplete(Request, status);
    }
}

// Relies on the framework answering a bad handle or size with a status instead of stopping the
// process. The outer request completes with success, and the individual answers are in the result.
static VOID CompleteMisuse(WDFQUEUE Queue, WDFREQUEST Request) {
    PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
    TEST_MISUSE_RESULT* result;
    NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(Request, sizeof(*result), (PVOID*)&result, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    WDFIOTARGET target;
    result->NullDeviceTarget = WdfIoTargetCreate(NULL, WDF_NO_OBJECT_ATTRIBUTES, &target);

    WDFMEMORY memory;
    WDFREQUEST read;
    status =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u, 4, &memory, NULL);
    if (NT_SUCCESS(status)) {
        status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, context->LocalTarget, &read);
        if (NT_SUCCESS(status)) {
            // Deleted before use on purpose: the two calls below are given the stale handle.
            WdfObjectDelete((WDFOBJECT)memory);
            result->DeletedMemoryRequest =
                WdfIoTargetFormatRequestForRead(context->LocalTarget, read, memory, NULL, NULL);
            result->DeletedBufferIsNull = WdfMemoryGetBuffer(memory, NULL) == NULL ? 1 : 0;
            WdfObjectDelete((WDFOBJECT)read);
        }
    }
    WDFMEMORY window;
    status =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u, 4, &window, NULL);
    if (NT_SUCCESS(status)) {
        // Each entry is offset, then length. The first has length 0, so only its offset is out of
        // range; in the second the offset fits but 2 + 3 = 5 exceeds 4; the third ends at 1 + 3 =
        // 4 and fits.
        WDFMEMORY_OFFSET offsets[3] = {{5, 0}, {2, 3}, {1, 3}};
        for (ULONG i = 0; i < 3; ++i) {
            // Each window gets a fresh request, so no earlier formatting can affect the answer.
            // The requests are formatted but not sent and can be deleted at once.
            status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, context->LocalTarget, &read);
            if (NT_SUCCESS(status)) {
                result->ReadWindow[i] = WdfIoTargetFormatRequestForRead(context->LocalTarget, read,
                                                                        window, &offsets[i], NULL);
                WdfObjectDelete((WDFOBJECT)read);
            }
        }
        for (ULONG i = 0; i < 2; ++i) {
            WDF_MEMORY_DESCRIPTOR output;
            output.Type = WdfMemoryDescriptorTypeHandle;
            output.u.HandleType.Memory = window;
            output.u.HandleType.Offsets = &offsets[i];
            result->IoctlWindow[i] = WdfIoTargetSendIoctlSynchronously(
                context->LocalTarget, NULL, TEST_IOCTL_ECHO, NULL, &output, NULL, NULL);
        }
        WdfObjectDelete((WDFOBJECT)window);
    }
    WDFMEMORY keyLike;
    status =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u, 4, &keyLike, NULL);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = CountedString(u"Answer");
        result->MemoryAsKey = WdfRegistryAssignULong((WDFKEY)keyLike, &name, 1);
        WdfObjectDelete((WDFOBJECT)keyLike);
    }
    WDFMEMORY none;
    result->ZeroSizeMemory =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u, 0, &none, NULL);
    result->HugeMemory = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x74736574u,
                                         (size_t)-1, &none, NULL);
    PVOID input;
    // Refused only while the caller's input is shorter than 1000 bytes, so a test has to send less
    // than that.
    result->ShortInputBuffer = WdfRequestRetrieveInputBuffer(Request, 1000, &input, NULL);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(*result));
}

// Each branch completes the request, leaves it pending or sends it on; none may touch it after its
// helper returns. Cases that need device state reach it through the queue.
VOID TestIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                         size_t InputBufferLength, ULONG IoControlCode) {
    switch (IoControlCode) {
    case TEST_IOCTL_ECHO:
        CompleteEcho(Request, InputBufferLength);
        return;
    case TEST_IOCTL_STATE:
        CompleteState(Queue, Request);
        return;
    case TEST_IOCTL_SYNC:
        CompleteSync(Queue, Request);
        return;
    case TEST_IOCTL_READ:
        StartRead(Queue, Request, OutputBufferLength);
        return;
    case TEST_IOCTL_CANCEL_READ: {
        PTEST_DEVICE_CONTEXT context = TestGetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
        BOOLEAN cancelled = FALSE;
        WDFREQUEST pending = __atomic_load_n(&context->PendingRead, __ATOMIC_SEQ_CST);
        if (pending != NULL) {
            // This only asks for cancellation. The read itself still ends in TestReadDone, which
            // completes the caller's read request; FALSE, for example because the read was already
            // finished, is reported as not found, just like an empty slot.
            cancelled = WdfRequestCancelSentRequest(pending);
        }
        WdfRequestComplete(Request, cancelled ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        return;
    }
    case TEST_IOCTL_MISUSE:
        CompleteMisuse(Queue, Request);
        return;
    default: {
        WDF_REQUEST_SEND_OPTIONS options;
        // With send-and-forget the lower driver's completion goes straight to the caller and this
        // driver hears no more of the request. Only when the send is refused does the driver still
        // own it and have to complete it.
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
        WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue));
        if (!WdfRequestSend(Request, target, &options)) {
            WdfRequestComplete(Request, WdfRequestGetStatus(Request));
        }
        return;
    }
    }
}

// The status is returned unchanged, so a failed creation fails the load. No driver handle is kept,
// as the callbacks reach what they need through their device or queue.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TestDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}
