/*
 * Turns status numbers into names for reports. One function maps NTSTATUS values to their symbolic
 * names through a switch; the other is independent of it and applies a naming function chosen by
 * the caller to an optional one-byte code. Neither keeps any state.
 */
#include "tools/status_names.h"

#include <windows.h>

namespace hidcfu::tools {

// The result is a string literal, so callers never free it, but they must check for null before
// making a string of it.
const char* ntstatus_name(std::uint32_t status) {
// One entry yields both the case label and its text, so the two cannot drift apart: STATUS_PENDING
// becomes the label 0x103 and returns "STATUS_PENDING". The cast matches the label to the unsigned
// switch value. Listing two names with the same value fails to compile as a duplicate case.
#define HIDCFU_STATUS_NAME(name)                                                                   \
    case static_cast<std::uint32_t>(name):                                                         \
        return #name;
    switch (status) {
        HIDCFU_STATUS_NAME(STATUS_SUCCESS)
        HIDCFU_STATUS_NAME(STATUS_TIMEOUT)
        HIDCFU_STATUS_NAME(STATUS_PENDING)
        HIDCFU_STATUS_NAME(STATUS_BUFFER_OVERFLOW)
        HIDCFU_STATUS_NAME(STATUS_NO_MORE_ENTRIES)
        HIDCFU_STATUS_NAME(STATUS_UNSUCCESSFUL)
        HIDCFU_STATUS_NAME(STATUS_NOT_IMPLEMENTED)
        HIDCFU_STATUS_NAME(STATUS_INVALID_HANDLE)
        HIDCFU_STATUS_NAME(STATUS_INVALID_PARAMETER)
        HIDCFU_STATUS_NAME(STATUS_NO_SUCH_DEVICE)
        HIDCFU_STATUS_NAME(STATUS_INVALID_DEVICE_REQUEST)
        HIDCFU_STATUS_NAME(STATUS_END_OF_FILE)
        HIDCFU_STATUS_NAME(STATUS_NO_MEMORY)
        HIDCFU_STATUS_NAME(STATUS_ACCESS_DENIED)
        HIDCFU_STATUS_NAME(STATUS_BUFFER_TOO_SMALL)
        HIDCFU_STATUS_NAME(STATUS_OBJECT_TYPE_MISMATCH)
        HIDCFU_STATUS_NAME(STATUS_OBJECT_NAME_INVALID)
        HIDCFU_STATUS_NAME(STATUS_OBJECT_NAME_NOT_FOUND)
        HIDCFU_STATUS_NAME(STATUS_OBJECT_PATH_NOT_FOUND)
        HIDCFU_STATUS_NAME(STATUS_SHARING_VIOLATION)
        HIDCFU_STATUS_NAME(STATUS_DELETE_PENDING)
        HIDCFU_STATUS_NAME(STATUS_INSUFFICIENT_RESOURCES)
        HIDCFU_STATUS_NAME(STATUS_DEVICE_NOT_CONNECTED)
        HIDCFU_STATUS_NAME(STATUS_IO_TIMEOUT)
        HIDCFU_STATUS_NAME(STATUS_NOT_SUPPORTED)
        HIDCFU_STATUS_NAME(STATUS_CANCELLED)
        HIDCFU_STATUS_NAME(STATUS_DEVICE_CONFIGURATION_ERROR)
        HIDCFU_STATUS_NAME(STATUS_INVALID_DEVICE_STATE)
        HIDCFU_STATUS_NAME(STATUS_INVALID_BUFFER_SIZE)
        HIDCFU_STATUS_NAME(STATUS_NOT_FOUND)
    default:
        return nullptr;
    }
#undef HIDCFU_STATUS_NAME
}

// Tests for presence, so a code of 0 still gets its name, and the naming function is not called
// without a code.
nlohmann::json code_name_json(const std::optional<std::uint8_t>& code,
                              std::string_view (*name)(std::uint8_t)) {
    return code ? nlohmann::json(std::string(name(*code))) : nlohmann::json(nullptr);
}

} // namespace hidcfu::tools
