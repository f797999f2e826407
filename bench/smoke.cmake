# Runs each benchmark program given after "--" for a moment, so CI proves every
# benchmark still runs to its end; HIDCFU_BENCH_SMOKE tells the benchmarks
# with large workloads to run them small (bench/smoke_scale.h):
#   cmake -P smoke.cmake -- bench_a bench_b ...
# A program that exits non-zero, or a benchmark that stopped with an error
# (the library still exits 0 then), fails the smoke.
set(_programs)
set(_after_separator FALSE)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(_i RANGE ${_last})
    if(_after_separator)
        list(APPEND _programs "${CMAKE_ARGV${_i}}")
    elseif(CMAKE_ARGV${_i} STREQUAL "--")
        set(_after_separator TRUE)
    endif()
endforeach()
if(NOT _programs)
    message(FATAL_ERROR "smoke.cmake: no benchmark program given after --")
endif()

# A benchmark whose run lasts seconds (bench_link, bench_exchange, the large
# package load) shrinks its work when it sees this (bench/smoke_scale.h), so
# the smoke stays cheap on CI.
set(ENV{HIDCFU_BENCH_SMOKE} 1)

foreach(_program ${_programs})
    execute_process(
        COMMAND ${_program} --benchmark_min_time=0.01
        RESULT_VARIABLE _status
        OUTPUT_VARIABLE _out
        ERROR_VARIABLE _out)
    message("${_out}")
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR "${_program}: exit status ${_status}")
    endif()
    if(_out MATCHES "ERROR OCCURRED")
        message(FATAL_ERROR "${_program}: a benchmark stopped with an error")
    endif()
endforeach()
