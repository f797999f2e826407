# Warnings are errors everywhere; every target of the project links this.
add_library(hidcfu_warnings INTERFACE)
target_compile_options(hidcfu_warnings INTERFACE
    -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wpedantic
    -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers)
else()
    target_compile_options(hidcfu_warnings INTERFACE -Wno-missing-field-initializers -Wno-unknown-warning-option)
endif()
