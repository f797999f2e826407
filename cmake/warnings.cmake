# Warnings are errors everywhere; every target of the project links this.
add_library(hidcfu_warnings INTERFACE)
target_compile_options(hidcfu_warnings INTERFACE
    -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wpedantic
    -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers)
    # g++ 12 at -O3 reports overlapping, out-of-bounds and over-reading copies
    # inside its own std::string and std::vector code (char_traits.h,
    # stl_algobase.h) where none can happen; the three stay on in other builds.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(hidcfu_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread>)
    endif()
else()
    # The stand-in headers keep the system's shapes, among them unions of
    # unnamed structs with named members (HIDP_VALUE_CAPS Range/NotRange),
    # which clang's pedantic mode calls an extension.
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers -Wno-unknown-warning-option
        -Wno-nested-anon-types)
endif()
