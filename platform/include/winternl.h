// Stand-in for the counted-string part of the NT runtime (winternl.h / ntdef.h).
#pragma once

typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes of text, without terminator
    USHORT MaximumLength; // bytes the buffer holds
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Length is the text up to the first NUL, in bytes; MaximumLength adds the
// terminator. A null source gives an empty string with no buffer.
HIDCFU_EXTERN_C VOID WINAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCWSTR SourceString);
// Compares Length bytes of text; CaseInSensitive folds each character to its
// simple upper case, as the system's case table does.
HIDCFU_EXTERN_C BOOLEAN WINAPI RtlEqualUnicodeString(PCUNICODE_STRING String1,
                                                     PCUNICODE_STRING String2,
                                                     BOOLEAN CaseInSensitive);
