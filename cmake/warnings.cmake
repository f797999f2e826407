# Warnings are errors everywhere; every target of the project links this.
add_library(hidcfu_warnings INTERFACE)
target_compile_options(hidcfu_warnings INTERFACE
    -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wpedantic
    -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers)
else()
    # The stand-in headers keep the system's shapes, among them unions of
    # unnamed structs with named members (HIDP_VALUE_CAPS Range/NotRange),
    # which clang's pedantic mode calls an extension.
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers -Wno-unknown-warning-option
        -Wno-nested-anon-types)
endif()
