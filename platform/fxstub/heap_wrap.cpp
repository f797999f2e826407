// The driver's C runtime heap calls, redirected. Modules are linked with
// --wrap for malloc, calloc, realloc and free, so every reference the
// driver's objects make to them lands here and goes to the tracked driver
// heap of the platform. References from the platform, the tests and the C++
// runtime are untouched: they live outside the module's link.
#include <cstddef>

#include "platform/win32/heap.h"

extern "C" {
__attribute__((visibility("hidden"))) void* __wrap_malloc(size_t size) {
    return hidcfu_driver_malloc(size);
}
__attribute__((visibility("hidden"))) void* __wrap_calloc(size_t count, size_t size) {
    return hidcfu_driver_calloc(count, size);
}
__attribute__((visibility("hidden"))) void* __wrap_realloc(void* block, size_t size) {
    return hidcfu_driver_realloc(block, size);
}
__attribute__((visibility("hidden"))) void __wrap_free(void* block) {
    hidcfu_driver_free(block);
}
}
