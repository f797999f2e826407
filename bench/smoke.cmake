# Runs each benchmark program given after "--" for a moment, so CI proves every
# benchmark still runs to its end:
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
