/*
 * Both formatters run _vsnwprintf and differ in what they make of its count: one turns it into a
 * status and supplies a missing terminator, the other returns it raw.
 */
#include "cfu/format.h"

#include <cstdarg>

#define FORMAT_MAX_CCH 2147483647u

HRESULT FormatBoundedW(PWSTR Destination, size_t Cch, PCWSTR Format, ...) {
    if (Cch == 0) {
        return FORMAT_RESULT_INVALID_PARAMETER;
    }
    if (Cch > FORMAT_MAX_CCH) {
        Destination[0] = 0;
        return FORMAT_RESULT_INVALID_PARAMETER;
    }

    va_list args;
    va_start(args, Format);
    // One character is kept back for the terminator.
    int length = _vsnwprintf(Destination, Cch - 1, Format, args);
    va_end(args);

    // With Cch 10 the limit is 9: a length of 8 came back terminated, 9 or -1 did not.
    if (length >= 0 && (size_t)length < Cch - 1) {
        return FORMAT_RESULT_OK;
    }
    Destination[Cch - 1] = 0;
    if (length >= 0 && (size_t)length == Cch - 1) {
        return FORMAT_RESULT_OK;
    }
    return FORMAT_RESULT_INSUFFICIENT_BUFFER;
}

LONG FormatCountedW(PWSTR Destination, size_t Count, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    // No character is held back here, so callers must check the result before relying on a
    // terminator.
    int length = _vsnwprintf(Destination, Count, Format, args);
    va_end(args);
    return (LONG)length;
}
