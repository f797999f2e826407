// The two bounded UTF-16 formatters of the driver, over the C runtime's wide
// formatting. Both understand %d, %02d and %s (a terminated UTF-16 string).
#pragma once

#include <windows.h>

#include <cstddef>

#define FORMAT_RESULT_OK ((HRESULT)0)
#define FORMAT_RESULT_INVALID_PARAMETER ((HRESULT)0x80070057)
#define FORMAT_RESULT_INSUFFICIENT_BUFFER ((HRESULT)0x8007007A)

// Formats at most Cch - 1 characters and always terminates within Cch.
// FORMAT_RESULT_OK when the whole text fitted; when it was cut (or the format
// failed) the first Cch - 1 characters stay, terminated, and the result is
// FORMAT_RESULT_INSUFFICIENT_BUFFER. Cch 0 writes nothing and Cch above
// 2,147,483,647 writes only a terminator; both give FORMAT_RESULT_INVALID_PARAMETER.
HRESULT FormatBoundedW(PWSTR Destination, size_t Cch, PCWSTR Format, ...);

// Formats into Count characters and returns the text's length: with a
// terminator when shorter than Count, without one when exactly Count long.
// A longer text is cut to Count characters without a terminator and gives -1,
// as does a format error. So a result of Count or -1 means: no terminator.
LONG FormatCountedW(PWSTR Destination, size_t Count, PCWSTR Format, ...);
