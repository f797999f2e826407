# hidcfu_add_driver_module(NAME target SOURCES a.cpp ... LIBS lib ...)
#
# Builds a driver module the way the framework host loads it: a MODULE library
# named <target>.so in the library output directory, with the entry stub linked
# in whole, resolving its Win32, tracing and HID parser calls against
# hidcfu_platform, and exporting exactly one symbol, FxDriverEntryUm.
#
# How the driver's heap is tracked: the module is linked with
# --wrap=malloc/calloc/realloc/free. Every reference from the module's own
# objects (its sources and the static LIBS linked into it) to those four calls
# is bound to __wrap_<name> in the stub, which forwards to the tracked
# hidcfu_driver_* heap of the platform (platform/win32/heap.h). Nothing is
# renamed outside the module's link, so the platform, the tests and the C++
# runtime keep the ordinary heap, and the driver sources need no macro.
function(hidcfu_add_driver_module)
    cmake_parse_arguments(M "" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT M_NAME OR NOT M_SOURCES)
        message(FATAL_ERROR "hidcfu_add_driver_module: NAME and SOURCES are required")
    endif()
    # Resolved where this function is defined, not where it is called.
    set(_map ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports.map)
    add_library(${M_NAME} MODULE ${M_SOURCES})
    set_target_properties(${M_NAME} PROPERTIES
        PREFIX ""
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LINK_DEPENDS ${_map})
    target_link_libraries(${M_NAME} PRIVATE
        ${M_LIBS}
        "$<LINK_LIBRARY:WHOLE_ARCHIVE,hidcfu_fxstub>"
        hidcfu_platform
        hidcfu_warnings)
    target_link_options(${M_NAME} PRIVATE
        "LINKER:--version-script=${_map}"
        "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free")
    # Sanitizer runtimes leave their own symbols undefined in shared objects.
    if(NOT HIDCFU_SANITIZE)
        target_link_options(${M_NAME} PRIVATE "LINKER:--no-undefined")
    endif()
endfunction()
