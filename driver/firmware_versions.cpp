/*
 * Copies the version record between threads word by word, without a lock. The writer makes the
 * counter odd, stores the words and makes it even again; the reader fills a local array and starts
 * over unless both its looks at the counter gave the same even value.
 */
#include "driver/firmware_versions.h"

#include <cstring>

VOID WriteSharedFirmwareVersions(PSHARED_FIRMWARE_VERSIONS Shared,
                                 const FIRMWARE_VERSIONS* Versions) {
    ULONG words[FIRMWARE_VERSIONS_WORDS];
    memcpy(words, Versions, sizeof(words));

    // A plain load and two stores are enough because there is a single writer: 4 becomes 5, then
    // 6.
    ULONG sequence = __atomic_load_n(&Shared->Sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&Shared->Sequence, sequence + 1, __ATOMIC_RELAXED);
    // No word of the new record may become visible before the odd count.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (ULONG i = 0; i < FIRMWARE_VERSIONS_WORDS; ++i) {
        __atomic_store_n(&Shared->Words[i], words[i], __ATOMIC_RELAXED);
    }
    __atomic_store_n(&Shared->Sequence, sequence + 2, __ATOMIC_RELEASE);
}

VOID ReadSharedFirmwareVersions(const SHARED_FIRMWARE_VERSIONS* Shared,
                                PFIRMWARE_VERSIONS Versions) {
    ULONG words[FIRMWARE_VERSIONS_WORDS];
    ULONG before;
    ULONG after;
    do {
        before = __atomic_load_n(&Shared->Sequence, __ATOMIC_ACQUIRE);
        for (ULONG i = 0; i < FIRMWARE_VERSIONS_WORDS; ++i) {
            words[i] = __atomic_load_n(&Shared->Words[i], __ATOMIC_RELAXED);
        }
        // The words must be read before the count is looked at again.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        after = __atomic_load_n(&Shared->Sequence, __ATOMIC_RELAXED);
    } while ((before & 1u) != 0 || before != after);
    // Reached only with a consistent copy, so the caller's record never holds a torn attempt.
    memcpy(Versions, words, sizeof(words));
}
