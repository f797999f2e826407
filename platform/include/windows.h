// Stand-in for the Win32 base header: the types, constants and calls the driver
// uses, implemented by the platform library over Linux primitives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// C linkage keeps the names of the declared functions unmangled under C++, so C and C++ sources
// link to the same symbols. Plain C has no such specifier, hence the empty form.
#define HIDCFU_EXTERN_C extern "C"
#else
#define HIDCFU_EXTERN_C
#endif

#define WINAPI
#define CALLBACK
#define VOID void
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// Annotations like this one and the parameter markers above expand to nothing, so annotated driver
// code parses here but no IRQL or direction rule is checked.
#define _Function_class_(x)
#define _IRQL_requires_same_
#define _IRQL_requires_max_(x)
#define UNREFERENCED_PARAMETER(P) ((void)(P))

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
// BOOL is four bytes wide and BOOLEAN is one, so a pointer to one must not be passed where the
// other is expected.
typedef int BOOL;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef uint16_t WORD;
// The fixed-width type matters: long is 64 bits on 64-bit Linux, while Windows LONG, ULONG and
// DWORD are 32 bits, and structure layouts and wraparound depend on that.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef int64_t LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;
// Wide enough to hold a pointer, so a handle or address survives a cast to this type and back; a
// cast through ULONG would cut it to 32 bits.
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG ACCESS_MASK;

// Text the driver handles is UTF-16, as on Windows.
typedef char16_t WCHAR;
// In C++ char16_t is a type of its own, so literals for these pointers are written u"...". An
// L"..." literal is wchar_t, which is four bytes on Linux.
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef LONG HRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The test relies on NTSTATUS being signed. Errors and warnings have the top bit set: 0xC000000D
// becomes negative and fails, and so does the warning 0x80000005, while 0 and 0x00000103 pass.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// LowPart comes first, which matches QuadPart on a little-endian machine: a QuadPart of
// 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The structure is left incomplete here, so code that sees just this declaration can pass a
// pointer along but cannot create one or read its fields.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The cast through LONG_PTR widens -1 to pointer size first, giving a handle with every bit set.
// CreateFileW fails with this value, whereas CreateEventW and CreateThread fail with null, so the
// two checks are not interchangeable.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Shares its bit pattern with WAIT_FAILED below; this one is a timeout argument, the other a wait
// result.
#define INFINITE 0xFFFFFFFFu

// A wait on several objects returns this plus the index of the object. With at most 64 objects the
// results run from 0 to 63, clear of the abandoned range that starts at 128.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
// A thread that itself returns 259 looks as if it were still running, so waiting on its handle is
// the reliable test for its end.
#define STILL_ACTIVE 259u

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_SYSTEM_RESOURCES 1450u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

HIDCFU_EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                           BOOL bInitialState, LPCWSTR lpName);
HIDCFU_EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent);
HIDCFU_EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent);
HIDCFU_EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
HIDCFU_EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                    BOOL bWaitAll, DWORD dwMilliseconds);
HIDCFU_EXTERN_C DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles,
                                                      BOOL bWaitAll, DWORD dwMilliseconds,
                                                      BOOL bAlertable);
HIDCFU_EXTERN_C HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                           SIZE_T dwStackSize,
                                           LPTHREAD_START_ROUTINE lpStartAddress,
                                           LPVOID lpParameter, DWORD dwCreationFlags,
                                           LPDWORD lpThreadId);
HIDCFU_EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
HIDCFU_EXTERN_C VOID WINAPI Sleep(DWORD dwMilliseconds);
// Milliseconds on the platform's one clock, real or virtual.
HIDCFU_EXTERN_C ULONGLONG WINAPI GetTickCount64(void);
HIDCFU_EXTERN_C DWORD WINAPI GetLastError(void);
HIDCFU_EXTERN_C VOID WINAPI SetLastError(DWORD dwErrCode);
HIDCFU_EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject);

HIDCFU_EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                                          DWORD dwShareMode,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          DWORD dwCreationDisposition,
                                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HIDCFU_EXTERN_C BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
HIDCFU_EXTERN_C BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
HIDCFU_EXTERN_C BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer,
                                      DWORD nNumberOfBytesToWrite,
                                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// C runtime wide formatting (stdio.h on Windows), over 16-bit WCHAR text.
// Understands %d %i %u %x %X %s (WCHAR string) %c %% with flags '-', '0',
// a width and a precision. Returns the length written without terminator when
// it fits in count characters; writes count characters without a NUL and
// returns that count when the text is exactly count long; writes count
// characters and returns -1 when the text is longer, or on a format error.
#include <stdarg.h>
// With a count of 4, "abc" returns 3, "abcd" returns 4 without a NUL and "abcde" returns -1. A
// caller that needs terminated text in the last two cases has to write the NUL itself, so it keeps
// one element of its buffer back.
HIDCFU_EXTERN_C int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);

#include "ntstatus.h"
#include "winternl.h"
