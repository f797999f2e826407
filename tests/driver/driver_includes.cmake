# The driver layer is built for Windows against our own headers alone: every
# include of driver/ worker/ trace/ hid/ cfu/ must name a C++ standard
# header, one of the platform headers under platform/include, or a header of
# the layer itself. The MinGW compile cannot tell this on its own, since its
# C library also has POSIX headers (unistd.h, pthread.h) that Windows does not.
#   cmake -DSOURCE_DIR=... -P driver_includes.cmake
cmake_minimum_required(VERSION 3.25)
set(_standard
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
    chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
    coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
    cwctype deque exception execution filesystem format forward_list fstream functional future
    initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map
    memory memory_resource mutex new numbers numeric optional ostream queue random ranges ratio
    regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
    stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
    version)
file(GLOB _platform_headers RELATIVE ${SOURCE_DIR}/platform/include ${SOURCE_DIR}/platform/include/*.h)

set(_layers driver worker trace hid cfu)
list(JOIN _layers " " _layer_names)
set(_faults "")
foreach(_layer ${_layers})
    file(GLOB_RECURSE _files ${SOURCE_DIR}/${_layer}/*.cpp ${SOURCE_DIR}/${_layer}/*.h)
    foreach(_file ${_files})
        file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include")
        file(RELATIVE_PATH _where ${SOURCE_DIR} ${_file})
        foreach(_line ${_lines})
            if(_line MATCHES "<([^>]+)>")
                set(_name ${CMAKE_MATCH_1})
                if(NOT _name IN_LIST _standard AND NOT _name IN_LIST _platform_headers)
                    list(APPEND _faults "${_where}: <${_name}> is neither a C++ standard header nor one of platform/include")
                endif()
            elseif(_line MATCHES "\"([^\"]+)\"")
                set(_name ${CMAKE_MATCH_1})
                string(REGEX MATCH "^[^/]+" _top ${_name})
                if(NOT _top IN_LIST _layers OR NOT EXISTS ${SOURCE_DIR}/${_name})
                    list(APPEND _faults "${_where}: \"${_name}\" is not a header of the driver layer (${_layer_names})")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()
if(_faults)
    list(JOIN _faults "\n" _text)
    message(FATAL_ERROR "${_text}")
endif()
