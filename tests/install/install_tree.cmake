# Installs the build tree into PREFIX and checks that the installed command
# runs from an unrelated folder with nothing set: it must find its module and
# platform library in the tree it was installed into, never in the build tree.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${error}")
endif()

foreach(file bin/hidcfu lib/hidcfu/hidcfu_driver.so lib/hidcfu/libhidcfu_platform.so
        share/man/man1/hidcfu.1 share/bash-completion/completions/hidcfu
        lib/udev/rules.d/70-hidcfu.rules)
    if(NOT EXISTS ${PREFIX}/${file})
        message(FATAL_ERROR "the install tree has no ${file}")
    endif()
endforeach()

# Run paths relative to the installed file, none into the build tree.
foreach(file bin/hidcfu lib/hidcfu/hidcfu_driver.so)
    execute_process(COMMAND ${READELF} -d ${PREFIX}/${file} OUTPUT_VARIABLE dynamic)
    string(REGEX MATCH "RUNPATH[^\n]*\\[([^]]*)\\]" _ "${dynamic}")
    if(NOT CMAKE_MATCH_1 MATCHES "^\\$ORIGIN")
        message(FATAL_ERROR "${file}: run path '${CMAKE_MATCH_1}' is not relative to the file")
    endif()
endforeach()

set(elsewhere ${PREFIX}/elsewhere)
file(MAKE_DIRECTORY ${elsewhere})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=HIDCFU_MODULE_DIR --unset=LD_LIBRARY_PATH
        ${PREFIX}/bin/hidcfu run --time virtual --json
    WORKING_DIRECTORY ${elsewhere}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "installed hidcfu run exited ${status}: ${err}")
endif()
string(JSON complete GET "${out}" complete)
if(NOT complete)
    message(FATAL_ERROR "installed hidcfu run did not complete the update: ${out}")
endif()

# The installed command names the module it loads: the installed one.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=HIDCFU_MODULE_DIR ${PREFIX}/bin/hidcfu --version
    WORKING_DIRECTORY ${elsewhere}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "(${PREFIX}/lib/hidcfu/hidcfu_driver.so)" at)
if(NOT status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "installed hidcfu --version does not name the installed module: ${out}${err}")
endif()

# The manual page is the command's help: its synopsis, options and commands.
file(READ ${PREFIX}/share/man/man1/hidcfu.1 manual)
foreach(expected ".TH HIDCFU \"1\"" ".SH SYNOPSIS" ".SH COMMANDS" "\\-\\-version" ".TP\nrun\n")
    string(FIND "${manual}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the manual page has no '${expected}':\n${manual}")
    endif()
endforeach()
