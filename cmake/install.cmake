# What `cmake --install` puts where:
#   bin/hidcfu                                 the command
#   lib/hidcfu/hidcfu_driver.so                the driver module it loads
#   lib/hidcfu/libhidcfu_platform.so           the platform the module and command link
#   share/man/man1/hidcfu.1                    the manual page (made with help2man)
#   share/bash-completion/completions/hidcfu   bash completion
#   lib/udev/rules.d/70-hidcfu.rules           hidraw access for the seat's user
# The module and the platform library are private to the command, so they go
# into a folder of their own rather than the linker's search path; run paths
# relative to $ORIGIN let the installed tree be moved as a whole.
include(GNUInstallDirs)

set(HIDCFU_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/hidcfu)
# The module folder as seen from the command's folder, compiled into the
# session so the installed command finds its module without any setting.
file(RELATIVE_PATH HIDCFU_INSTALLED_MODULE_DIR
    /${CMAKE_INSTALL_BINDIR} /${HIDCFU_INSTALL_PRIVATE_LIBDIR})
target_compile_definitions(hidcfu_session
    PRIVATE HIDCFU_INSTALLED_MODULE_DIR="${HIDCFU_INSTALLED_MODULE_DIR}")

set_target_properties(hidcfu PROPERTIES
    INSTALL_RPATH "$ORIGIN/${HIDCFU_INSTALLED_MODULE_DIR}")
set_target_properties(hidcfu_module PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS hidcfu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS hidcfu_platform hidcfu_module
    LIBRARY DESTINATION ${HIDCFU_INSTALL_PRIVATE_LIBDIR})

# The manual page, made from the command's own --help at build time, so it
# lists what this build of the command takes.
find_program(HIDCFU_HELP2MAN help2man)
if(HIDCFU_HELP2MAN)
    set(_hidcfu_man ${PROJECT_BINARY_DIR}/share/man/man1/hidcfu.1)
    add_custom_command(OUTPUT ${_hidcfu_man}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
        COMMAND ${HIDCFU_HELP2MAN} --no-info --section 1
            --name "firmware updates over CFU through the hidcfu HID filter driver"
            --version-string "hidcfu ${PROJECT_VERSION}"
            --include ${PROJECT_SOURCE_DIR}/tools/hidcfu.h2m
            --output ${_hidcfu_man} $<TARGET_FILE:hidcfu>
        DEPENDS hidcfu ${PROJECT_SOURCE_DIR}/tools/hidcfu.h2m
        COMMENT "Writing the manual page hidcfu.1 from hidcfu --help"
        VERBATIM)
    add_custom_target(hidcfu_man ALL DEPENDS ${_hidcfu_man})
    install(FILES ${_hidcfu_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(STATUS "hidcfu: help2man not found; building no manual page")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/hidcfu.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME hidcfu)

# Where udev reads the rules packages bring (with the prefix /usr); it grants
# access to the example test device only, and says how to add one's own.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/70-hidcfu.rules
    DESTINATION lib/udev/rules.d)
