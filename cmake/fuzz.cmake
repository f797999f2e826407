# The fuzz preset instruments every target for libFuzzer's coverage, the
# driver, platform, sim and tools alike, so the fuzzer steers by the code under
# test and not only by the harness. Only the fuzz targets link the fuzzer's
# own main (fuzz/CMakeLists.txt).
if(HIDCFU_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "HIDCFU_FUZZ needs clang (libFuzzer); use the fuzz preset")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
    add_compile_definitions(HIDCFU_FUZZING=1)
endif()
