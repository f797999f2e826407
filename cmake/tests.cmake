# hidcfu_add_test(NAME name SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2])
# One GoogleTest executable; every TEST in it becomes a ctest test.
function(hidcfu_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main hidcfu_warnings
                                            Threads::Threads)
    target_compile_definitions(${T_NAME} PRIVATE
        HIDCFU_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
        HIDCFU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        HIDCFU_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    gtest_discover_tests(${T_NAME} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
